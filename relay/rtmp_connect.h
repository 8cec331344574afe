#pragma once
// The TCP connection under an RTMP client: made in short waits so that a
// stop never waits for the connection time-out, and kept where another
// thread can shut it down at any time to end a blocked read.

#include <atomic>
#include <mutex>
#include <string>

class RtmpSocket {
public:
    RtmpSocket() = default;
    RtmpSocket(const RtmpSocket&) = delete;
    RtmpSocket& operator=(const RtmpSocket&) = delete;
    ~RtmpSocket() { close(); }

    // Connects to `host`:`port` while `running` holds, for 30 s at most.
    // The socket stays here (for cut); returns a duplicate to work on
    // (blocking, with 30 s send and receive time-outs), or -1.
    int connect(const std::string& host, int port, const std::atomic<bool>& running);
    // Shuts the connection down: reads and writes on it return. Any thread.
    void cut();
    void close();

private:
    std::mutex lock_;
    int fd_ = -1;
};
