#pragma once
// RTMP tunnelled over HTTP (rtmpt://, over HTTPS rtmpts://) as a byte pipe
// for our own RTMP session. The tunnel: POST /open/1 answers a client id;
// then each POST /send/<id>/<seq> carries what the session wrote and each
// POST /idle/<id>/<seq> asks for what the server has; POST /close/<id>/<seq>
// ends it. Every answer but open's begins with one byte (the server's
// polling interval), followed by the RTMP bytes the server has for us.
//
// One keep-alive connection, one request at a time; when the server closes
// it between requests (servers do) the next request goes out on a new one.
// TLS is verified as for https sources and rtmps: the chain against the
// system's trusted certificates and the host name.
//
// Bounded whatever the server sends: each answer is taken apart by
// RtmpTunnelAnswer (head, body length and client id bounded, nothing of the
// head kept), its RTMP bytes go straight into the reader's buffer, and
// every wait ends at its deadline or within 100 ms of a stop (`running`
// cleared; the owner's cut of the socket ends a blocked call at once).

#include "relay/rtmp_link.h"
#include "relay/rtmp_tunnel_answer.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct HTTP_CLN;
class RtmpSocket;

class RtmpHttpTunnel final : public RtmpLink {
public:
    // Opens the tunnel to `host`:`port` (HTTPS when `tls`) while `running`
    // holds, 30 s at most. Each connection is made through `socket`, which
    // the owner may cut from another thread. `url` names the source in the
    // one line that says why the tunnel failed (kept by reference: it, the
    // socket and `running` outlive the tunnel). Null when it could not be
    // opened (logged).
    static std::unique_ptr<RtmpHttpTunnel> open(const std::string& host, int port, bool tls, const std::string& url,
        RtmpSocket& socket, const std::atomic<bool>& running);

    // Closes the tunnel, telling the server when the connection still
    // stands; 2 s at most.
    ~RtmpHttpTunnel() override;
    RtmpHttpTunnel(const RtmpHttpTunnel&) = delete;
    RtmpHttpTunnel& operator=(const RtmpHttpTunnel&) = delete;

    long read(std::span<uint8_t> buf, uint64_t deadline_ms) override;
    // Keeps the bytes for the next request (a play client writes little).
    bool write(std::span<const uint8_t> bytes) override;

private:
    enum class Pump { kBytes, kDone, kTimeout, kFailed };

    RtmpHttpTunnel(bool tls, const std::string& url, RtmpSocket& socket, const std::atomic<bool>& running);
    // A new connection (and TLS handshake, done by `until_ms`).
    bool connect(uint64_t until_ms);
    // Sends the request `verb` with the session's bytes kept so far (or one
    // zero byte) and starts reading its answer of `kind`. When the server
    // closed the kept connection, a new one is made if `may_connect`.
    bool request(const char* verb, RtmpTunnelAnswer::Kind kind, bool may_connect);
    // Writes the request under way whole.
    bool transmit();
    // The first byte of the answer came: the request is done with.
    void answer_started();
    // Moves the answer on until `until_ms`: RTMP bytes into `buf` (kBytes,
    // `got` of them), the answer complete (kDone), nothing in time
    // (kTimeout) or a failure or stop (kFailed, logged).
    Pump pump(std::span<uint8_t> buf, uint64_t until_ms, size_t& got);
    // Waits until the connection has something, `until_ms` or a stop,
    // whichever comes first; true when it has.
    bool wait_readable(uint64_t until_ms);
    // True when the kept connection is still open; false when the server
    // closed it (released) or sent what nobody asked for (failed).
    bool connection_stands();
    // The answer is complete: what comes next.
    void answer_done();
    // Logs why (once, unless stopped) and breaks the tunnel.
    bool fail(const char* why);

    const bool tls_;
    const std::string& url_;
    RtmpSocket& socket_;
    const std::atomic<bool>& running_;
    std::unique_ptr<HTTP_CLN> cln_;
    RtmpTunnelAnswer answer_;
    // The client id the server gave.
    std::array<char, RtmpTunnelAnswer::kIdMax + 1> id_ {};
    uint64_t seq_ = 0;
    // The request head goes into the room kept at the front, right before
    // the session's bytes, and leaves with them in one write.
    std::vector<uint8_t> out_;
    // The request under way: its head starts at out_[req_off_], its body
    // (sent_len_ bytes) at out_[kHeadRoom].
    size_t req_off_ = 0;
    size_t sent_len_ = 0;
    // The answer to the last request is still coming.
    bool in_answer_ = false;
    // The request under way may go out once more on a new connection: the
    // server closed the kept one before a byte of the answer came.
    bool may_resend_ = false;
    // No idle request before this (steady clock, ms): the last answer was
    // empty.
    uint64_t idle_at_ms_ = 0;
    // A request failed half-way, or the server broke the protocol: nothing
    // more goes through.
    bool broken_ = false;
    // Closing: a failure is no news.
    bool quiet_ = false;
};
