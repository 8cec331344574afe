// The RTMP variants played with librtmp; see rtmp_librtmp_play.h.
#include "relay/rtmp_librtmp_play.h"

#include "base/log.h"

#include <librtmp/rtmp.h>

#include <string>

namespace {

constexpr int kLinkTimeoutSeconds = 30;
constexpr int kBufferMs = 36000000;
// Read failures that are not time-outs, in a row, on a connection librtmp
// still calls open: the stream is not readable any more.
constexpr int kMaxFailedReads = 100;

enum : uint8_t { kMsgAudio = 8, kMsgVideo = 9, kMsgData = 18 };

// A librtmp session; closing it closes librtmp's socket.
class LibSession {
public:
    LibSession()
        : r_(RTMP_Alloc())
    {
    }
    LibSession(const LibSession&) = delete;
    LibSession& operator=(const LibSession&) = delete;
    ~LibSession()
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

// A received packet. After a failed read its body may still point into the
// buffer librtmp keeps per chunk stream, which the session frees: only a
// complete packet's body is ours to free.
struct Packet {
    RTMPPacket p {};
    ~Packet() { RTMPPacket_Free(&p); }
    void free() { RTMPPacket_Free(&p); }
    void forget() { p = RTMPPacket {}; }
};

bool connect(RTMP* r, std::string& url, const std::string& logged, const std::atomic<bool>& running,
    RtmpSocket& socket)
{
    RTMP_Init(r);
    r->Link.timeout = kLinkTimeoutSeconds;
    // librtmp keeps pointers into the text it was given.
    if (!RTMP_SetupURL(r, url.data())) {
        log_print(LL_ERROR, "%s, RTMP_SetupURL failed. url=%s\r\n", "rtmp_connect", logged.c_str());
        return false;
    }
    r->Link.lFlags |= RTMP_LF_LIVE;
    RTMP_SetBufferMS(r, kBufferMs);
    if ((r->Link.protocol & RTMP_FEATURE_SSL) != 0) {
        log_print(LL_WARN, "%s, the server certificate is not verified. url=%s\r\n", "rtmp_connect", logged.c_str());
    }
    bool connected;
    if (r->Link.socksport != 0) {
        // Through a SOCKS proxy librtmp connects by itself; a stop then waits
        // for its connection time-out at worst.
        connected = RTMP_Connect(r, nullptr);
    } else {
        const std::string host(r->Link.hostname.av_val, static_cast<size_t>(r->Link.hostname.av_len));
        const int fd = socket.connect(host, r->Link.port, running);
        r->m_sb.sb_socket = fd;
        r->m_bSendCounter = TRUE;
        connected = fd >= 0 && RTMP_Connect1(r, nullptr);
    }
    if (!connected) {
        log_print(LL_ERROR, "%s, RTMP_Connect failed. url=%s\r\n", "rtmp_connect", logged.c_str());
        return false;
    }
    if (!running || !RTMP_ConnectStream(r, 0)) {
        log_print(LL_ERROR, "%s, RTMP_ConnectStream failed. url=%s\r\n", "rtmp_connect", logged.c_str());
        return false;
    }
    return true;
}

int handle(RTMP* r, RTMPPacket& packet, RtmpMessageSink& sink)
{
    if (packet.m_nBodySize == 0 || packet.m_body == nullptr) {
        return 0;
    }
    // Control and command messages too: librtmp keeps the chunk size, answers
    // pings and sees the end of the stream there.
    RTMP_ClientPacket(r, &packet);
    switch (packet.m_packetType) {
    case kMsgVideo:
    case kMsgAudio:
    case kMsgData:
        return sink.rtmp_message(packet.m_packetType,
            std::span<uint8_t>(reinterpret_cast<uint8_t*>(packet.m_body), packet.m_nBodySize), packet.m_nTimeStamp);
    default:
        return 0;
    }
}

void read_packets(RTMP* r, const std::atomic<bool>& running, RtmpMessageSink& sink)
{
    Packet packet;
    int failed_reads = 0;
    while (running) {
        if (!RTMP_ReadPacket(r, &packet.p)) {
            packet.forget();
            if (!RTMP_IsConnected(r) || (!r->m_sb.sb_timedout && ++failed_reads > kMaxFailedReads)) {
                return;
            }
            continue;
        }
        failed_reads = 0;
        if (!RTMPPacket_IsReady(&packet.p)) {
            continue;
        }
        const int ret = handle(r, packet.p, sink);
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

} // namespace

bool librtmp_play(const std::string& url, const std::string& logged, const std::atomic<bool>& running,
    RtmpSocket& socket, RtmpMessageSink& sink)
{
    std::string text = url;
    LibSession session;
    if (session.get() == nullptr) {
        log_print(LL_ERROR, "%s, RTMP_Alloc failed\r\n", "rtmp_connect");
        return false;
    }
    if (!connect(session.get(), text, logged, running, socket)) {
        return false;
    }
    read_packets(session.get(), running, sink);
    return true;
}
