// The RTMP relay client: a receive thread that connects (over TCP, our
// verified TLS or an HTTP tunnel), speaks RTMP with our own protocol
// machine and hands the FLV tags of the stream to the tag handling.
#include "relay/client_rtmp.h"

#include "base/log.h"
#include "base/url.h"
#include "base/thread_start.h"
#include "http/tls_client.h"
#include "relay/client_thread.h"
#include "relay/flv_tags.h"
#include "relay/rtmp_connect.h"
#include "relay/rtmp_http_tunnel.h"
#include "relay/rtmp_link.h"
#include "relay/rtmp_route.h"
#include "relay/rtmp_tls_bridge.h"
#include "rtmp/rtmp_session.h"

#include <openssl/ssl.h>

#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kMaxUrl = 511;
constexpr int kLinkTimeoutSeconds = 30;
// How long one read on a socket waits: the session's deadlines are looked
// at in between. A stop shuts the socket down and ends a read at once (a
// tunnel's connections are made through the same socket, and its waits
// look at `running` as well).
constexpr int kPollMs = 500;
// What one read takes from the socket; a chunk header that is not whole
// yet stays at its front.
constexpr size_t kReadBuffer = 64 * 1024;

uint64_t now_ms()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// A connection's file descriptor, closed with it.
class Fd {
public:
    explicit Fd(int fd)
        : fd_(fd)
    {
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// RTMP straight on a socket (TCP, or the plain end of the TLS bridge).
class SocketLink final : public RtmpLink {
public:
    explicit SocketLink(int fd)
        : fd_(fd)
    {
        // A read waits at most kPollMs, so that the deadlines are looked
        // at; a stop shuts the socket down at once.
        const timeval slice { 0, kPollMs * 1000 };
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
    }

    long read(std::span<uint8_t> buf, uint64_t) override
    {
        const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            return 0;
        }
        return n > 0 ? n : -1;
    }

    bool write(std::span<const uint8_t> bytes) override
    {
        size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            at += static_cast<size_t>(n);
        }
        return true;
    }

private:
    const int fd_;
};

class CRtmpClient final : public ProtocolClient, private FlvTagSink {
public:
    explicit CRtmpClient(ProtocolListener& listener)
        : listener_(listener)
        , tags_(*this)
    {
    }

    ~CRtmpClient() override
    {
        running_ = false;
        end_thread(thread_, done_, [this] { socket_.cut(); });
    }

    bool start(const char* url, const char* user, const char* pass) override;

    int video_codec() const override { return tags_.video_codec(); }
    int audio_codec() const override { return tags_.audio_codec(); }
    int sample_rate() const override { return tags_.sample_rate(); }
    int channels() const override { return tags_.channels(); }
    size_t parameter_sets(std::span<uint8_t> out) const override { return tags_.parameter_sets(out); }
    std::span<const uint8_t> aac_config() const override { return tags_.aac_config(); }
    void send_parameter_sets() override { tags_.send_parameter_sets(); }

private:
    void flv_event(int code) override { listener_.event(code); }
    void flv_video(const uint8_t* data, size_t size, uint32_t) override { listener_.video(data, size); }
    void flv_audio(const uint8_t* data, size_t size, uint32_t) override { listener_.audio(data, size); }
    // A stream's audio, video or script data message to the tag handling;
    // negative ends the stream.
    int rtmp_message(uint8_t type, std::span<uint8_t> body, uint32_t time_ms);

    void rx_thread();
    bool play(RtmpRoute route);
    int open_link(const RtmpUrl& url, std::unique_ptr<RtmpTlsBridge>& bridge);
    bool run_session(RtmpLink& link, const RtmpUrl& url);

    ProtocolListener& listener_;
    // Without user information, as it is used and logged.
    std::string url_;
    FlvTags tags_;

    std::atomic<bool> running_ { false };
    std::atomic<bool> done_ { false };
    // The TCP socket under the session; the session (or the TLS bridge)
    // works on a duplicate of it, so that another thread can shut the
    // connection down at any time.
    RtmpSocket socket_;
    // Last: ended in the destructor before the members it uses go.
    std::thread thread_;
};

bool CRtmpClient::start(const char* url, const char*, const char*)
{
    if (url == nullptr || url[0] == '\0' || std::strlen(url) > kMaxUrl) {
        return false;
    }
    // RTMP takes no user information: credentials for the server go in the
    // URL's options or its query.
    std::array<char, kMaxUrl + 1> stripped {};
    url_strip_userinfo(url, stripped.data(), stripped.size());
    url_ = stripped.data();
    running_ = true;
    done_ = false;
    if (!start_thread(thread_, [this] { rx_thread(); })) {
        running_ = false;
        return false;
    }
    return true;
}

void CRtmpClient::rx_thread()
{
    listener_.event(RELAY_EVT_RTMP_CONNECTING);
    const RtmpRouteChoice choice = rtmp_route(url_);
    if (choice.route == RtmpRoute::kRefused) {
        // From the configuration, once per attempt: the pause between
        // attempts paces it.
        log_print(LL_ERROR, "%s, %s. url=%s\r\n", "rtmp_connect", choice.why, url_.c_str());
    }
    const bool connected = choice.route != RtmpRoute::kRefused && play(choice.route);
    socket_.close();
    listener_.event(connected ? RELAY_EVT_RTMP_CLOSED : RELAY_EVT_RTMP_CONNECT_FAILED);
    done_ = true;
}

