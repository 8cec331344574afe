#pragma once
// RTMP tunnelled over HTTP (rtmpt://, over HTTPS rtmpts://) as a byte pipe
// for our own RTMP session: FFmpeg's HTTP tunnel protocol carries the bytes
// (open, send, idle and close requests), and parses only HTTP, in fixed
// buffers. The RTMP the server sends is read by our session, as on TCP.
//
// Every wait ends when the owner stops (`running` clears; FFmpeg looks at
// it at least every 100 ms) or at its deadline: a stalled or hostile server
// holds the thread for a bounded time, also while the tunnel is closed.

#include "relay/rtmp_link.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

struct AVIOContext;

class RtmpHttpTunnel final : public RtmpLink {
public:
    // Opens the tunnel to `host`:`port` (HTTPS when `tls`; its certificate
    // is not verified) while `running` holds, 30 s at most. Null when it
    // could not be opened.
    static std::unique_ptr<RtmpHttpTunnel> open(
        const std::string& host, int port, bool tls, const std::atomic<bool>& running);

    // Closes the tunnel, telling the server when it still listens; 2 s at
    // most.
    ~RtmpHttpTunnel() override;
    RtmpHttpTunnel(const RtmpHttpTunnel&) = delete;
    RtmpHttpTunnel& operator=(const RtmpHttpTunnel&) = delete;

    long read(std::span<uint8_t> buf, uint64_t deadline_ms) override;
    bool write(std::span<const uint8_t> bytes) override;

private:
    explicit RtmpHttpTunnel(const std::atomic<bool>& running)
        : running_(running)
    {
    }
    // FFmpeg's interrupt callback: true ends the wait under way.
    static int interrupted(void* self);

    const std::atomic<bool>& running_;
    // The wait under way ends here (steady clock, ms).
    uint64_t give_up_ms_ = 0;
    // A wait was cut short in the middle of a request: the tunnel's state
    // is lost, nothing more goes through it.
    bool broken_ = false;
    AVIOContext* io_ = nullptr;
};
