// RTSP over WebSocket: one upgraded connection (sub-protocol
// "rtsp.onvif.org") carrying RTSP requests and interleaved frames in binary
// WebSocket messages, masked as a client must.

#include "rtsp/rtsp_tunnel_start.h"

#include "base/log.h"
#include "base/secure_random.h"
#include "base/sys_os.h"
#include "rtsp/rtsp_rx_demux.h"
#include "rtsp/rtsp_ws_rx.h"
#include "util/base64.h"
#include "util/ws_frame.h"

#include <openssl/sha.h>
#include <strings.h>

#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kStartTag = "rtsp_over_ws_start";
constexpr const char* kSubProtocol = "rtsp.onvif.org";
constexpr uint8_t kOpBinary = 2;
constexpr uint8_t kOpClose = 8;
constexpr uint8_t kOpPong = 10;

// The key is a nonce the server must prove it has seen; 16 random bytes in
// Base64.
std::string make_key()
{
    // 16 bytes encode to (16 + 2) / 3 * 4 = 24 characters, so any other length counts as failure,
    // and the result is then empty.
    uint8_t bytes[16];
    char text[32];
    if (!sys_random_bytes(bytes, sizeof bytes) || base64_encode(bytes, sizeof bytes, text, sizeof text) != 24) {
        return {};
    }
    return text;
}

// The view points into `value`, so it is valid only as long as the message that owns the header.
// Null gives an empty view.
std::string_view trimmed(const char* value)
{
    std::string_view v(value ? value : "");
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) {
        v.remove_prefix(1);
    }
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) {
        v.remove_suffix(1);
    }
    return v;
}

const char* header_value(const HTTP_MSG* msg, const char* name)
{
    const HDRV* h = http_get_header(msg, name);
    return h ? h->value_string : nullptr;
}

// The answer proves the server took part in this handshake: the accept
// value is the Base64 of the SHA-1 of the key and the protocol's GUID.
bool accept_matches(const HTTP_MSG* answer, const std::string& key)
{
    const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    // A SHA-1 digest of 20 bytes becomes 28 Base64 characters, which fits in 32.
    char expected[32];
    if (base64_encode(digest, sizeof digest, expected, sizeof expected) <= 0) {
        return false;
    }
    // A missing header becomes an empty view, which cannot equal the expected text, so it is
    // refused. The comparison is case-sensitive, as Base64 requires.
    return trimmed(header_value(answer, "Sec-WebSocket-Accept")) == expected;
}

// A server may leave the sub-protocol out; one it names must be ours.
bool protocol_matches(const HTTP_MSG* answer)
{
    const char* value = header_value(answer, "Sec-WebSocket-Protocol");
    // The whole value is compared, so a list of several protocols is refused even when ours is
    // among them.
    return !value || trimmed(value) == kSubProtocol;
}

// Receiving runs from http_cln_read through rx_, which unwraps the frames for the demultiplexer
// and calls back into send_pong and send_close. Sending wraps each unit into one frame under
// write_lock_, which is shared with the RTP senders.
class WsTunnel final : public RtspTransport, private RtspWsPeer {
public:
    WsTunnel(std::unique_ptr<HTTP_CLN> cln, std::timed_mutex& write_lock)
        : cln_(std::move(cln))
        , write_lock_(write_lock)
    {
        // Frames the server sent right behind its answer come first.
        rest_.resize(static_cast<size_t>(http_cln_rest_len(cln_.get())));
        // The second resize trims the buffer to what was really taken. Both lines go through cln_,
        // because the constructor parameter is already null after the move.
        rest_.resize(static_cast<size_t>(http_cln_take_rest(cln_.get(), rest_.data(), static_cast<int>(rest_.size()))));
    }
    ~WsTunnel() override { close(); }

    int control_fd() const override { return cln_->cfd; }