int CRtmpClient::rtmp_message(uint8_t type, std::span<uint8_t> body, uint32_t time_ms)
{
    if (body.empty()) {
        return 0;
    }
    switch (type) {
    case RTMP_MSG_VIDEO:
        return tags_.video(body, time_ms);
    case RTMP_MSG_AUDIO:
        return tags_.audio(body, time_ms);
    case RTMP_MSG_DATA:
        tags_.script(body);
        return 0;
    default:
        return 0;
    }
}

// The TCP connection and, for rtmps, a verified TLS session over it.
// Returns the socket to speak plain RTMP on, or -1.
int CRtmpClient::open_link(const RtmpUrl& url, std::unique_ptr<RtmpTlsBridge>& bridge)
{
    const int fd = socket_.connect(url.host, url.port, running_);
    if (fd < 0 || !url.tls) {
        return fd;
    }
    SSL* ssl = tls_client_handshake(fd, url.host.c_str(), kLinkTimeoutSeconds * 1000, "rtmp_connect");
    if (ssl == nullptr) {
        close(fd);
        return -1;
    }
    log_print(LL_DEBUG, "%s, %s with %s\r\n", "rtmp_connect", SSL_get_version(ssl), url.host.c_str());
    int plain = -1;
    bridge = RtmpTlsBridge::start(ssl, fd, plain);
    return bridge ? plain : -1;
}

bool CRtmpClient::play(RtmpRoute route)
{
    RtmpUrl url;
    if (!rtmp_url_parse(url_, url)) {
        log_print(LL_ERROR, "%s, RTMP_SetupURL failed. url=%s\r\n", "rtmp_connect", url_.c_str());
        return false;
    }
    if (route == RtmpRoute::kHttpTunnel) {
        const bool https = url.scheme == "rtmpts";
        const auto tunnel = RtmpHttpTunnel::open(url.host, url.port, https, url_, socket_, running_);
        if (!tunnel) {
            log_print(LL_ERROR, "%s, RTMP_Connect failed. url=%s\r\n", "rtmp_connect", url_.c_str());
            return false;
        }
        return run_session(*tunnel, url);
    }
    // Outlives the connection, which may still say goodbye through it; the
    // socket shut down by a stop ends it as well.
    std::unique_ptr<RtmpTlsBridge> bridge;
    const Fd fd(open_link(url, bridge));
    if (fd.get() < 0) {
        log_print(LL_ERROR, "%s, RTMP_Connect failed. url=%s\r\n", "rtmp_connect", url_.c_str());
        return false;
    }
    SocketLink link(fd.get());
    return run_session(link, url);
}

// Speaks RTMP through `link` until the stream ends or the client stops. False when
// the stream never played (logged as a failed connection).
bool CRtmpClient::run_session(RtmpLink& link, const RtmpUrl& url)
{
    RtmpSession session(url, {});
    std::vector<uint8_t> out;
    std::vector<uint8_t> in(kReadBuffer);
    size_t have = 0;
    session.start(now_ms(), out);
    bool lost = !link.write(out);
    out.clear();
    int tag_error = 0;
    while (running_ && !lost && session.phase() != RtmpSession::Phase::kEnded) {
        const long n = link.read(std::span<uint8_t>(in.data() + have, in.size() - have), session.deadline_ms());
        if (n < 0) {
            lost = true;
            break;
        }
        have += static_cast<size_t>(n);
        size_t off = 0;
        while (off < have) {
            size_t used = 0;
            RtmpMessage media;
            const RtmpSession::Result r
                = session.feed(std::span<const uint8_t>(in.data() + off, have - off), used, now_ms(), out, media);
            off += used;
            if (r == RtmpSession::Result::kMedia) {
                tag_error = rtmp_message(media.header.type, media.body, media.header.timestamp);
                if (tag_error < 0) {
                    break;
                }
                continue;
            }
            break;
        }
        std::memmove(in.data(), in.data() + off, have - off);
        have -= off;
        if (tag_error < 0) {
            log_print(LL_ERROR, "%s, ret = %d\r\n", "rx_thread", tag_error);
            break;
        }
        if (!out.empty()) {
            lost = !link.write(out);
            out.clear();
        }
        session.tick(now_ms());
    }
    const bool played = session.playing() || session.ended_in() == RtmpSession::Phase::kPlaying;
    if (!running_ || tag_error < 0) {
        // Stopped by the owner, or the tags were bad (logged): nothing more
        // to say about the connection.
        return played;
    }
    const char* why = session.phase() == RtmpSession::Phase::kEnded ? session.ended_why()
                                                                     : "the connection was closed";
    if (!played) {
        const RtmpSession::Phase in = session.phase() == RtmpSession::Phase::kEnded ? session.ended_in() : session.phase();
        const bool handshake = in == RtmpSession::Phase::kHandshake;
        log_print(LL_DEBUG, "%s, %s. url=%s\r\n", "rtmp_connect", why, url_.c_str());
        log_print(LL_ERROR, handshake ? "%s, RTMP_Connect failed. url=%s\r\n" : "%s, RTMP_ConnectStream failed. url=%s\r\n",
            "rtmp_connect", url_.c_str());
        return false;
    }
    // A stream the server ended or closed is no fault; one it broke is.
    const bool fault = session.phase() == RtmpSession::Phase::kEnded && !session.ended_by_server();
    log_print(fault ? LL_WARN : LL_DEBUG, "%s, %s. url=%s\r\n", "rx_thread", why, url_.c_str());
    return true;
}

} // namespace

std::unique_ptr<ProtocolClient> make_rtmp_client(ProtocolListener& listener, const ClientOptions&)
{
    return std::make_unique<CRtmpClient>(listener);
}
