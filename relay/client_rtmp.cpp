#include "relay/client_rtmp.h"

#include "base/log.h"
#include "base/net_util.h"
#include "base/thread_start.h"
#include "http/tls_client.h"
#include "relay/client_thread.h"
#include "relay/flv_tags.h"
#include "relay/rtmp_tls_bridge.h"

#include <librtmp/rtmp.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr size_t kMaxUrl = 511;
constexpr int kLinkTimeoutSeconds = 30;
constexpr int kBufferMs = 36000000;
constexpr int kConnectSliceMs = 100;
// Read failures that are not time-outs, in a row, on a connection librtmp
// still calls open: the stream is not readable any more.
constexpr int kMaxFailedReads = 100;

enum : uint8_t { kMsgAudio = 8, kMsgVideo = 9, kMsgData = 18 };

// A librtmp session; closing it closes librtmp's socket.
class RtmpSession {
public:
    RtmpSession()
        : r_(RTMP_Alloc())
    {
    }
    RtmpSession(const RtmpSession&) = delete;
    RtmpSession& operator=(const RtmpSession&) = delete;
    ~RtmpSession()
    {
        if (r_ != nullptr) {
            RTMP_Close(r_);
            RTMP_Free(r_);
        }
    }
    RTMP* get() const { return r_; }

private:
    RTMP* r_;
};

// A received packet, freed after use.
struct Packet {
    RTMPPacket p {};
    ~Packet() { RTMPPacket_Free(&p); }
    void free() { RTMPPacket_Free(&p); }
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
        end_thread(thread_, done_, [this] { cut_socket(); });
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

    void rx_thread();
    bool rtmp_connect(RtmpSession& session, std::string& url, std::unique_ptr<RtmpTlsBridge>& bridge);
    int tcp_connect(const RTMP& r);
    int start_tls(const RTMP& r, int fd, std::unique_ptr<RtmpTlsBridge>& bridge);
    void close_socket();
    void cut_socket();
    void read_packets(RTMP* r);
    int handle(RTMP* r, RTMPPacket& packet);

    ProtocolListener& listener_;
    // Without user information, as it is used and logged.
    std::string url_;
    FlvTags tags_;

    std::atomic<bool> running_ { false };
    std::atomic<bool> done_ { false };
    // The TCP socket under the session; librtmp (or the TLS bridge) works on
    // a duplicate of it, so that another thread can shut the connection down
    // at any time.
    std::mutex socket_lock_;
    int socket_ = -1;
    // Last: ended in the destructor before the members it uses go.
    std::thread thread_;
};

