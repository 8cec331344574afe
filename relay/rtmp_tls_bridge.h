#pragma once
// TLS under our RTMP session: the session talks plain RTMP into one end of a
// local socket pair, and a thread carries the bytes between the other end
// and a verified TLS session, both ways.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

struct ssl_st;

class RtmpTlsBridge {
public:
    // Takes the connected session `ssl` and its socket `tls_fd` (both freed
    // here, also on failure). On success `plain_fd` is the other end of the
    // pair, for the session, which closes it.
    static std::unique_ptr<RtmpTlsBridge> start(ssl_st* ssl, int tls_fd, int& plain_fd);

    ~RtmpTlsBridge();
    RtmpTlsBridge(const RtmpTlsBridge&) = delete;
    RtmpTlsBridge& operator=(const RtmpTlsBridge&) = delete;

    // Shuts both sockets down: the bridge ends and the session reads the end of
    // the stream. Safe from any thread, at any time before destruction.
    void cut();

private:
    // The bytes of one direction, waiting to be written.
    struct Pending {
        std::array<uint8_t, 16384> buf;
        size_t off = 0;
        size_t len = 0;
        bool empty() const { return off == len; }
    };
    enum class Step { kProgress, kWaitRead, kWaitWrite, kEnd };

    RtmpTlsBridge(ssl_st* ssl, int tls_fd, int pair_fd);
    void run();
    // What a TLS call that moved nothing (`result` <= 0) waits for.
    Step tls_stalled(int result) const;
    Step tls_read();
    Step plain_write();
    Step plain_read();
    Step tls_write();

    ssl_st* ssl_;
    const int tls_fd_;
    const int pair_fd_;
    std::atomic<bool> cut_ { false };
    // The session closed its end: the end to tell the server of.
    bool plain_closed_ = false;
    Pending down_; // server to the session
    Pending up_;   // session to server
    // Last: joined in the destructor before the members it uses go.
    std::thread thread_;
};
