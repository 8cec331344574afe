#pragma once
// A protocol client's listener that keeps what it was told: every event
// code in order and the size of every picture, for tests to wait on and
// compare; and whether an event still came after its owner freed the
// client.

#include "relay/protocol_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace vxtest {

class ListenerRecorder final : public ProtocolListener {
public:
    void event(const RelayEvent& e) override
    {
        const int code = e.code;
        if (closed_) {
            late_ = true;
        }
        std::lock_guard<std::mutex> g(mu_);
        events_.push_back(code);
        cv_.notify_all();
    }
    void video(const uint8_t*, size_t size) override
    {
        std::lock_guard<std::mutex> g(mu_);
        pictures_.push_back(size);
        cv_.notify_all();
    }
    void audio(const uint8_t*, size_t) override { }
    void metadata(const uint8_t*, size_t) override { }

    // True once `code` was told, false when `timeout` passed first.
    bool wait_event(int code, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> l(mu_);
        return cv_.wait_for(l, timeout, [&] { return std::ranges::count(events_, code) > 0; });
    }
    bool has(int code)
    {
        std::lock_guard<std::mutex> g(mu_);
        return std::ranges::count(events_, code) > 0;
    }
    std::vector<int> events()
    {
        std::lock_guard<std::mutex> g(mu_);
        return events_;
    }
    std::vector<size_t> pictures()
    {
        std::lock_guard<std::mutex> g(mu_);
        return pictures_;
    }
    // The owner freed the client: no event may come any more.
    void close() { closed_ = true; }
    bool late() const { return late_; }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<int> events_;
    std::vector<size_t> pictures_;
    std::atomic<bool> closed_ { false };
    std::atomic<bool> late_ { false };
};

} // namespace vxtest