    int receive(RtspRxDemux& demux) override
    {
        // The demultiplexer is first known here, so the frame parser is made on the first call and
        // stays bound to that object. Later calls must pass the same one, as their argument is not
        // looked at again.
        if (!rx_) {
            rx_ = std::make_unique<RtspWsRx>(demux, static_cast<RtspWsPeer&>(*this));
        }
        // These bytes precede anything still on the connection and must be parsed first. They no
        // longer make the descriptor readable, which is why buffered() reports them.
        if (!rest_.empty()) {
            const int r = rx_->feed(rest_.data(), static_cast<int>(rest_.size()));
            rest_.clear();
            rest_.shrink_to_fit();
            return r;
        }
        if (cln_->cfd <= 0) {
            return -1;
        }
        // Reads straight into the parser's own buffer; commit() then tells it how many bytes
        // arrived.
        const int n = http_cln_read(cln_.get(), rx_->read_ptr(), rx_->read_room());
        if (n == HTTP_CLN_AGAIN) {
            return 2;
        }
        if (n <= 0) {
            log_print(LL_WARN, "%s, ret = %d, err = %s\r\n", "rtsp_over_ws_rx", n,
                n == 0 ? "connection closed" : sys_os_get_err_str());
            return -1;
        }
        return rx_->commit(n);
    }

    bool buffered() const override { return !rest_.empty() || http_cln_pending(cln_.get()); }

    int send(const char* data, int len, int timeout_ms) override
    {
        const iovec iov { const_cast<char*>(data), static_cast<size_t>(len) };
        // The lock is not recursive, so a thread that already holds it must call send_locked()
        // directly. Time spent waiting is deducted: 200 ms of a 300 ms limit leaves 100 ms for the
        // write.
        return rtsp_write_under_lock(write_lock_, timeout_ms, [&](int time_left_ms) { return send_locked(&iov, 1, time_left_ms); });
    }

    // One binary message per unit. The frame is built in a buffer of the
    // connection (masking changes the bytes, and the caller's stay as they
    // are), touched only under the write lock.
    int send_locked(const iovec* iov, int iovcnt, int timeout_ms) override
    {
        if (cln_->cfd <= 0) {
            return -1;
        }
        size_t total = 0;
        for (int i = 0; i < iovcnt; ++i) {
            total += iov[i].iov_len;
        }
        // Refused before anything is written, so no partial frame goes out.
        if (total > WS_MAXMESSAGE) {
            return 0;
        }
        if (frame_.size() < WS_MAX_HEADER + total) {
            frame_.resize(WS_MAX_HEADER + total);
        }
        // Taken only after the resize, which may move the storage. The room in front is for a
        // header whose length depends on the payload size.
        uint8_t* payload = frame_.data() + WS_MAX_HEADER;
        size_t at = 0;
        for (int i = 0; i < iovcnt; ++i) {
            std::memcpy(payload + at, iov[i].iov_base, iov[i].iov_len);
            at += iov[i].iov_len;
        }
        // The header ends right where the payload begins, so the frame starts at payload - header.
        // A masked payload of 100 bytes has a 6-byte header: 106 bytes are sent, starting 6 before
        // the payload.
        const int header = ws_encode_data(payload, static_cast<uint32_t>(total), kOpBinary, true);
        const int len = header + static_cast<int>(total);
        const int sent = rtsp_tunnel_send_all(*cln_, payload - header, len, timeout_ms);
        // Callers compare the result with their own length, so a complete frame reports the
        // payload size without the header (100, not 106). A partial frame counts as 0.
        return sent == len ? static_cast<int>(total) : 0;
    }

    // Takes no write lock, so it does not have to wait for a writer in progress.
    void shutdown() override { http_cln_shutdown(cln_.get()); }
    void close() override { http_cln_free(cln_.get()); }
    bool encrypted() const override { return (cln_->flags & HTTP_CLN_FLAG_TLS) != 0; }

private:
    // On the receive thread, while a ping is being handled; the payload was
    // checked against kWsMaxControl before.
    void send_pong(const uint8_t* payload, int len) override
    {
        // Built on the stack, because frame_ may be touched only under the write lock and that is
        // not held yet.
        uint8_t frame[WS_MAX_HEADER + kWsMaxControl];
        if (len < 0 || len > kWsMaxControl) {
            return;
        }
        std::memcpy(frame + WS_MAX_HEADER, payload, static_cast<size_t>(len));
        const int header = ws_encode_data(frame + WS_MAX_HEADER, static_cast<uint32_t>(len), kOpPong, true);
        const int total = header + len;
        std::unique_lock<std::timed_mutex> guard(write_lock_, std::defer_lock);
        int sent = 0;
        // Waiting for the lock and writing each get the full limit, so the receive thread can be
        // held up for about twice that. A failed pong is logged and does not itself end the
        // session.
        if (guard.try_lock_for(std::chrono::milliseconds(kRtspSendTimeoutMs))) {
            sent = rtsp_tunnel_send_all(*cln_, frame + WS_MAX_HEADER - header, total, kRtspSendTimeoutMs);
        }
        if (sent != total) {
            log_print(LL_ERROR, "%s, message send failed. slen=%d\r\n", "rtsp_ws_send_msg", sent);
        }
    }