bool CRtmpClient::start(const char* url, const char*, const char*)
{
    if (url == nullptr || url[0] == '\0' || std::strlen(url) > kMaxUrl) {
        return false;
    }
    // librtmp takes no user information: it would read the user name as the
    // host, and log it. Credentials for the server go in the URL's options.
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

void CRtmpClient::cut_socket()
{
    std::lock_guard<std::mutex> guard(socket_lock_);
    if (socket_ >= 0) {
        shutdown(socket_, SHUT_RDWR);
    }
}

void CRtmpClient::close_socket()
{
    std::lock_guard<std::mutex> guard(socket_lock_);
    if (socket_ >= 0) {
        close(socket_);
        socket_ = -1;
    }
}

// Connects to the session's host in short waits, so that a stop does not
// wait for the connection time-out. Returns a duplicate to work on, or -1.
int CRtmpClient::tcp_connect(const RTMP& r)
{
    const std::string host(r.Link.hostname.av_val, static_cast<size_t>(r.Link.hostname.av_len));
    HOST_ADDR addr {};
    if (!get_sock_addr(host.c_str(), SOCK_KIND_STREAM, &addr) || (!addr.ipv4 && !addr.ipv6)) {
        return -1;
    }
    sockaddr_storage sa {};
    socklen_t len;
    if (addr.ipv4) {
        addr.addr4.sin_port = htons(r.Link.port);
        std::memcpy(&sa, &addr.addr4, sizeof addr.addr4);
        len = sizeof addr.addr4;
    } else {
        addr.addr6.sin6_port = htons(r.Link.port);
        std::memcpy(&sa, &addr.addr6, sizeof addr.addr6);
        len = sizeof addr.addr6;
    }
    const int fd = socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    {
        std::lock_guard<std::mutex> guard(socket_lock_);
        socket_ = fd;
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), len) != 0 && errno != EINPROGRESS) {
        return -1;
    }
    int error = EINPROGRESS;
    for (int waited = 0; running_ && error == EINPROGRESS && waited < kLinkTimeoutSeconds * 1000;
         waited += kConnectSliceMs) {
        pollfd p { fd, POLLOUT, 0 };
        if (poll(&p, 1, kConnectSliceMs) > 0) {
            socklen_t size = sizeof error;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
        }
    }
    if (error != 0 || !running_) {
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const timeval tv { kLinkTimeoutSeconds, 0 };
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

// Runs a verified handshake on `fd` (taken) and bridges librtmp to it.
// Returns the socket for librtmp, or -1.
int CRtmpClient::start_tls(const RTMP& r, int fd, std::unique_ptr<RtmpTlsBridge>& bridge)
{
    const std::string host(r.Link.hostname.av_val, static_cast<size_t>(r.Link.hostname.av_len));
    SSL* ssl = tls_client_handshake(fd, host.c_str(), kLinkTimeoutSeconds * 1000, "rtmp_connect");
    if (ssl == nullptr) {
        close(fd);
        return -1;
    }
    log_print(LL_DEBUG, "%s, %s with %s\r\n", "rtmp_connect", SSL_get_version(ssl), host.c_str());
    int plain = -1;
    bridge = RtmpTlsBridge::start(ssl, fd, plain);
    return bridge ? plain : -1;
}

bool CRtmpClient::rtmp_connect(RtmpSession& session, std::string& url, std::unique_ptr<RtmpTlsBridge>& bridge)
{
    RTMP* r = session.get();
    if (r == nullptr) {
        log_print(LL_ERROR, "%s, RTMP_Alloc failed\r\n", "rtmp_connect");
        return false;
    }
    RTMP_Init(r);
    r->Link.timeout = kLinkTimeoutSeconds;
    // librtmp keeps pointers into the text it was given.
    if (!RTMP_SetupURL(r, url.data())) {
        log_print(LL_ERROR, "%s, RTMP_SetupURL failed. url=%s\r\n", "rtmp_connect", url_.c_str());
        return false;
    }
    r->Link.lFlags |= RTMP_LF_LIVE;
    RTMP_SetBufferMS(r, kBufferMs);
    // Plain rtmps gets our verified TLS under a plain librtmp. Through HTTP
    // (rtmpts, rtmpte) or a SOCKS proxy librtmp makes the connection and its
    // TLS itself, and checks no certificate.
    const bool tls = (r->Link.protocol & RTMP_FEATURE_SSL) != 0;
    const bool own_tls = tls && (r->Link.protocol & RTMP_FEATURE_HTTP) == 0 && r->Link.socksport == 0;
    if (tls && !own_tls) {
        log_print(LL_WARN, "%s, the server certificate is not verified. url=%s\r\n", "rtmp_connect", url_.c_str());
    }
    bool connected;
    if (r->Link.socksport != 0) {
        // Through a SOCKS proxy librtmp connects by itself; a stop then waits
        // for its connection time-out at worst.
        connected = RTMP_Connect(r, nullptr);
    } else {
        int fd = tcp_connect(*r);
        if (fd >= 0 && own_tls) {
            fd = start_tls(*r, fd, bridge);
            // The tcUrl, made from the URL, keeps saying rtmps.
            r->Link.protocol &= ~RTMP_FEATURE_SSL;
        }
        r->m_sb.sb_socket = fd;
        r->m_bSendCounter = TRUE;
        connected = fd >= 0 && RTMP_Connect1(r, nullptr);
    }
    if (!connected) {
        log_print(LL_ERROR, "%s, RTMP_Connect failed. url=%s\r\n", "rtmp_connect", url_.c_str());
        return false;
    }
    if (!running_ || !RTMP_ConnectStream(r, 0)) {
        log_print(LL_ERROR, "%s, RTMP_ConnectStream failed. url=%s\r\n", "rtmp_connect", url_.c_str());
        return false;
    }
    return true;
}

void CRtmpClient::rx_thread()
{
    listener_.event(RELAY_EVT_RTMP_CONNECTING);
    std::string url = url_;
    bool connected;
    {
        // Outlives the session, which may still say goodbye through it; the
        // socket shut down by a stop ends it as well.
        std::unique_ptr<RtmpTlsBridge> bridge;
        RtmpSession session;
        connected = rtmp_connect(session, url, bridge);
        if (connected) {
            read_packets(session.get());
        }
    }
    close_socket();
    listener_.event(connected ? RELAY_EVT_RTMP_CLOSED : RELAY_EVT_RTMP_CONNECT_FAILED);
    done_ = true;
}

void CRtmpClient::read_packets(RTMP* r)
{
    Packet packet;
    int failed_reads = 0;
    while (running_) {
        if (!RTMP_ReadPacket(r, &packet.p)) {
            if (!RTMP_IsConnected(r) || (!r->m_sb.sb_timedout && ++failed_reads > kMaxFailedReads)) {
                return;
            }
            continue;
        }
        failed_reads = 0;
        if (!RTMPPacket_IsReady(&packet.p)) {
            continue;
        }
        const int ret = handle(r, packet.p);
        packet.free();
        if (ret < 0) {
            log_print(LL_ERROR, "%s, ret = %d\r\n", "rx_thread", ret);
            return;
        }
        if (!RTMP_IsConnected(r)) {
            return;
        }
    }
}

int CRtmpClient::handle(RTMP* r, RTMPPacket& packet)
{
    if (packet.m_nBodySize == 0 || packet.m_body == nullptr) {
        return 0;
    }
    // Control and command messages too: librtmp keeps the chunk size, answers
    // pings and sees the end of the stream there.
    RTMP_ClientPacket(r, &packet);
    std::span<uint8_t> body(reinterpret_cast<uint8_t*>(packet.m_body), packet.m_nBodySize);
    switch (packet.m_packetType) {
    case kMsgVideo:
        return tags_.video(body, packet.m_nTimeStamp);
    case kMsgAudio:
        return tags_.audio(body, packet.m_nTimeStamp);
    case kMsgData:
        tags_.script(body);
        return 0;
    default:
        return 0;
    }
}

} // namespace

std::unique_ptr<ProtocolClient> make_rtmp_client(ProtocolListener& listener, const ClientOptions&)
{
    return std::make_unique<CRtmpClient>(listener);
}
