// The receive side of the RTSP client: waiting on the control connection and
// the UDP sockets, and routing what arrives.

#include "rtsp/rtsp_client.h"

#include "base/log.h"
#include "base/log_limit.h"
#include "base/sys_os.h"
#include "rtp/rtcp_bye.h"
#include "rtsp/rtsp_msg.h"
#include "rtsp/rtsp_transport.h"

#include <sys/socket.h>

#include <cerrno>

namespace {

constexpr int kEpollEvents = 10;
constexpr int kWaitMs = 1000;
constexpr int kUdpBufSize = 2048;
// An RTP header is 12 bytes; anything not longer carries no media.
constexpr int kMinDatagram = 13;
constexpr int kFrameHeader = 4;
// Datagrams read from one UDP socket per wake-up at most, so that a flood on
// one socket cannot starve the others.
constexpr int kUdpReadsPerWake = 64;

bool is_rtcp_type(uint8_t second_byte)
{
    return (second_byte >= 192 && second_byte <= 195) || (second_byte >= 200 && second_byte <= 210);
}

} // namespace

int CRtspClient::rtsp_epoll_rx()
{
    if (epoll_fd_ < 0 || !events_) {
        sys_os_sleep_ms(kWaitMs);
        return 1;
    }
    // Bytes a tunnel already holds raise no event: take them first.
    if (RtspTransport* t = transport_.get(); t && t->buffered()) {
        return t->receive(demux_) < 0 ? -1 : 2;
    }
    const int n = epoll_wait(epoll_fd_, events_, kEpollEvents, kWaitMs);
    if (n < 0) {
        if (errno == EINTR) {
            return 1;
        }
        log_print(LL_ERROR, "%s, epoll_wait failed, %s\r\n", "rtsp_epoll_rx", sys_os_get_err_str());
        return -1;
    }
    if (n == 0) {
        return 1;
    }
    for (int i = 0; i < n; ++i) {
        const epoll_event& ev = events_[i];
        if ((ev.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) == 0) {
            continue;
        }
        if (static_cast<int64_t>(ev.data.u64) < 0) {
            // Only this thread replaces the transport while it runs.
            RtspTransport* t = transport_.get();
            if (!t || t->receive(demux_) < 0) {
                return -1;
            }
        } else {
            udp_rx(static_cast<int>(ev.data.u64));
        }
    }
    return 2;
}

void CRtspClient::udp_rx(int fd)
{
    for (int i = 0; i < kUdpReadsPerWake; ++i) {
        if (!udp_rx_one(fd)) {
            return;
        }
    }
}

bool CRtspClient::udp_rx_one(int fd)
{
    uint8_t buf[kUdpBufSize];
    const ssize_t got = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return false;
    }
    if (got < kMinDatagram) {
        LOG_LIMITED(LL_ERROR, "%s, recvfrom return %d, err[%s]!!!\r\n", "rtsp_epoll_rx", static_cast<int>(got),
            got < 0 ? sys_os_get_err_str() : "short datagram");
        return got >= 0;
    }
    int len = static_cast<int>(got);
    for (int i = 0; i < RCUA_MEDIA_COUNT; ++i) {
        const RCUA_MEDIA& m = machine_.s.media[i];
        if (fd == m.rtp_fd) {
            if (m.srtp_keyed && !unprotect(i, buf, &len, false)) {
                return true;
            }
            rtsp_udp_dispatch(i, buf, len);
            return true;
        }
        if (fd == m.rtcp_fd) {
            if (m.srtp_keyed && !unprotect(i, buf, &len, true)) {
                return true;
            }
            rtcp_rx(buf, len, i);
            return true;
        }
    }
    return false;
}

bool CRtspClient::unprotect(int index, uint8_t* pkt, int* len, bool rtcp)
{
    srtp_t session = machine_.s.media[index].srtp_session;
    if (!session) {
        return false;
    }
    const srtp_err_status_t st = rtcp ? srtp_unprotect_rtcp(session, pkt, len) : srtp_unprotect(session, pkt, len);
    return st == srtp_err_status_ok;
}

void CRtspClient::rtsp_udp_dispatch(int index, uint8_t* pkt, int len)
{
    if (len >= 2 && is_rtcp_type(pkt[1])) {
        rtcp_rx(pkt, len, index);
        return;
    }
    if (!machine_.s.flags.push && index < RCUA_MEDIA_AUDIO2) {
        std::lock_guard<std::mutex> guard(rx_lock_);
        rtsp_pull_media_rx(&machine_.s, index, pkt, len, *this);
    }
}

void CRtspClient::rtcp_rx(uint8_t* data, int len, int index)
{
    deliver_rtcp(data, len, index);
    // Only a BYE concerns the machine: the common report needs no lock.
    if (!rtcp_has_bye(data, len)) {
        return;
    }
    std::lock_guard<std::mutex> guard(session_lock_);
    if (!apply(machine_.on_rtcp(index, data, len))) {
        session_over_ = true;
    }
}

bool CRtspClient::on_rtsp_message(RTSP_MSG* msg)
{
    bool go_on;
    {
        std::lock_guard<std::mutex> guard(session_lock_);
        go_on = apply(machine_.on_message(msg, clock()));
    }
    flush_outbox(kRtspSendTimeoutMs);
    // The answer's events go out before any frame that came behind it in
    // the same read: the owner takes frames only once it heard that media
    // flows, and a tunnel often delivers the PLAY answer and the first
    // frames together.
    flush_events();
    return go_on;
}

void CRtspClient::on_interleaved_frame(uint8_t* frame, int len)
{
    if (len < kFrameHeader) {
        return;
    }
    const uint8_t channel = frame[1];
    uint8_t* pkt = frame + kFrameHeader;
    int pkt_len = len - kFrameHeader;
    for (int i = 0; i < RCUA_MEDIA_COUNT; ++i) {
        const RCUA_MEDIA& m = machine_.s.media[i];
        if (!m.setup_done) {
            continue;
        }
        const bool rtp = m.interleaved == channel;
        const bool rtcp = m.interleaved + 1 == channel;
        if (!rtp && !rtcp) {
            continue;
        }
        if (m.srtp_keyed && !unprotect(i, pkt, &pkt_len, rtcp)) {
            return;
        }
        if (rtcp) {
            rtcp_rx(pkt, pkt_len, i);
        } else if (!machine_.s.flags.push && i < RCUA_MEDIA_AUDIO2) {
            std::lock_guard<std::mutex> guard(rx_lock_);
            rtsp_pull_media_rx(&machine_.s, i, pkt, pkt_len, *this);
        }
        return;
    }
}

bool CRtspClient::is_resync_channel(uint8_t channel) const
{
    const RCUA_MEDIA* m = machine_.s.media;
    return channel == m[MEDIA_KIND_VIDEO].interleaved || channel == m[MEDIA_KIND_AUDIO].interleaved;
}