    // On the receive thread, just before the session ends: status code in
    // network order, masked like every frame of ours.
    void send_close(uint16_t code) override
    {
        uint8_t frame[WS_MAX_HEADER + 2];
        // High byte first: code 1000 is 0x03E8 and goes out as 03 E8.
        frame[WS_MAX_HEADER] = static_cast<uint8_t>(code >> 8);
        frame[WS_MAX_HEADER + 1] = static_cast<uint8_t>(code);
        const int header = ws_encode_data(frame + WS_MAX_HEADER, 2, kOpClose, true);
        const int total = header + 2;
        std::unique_lock<std::timed_mutex> guard(write_lock_, std::defer_lock);
        // The short limit keeps a stalled peer from delaying the end of the session; the outcome
        // is ignored because the session ends either way.
        if (guard.try_lock_for(std::chrono::milliseconds(kRtspTeardownTimeoutMs))) {
            rtsp_tunnel_send_all(*cln_, frame + WS_MAX_HEADER - header, total, kRtspTeardownTimeoutMs);
        }
    }

    std::unique_ptr<HTTP_CLN> cln_;
    // Owned by the caller and must outlive the tunnel.
    std::timed_mutex& write_lock_;
    std::vector<uint8_t> rest_;
    // Null until the first receive().
    std::unique_ptr<RtspWsRx> rx_;
    std::vector<uint8_t> frame_;
};

} // namespace

// Opens the connection, then checks status, accept value and sub-protocol in that order before
// handing it to a WsTunnel. Each refusal returns a result without a transport, and auth_failed is
// set only when the credentials were the reason.
RtspTunnel rtsp_over_ws_start(const RtspTunnelTarget& target, std::timed_mutex& write_lock)
{
    RtspTunnel out;
    auto cln = std::make_unique<HTTP_CLN>();
    std::string key;
    const TunnelOpen opened = rtsp_tunnel_open(*cln, target, kStartTag, "GET", [&] {
        // Runs again for every attempt, so a retry after a 401 or a redirect carries a fresh key
        // and the current url. `key` ends up holding the one belonging to the final answer.
        key = make_key();
        return std::string("GET ") + cln->url + " HTTP/1.1\r\nHost: " + rtsp_tunnel_host_port(*cln)
            + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key
            + "\r\nSec-WebSocket-Protocol: " + kSubProtocol + "\r\nSec-WebSocket-Version: 13\r\n";
    });
    if (opened != TunnelOpen::Ok) {
        out.auth_failed = opened == TunnelOpen::AuthFailed;
        return out;
    }
    // Points into cln, so it must not be used once cln has been moved into the tunnel.
    const HTTP_MSG* answer = cln->rx_msg;
    if (answer->msg_sub_type != 101) {
        log_print(LL_ERROR, "%s, msg_sub_type=%d, ctt_type=%d\r\n", kStartTag, answer->msg_sub_type,
            answer->ctt_type);
        return out;
    }
    if (key.empty() || !accept_matches(answer, key)) {
        log_print(LL_ERROR, "%s, upgrade refused: Sec-WebSocket-Accept does not answer our key\r\n", kStartTag);
        return out;
    }
    if (!protocol_matches(answer)) {
        log_print(LL_ERROR, "%s, upgrade refused: the server chose another sub-protocol\r\n", kStartTag);
        return out;
    }
    out.transport = std::make_unique<WsTunnel>(std::move(cln), write_lock);
    return out;
}
