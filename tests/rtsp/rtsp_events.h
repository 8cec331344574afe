#pragma once
// Records the events an RTSP client notifies its owner of, in order, for
// the client tests: the callback runs on the client's thread, the test
// waits on its own for an event, for one of a few, or takes a copy.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <vector>

namespace rtsptest {

struct Events {
    static constexpr int kWaitMs = 8000;

    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> list;

    static void cb(int event, void* user)
    {
        auto* self = static_cast<Events*>(user);
        {
            std::lock_guard<std::mutex> g(self->mu);
            self->list.push_back(event);
        }
        self->cv.notify_all();
    }
    bool wait_for(int event, int ms = kWaitMs)
    {
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, std::chrono::milliseconds(ms),
            [&] { return std::find(list.begin(), list.end(), event) != list.end(); });
    }
    // Waits until one of `ends` has come (or the time is up) and returns
    // every event so far.
    std::vector<int> until_any(std::initializer_list<int> ends, int ms = kWaitMs)
    {
        std::unique_lock<std::mutex> g(mu);
        cv.wait_for(g, std::chrono::milliseconds(ms), [&] {
            return std::find_first_of(list.begin(), list.end(), ends.begin(), ends.end()) != list.end();
        });
        return list;
    }
    std::vector<int> snapshot()
    {
        std::lock_guard<std::mutex> g(mu);
        return list;
    }
};

inline bool has(const std::vector<int>& events, int e)
{
    return std::find(events.begin(), events.end(), e) != events.end();
}

} // namespace rtsptest
