#pragma once
// A TCP client of a server on 127.0.0.1 for the tests: connected when
// made, closed with the object; it sends text and reads what comes until
// the server closes or the time is up.

#include <chrono>
#include <string>

namespace vxtest {

class LoopbackClient {
public:
    explicit LoopbackClient(int port);
    ~LoopbackClient();
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    bool connected() const { return connected_; }
    // Not closed by the server (nothing it sent is read).
    bool alive() const;
    void send_text(const std::string& text);
    // Everything until the server closes, or what came within `timeout`.
    std::string read_all(std::chrono::milliseconds timeout);

private:
    int fd_;
    bool connected_ = false;
};

} // namespace vxtest
