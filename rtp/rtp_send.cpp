/*
 * Builds RTP and RTCP packets in place, optionally protects a stack copy with SRTP, and writes
 * them to a TCP stream or a UDP socket. `rtp_build` and `rtcp_build` sit on top; below them
 * `tcp_writev` and `udp_send_batch` run the non-blocking send loops that single packets and
 * batches share. The loops poll for a millisecond when the socket is full and stop once the
 * agent's `running` flag clears, which shows up as a short count. TCP writers are serialised by
 * one lock per stream, because interleaved packets must not mix. Sequence number and statistics
 * live in the medium's `RtpStream` and advance once per RTP packet.
 */
#include "rtp/rtp_send.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "base/log.h"
#include "base/net_util.h"
#include "base/sys_os.h"
#include "rtp/rtp_tx_internal.h"

using namespace rtp_detail;

namespace {

// A socket that cannot take more data is retried after at most this long,
// so that a cleared `running` is noticed quickly.
constexpr int kBackoffMs = 1;

// Room for a protected packet: interleave prefix, RTP header, payload and
// the SRTP trailer (authentication tag and MKI).
constexpr int kSrtpBufferLen = kInterleaveLen + kRtpHeaderLen + kRtpSrtpMaxPayload + SRTP_MAX_TRAILER_LEN;

// These errors mean "try again": the socket buffer is full or a signal interrupted the call. Any
// other error ends the send loops.
bool transient(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

// The result of the poll is ignored because the callers simply retry the send, which reports any
// real error itself.
void wait_writable(int fd)
{
    pollfd p { fd, POLLOUT, 0 };
    poll(&p, 1, kBackoffMs);
}

// Agents that write to the same connection must share `tcp_write_lock`; the agent's own lock only
// orders writers within that agent.
std::timed_mutex& write_lock(RtpAgent* agent)
{
    return agent->tcp_write_lock ? *agent->tcp_write_lock : agent->own_tcp_lock;
}

// Takes the stream's write lock, unless the agent stops first (another
// writer may be stuck on a stalled stream until its own limit).
bool lock_stream(RtpAgent* agent, std::unique_lock<std::timed_mutex>& lock)
{
    // Waiting in short slices lets the loop look at `running` between attempts, which a plain lock
    // call could not do.
    while (!lock.try_lock_for(std::chrono::milliseconds(kBackoffMs))) {
        if (!agent->running.load(std::memory_order_relaxed)) {
            return false;
        }
    }
    return true;
}

// Text and port of a socket address, for log lines.
struct AddrText {
    char text[64] = "";
    int port = 0;
    AddrText(const sockaddr_storage& addr, socklen_t len)
    {
        // A zero length means no address was stored, so the text stays empty and the port 0.
        if (len == 0) {
            return;
        }
        get_addr_str(reinterpret_cast<const sockaddr*>(&addr), text, sizeof(text));
        if (addr.ss_family == AF_INET6) {
            port = ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
        } else if (addr.ss_family == AF_INET) {
            port = ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
        }
    }
};

// Sends the finished RTP packet `rtp` (header + payload, with 4 writable
// bytes in front of it) on the medium's transport. Returns the bytes written
// or -1 when the packet did not go out whole.
int send_rtp_packet(RtpAgent* agent, int index, uint8_t* rtp, int rtp_len)
{
    RtpStream& m = agent->media[index];
    if (agent->rtp_tcp) {
        if (rtp_len > kInterleaveMaxPacket) {
            log_print(LL_ERROR, "%s, packet too large for interleaving, len[%d]\r\n", "rtp_build", rtp_len);
            return -1;
        }
        // The prefix goes into the 4 bytes before the RTP header, so packet and prefix leave as
        // one contiguous write. A 1000-byte packet returns 1004 here, but 1000 over UDP.
        uint8_t* framed = rtp - kInterleaveLen;
        put_interleave(framed, m.channel, rtp_len);
        const int total = rtp_len + kInterleaveLen;
        return rtp_tcp_tx(agent, index, framed, total) == total ? total : -1;
    }
    return rtp_udp_tx(agent, index, rtp, rtp_len) == rtp_len ? rtp_len : -1;
}

// SRTP encrypts in place and appends its trailer, so the work is done on a copy: the caller's
// payload stays readable and needs no spare room behind it. The copy starts 4 bytes into the
// buffer to leave space for the interleave prefix.
int send_rtp_protected(RtpAgent* agent, int index, const uint8_t* rtp, int rtp_len)
{
    srtp_t session = agent->srtp_session[index];
    if (session == nullptr) {
        log_print(LL_ERROR, "%s, srtp is null!\r\n", "rtp_build");
        return -1;
    }
    if (rtp_len > kRtpHeaderLen + kRtpSrtpMaxPayload) {
        log_print(LL_ERROR, "%s, payload too large for srtp, len[%d]\r\n", "rtp_build", rtp_len - kRtpHeaderLen);
        return -1;
    }
    alignas(8) uint8_t buf[kSrtpBufferLen];
    uint8_t* copy = buf + kInterleaveLen;
    std::memcpy(copy, rtp, static_cast<size_t>(rtp_len));
    // The length goes in as the plain packet size and comes back with the trailer added; that
    // larger size is what must be sent.
    int protected_len = rtp_len;
    if (srtp_protect(session, copy, &protected_len) != srtp_err_status_ok) {
        log_print(LL_ERROR, "%s, srtp_protect failed\r\n", "rtp_build");
        return -1;
    }
    return send_rtp_packet(agent, index, copy, protected_len);
}

// Tries exactly once, without the wait and retry of the RTP path, so a full socket buffer loses
// the report instead of delaying media. The address length is 0 when `rtp_set_udp_dest` found no
// port for RTCP.
int rtcp_tx_udp(RtpAgent* agent, int index, const uint8_t* data, int length)
{
    const RtpStream& m = agent->media[index];
    if (m.rtcp_fd <= 0 || m.rtcp_addr_len == 0) {
        return -1;
    }
    const ssize_t n = sendto(m.rtcp_fd, data, static_cast<size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL,
        reinterpret_cast<const sockaddr*>(&m.rtcp_addr), m.rtcp_addr_len);
    if (n != length) {
        const AddrText dest(m.rtcp_addr, m.rtcp_addr_len);
        log_print(LL_ERROR, "%s, slen = %d, size = %d, [%s:%d]\r\n", "rtcp_udp_tx", static_cast<int>(n), length,
            dest.text, dest.port);
        return -1;
    }
    return length;
}

} // namespace

namespace rtp_detail {

int tcp_writev(RtpAgent* agent, int index, iovec* iov, int iovcnt)
{
    const int fd = agent->media[index].fd;
    if (fd <= 0) {
        log_print(LL_ERROR, "%s, no socket, fd[%d]\r\n", "rtp_tcp_tx", fd);
        return -1;
    }
    long total = 0;
    for (int i = 0; i < iovcnt; ++i) {
        total += static_cast<long>(iov[i].iov_len);
    }
    // The lock is held until return, across all partial writes, so no other packet can land in the
    // middle of this one. If the agent stops while waiting, nothing has been written and 0 is
    // returned.
    std::unique_lock<std::timed_mutex> lock(write_lock(agent), std::defer_lock);
    if (!lock_stream(agent, lock)) {
        return 0;
    }
    // With a writer installed, the whole job goes to it while this function still holds the lock,
    // and the loop below is not used.
    if (agent->tcp_writer) {
        return agent->tcp_writer->write_locked(iov, iovcnt);
    }
    long sent = 0;
    int cur = 0;
    // The stall clock starts once the lock is held, so time spent waiting for another writer does
    // not count. Each successful write restarts it, which lets a slow but moving stream continue.
    uint64_t progress_at = sys_os_get_mono_ms();
    while (sent < total && agent->running.load(std::memory_order_relaxed)) {
        msghdr msg {};
        msg.msg_iov = iov + cur;
        // The kernel refuses more than IOV_MAX entries in one call; the rest follow in later
        // rounds.
        msg.msg_iovlen = static_cast<size_t>(std::min(iovcnt - cur, IOV_MAX));
        ssize_t n = sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += n;
            progress_at = sys_os_get_mono_ms();
            // Drops what was sent from the front of the list. With pieces of 16 and 1000 bytes and
            // 500 sent, the first is finished and the second advances by 484, leaving 516.
            while (n > 0 && cur < iovcnt) {
                const auto len = static_cast<ssize_t>(iov[cur].iov_len);
                if (n >= len) {
                    n -= len;
                    ++cur;
                } else {
                    iov[cur].iov_base = static_cast<uint8_t*>(iov[cur].iov_base) + n;
                    iov[cur].iov_len -= static_cast<size_t>(n);
                    n = 0;
                }
            }
            continue;
        }
        // Saved at once, since later calls such as logging may change errno.
        const int err = errno;
        if (n < 0 && !transient(err)) {
            log_print(LL_ERROR, "%s, send failed, fd[%d], tlen[%d,%d], err[%d][%s]!!!\r\n", "rtp_tcp_tx", fd,
                static_cast<int>(n), static_cast<int>(total - sent), err, strerror(err));
            return -1;
        }
        if (sys_os_get_mono_ms() - progress_at >= static_cast<uint64_t>(kRtpTcpStallMs)) {
            log_print(LL_ERROR, "%s, no progress for %d ms, the receiver stopped reading, fd[%d], tlen[%d,%d]!!!\r\n",
                "rtp_tcp_tx", kRtpTcpStallMs, fd, static_cast<int>(total), static_cast<int>(total - sent));
            return -1;
        }
        wait_writable(fd);
    }
    return static_cast<int>(sent);
}

// Returns -1 on a hard error even if earlier datagrams of the batch went out. Unlike the TCP loop
// it has no stall limit; only success, an error or a stopped agent ends it.
int udp_send_batch(RtpAgent* agent, int index, mmsghdr* msgs, int count)
{
    const RtpStream& m = agent->media[index];
    if (m.fd <= 0) {
        log_print(LL_ERROR, "%s, no socket, fd[%d]\r\n", "rtp_udp_tx", m.fd);
        return -1;
    }
    if (m.rtp_addr_len == 0) {
        log_print(LL_ERROR, "%s, no destination for medium %d\r\n", "rtp_udp_tx", index);
        return -1;
    }
    int done = 0;
    while (done < count && agent->running.load(std::memory_order_relaxed)) {
        // `sendmmsg` reports an error only when the first message it was given fails; after a
        // partial success it returns the count. So on an error `msgs[done]` is the message that
        // failed, and the log below measures that one.
        const int n = sendmmsg(m.fd, msgs + done, static_cast<unsigned>(count - done), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            done += n;
            continue;
        }
        const int err = errno;
        if (n < 0 && !transient(err)) {
            long left = 0;
            for (size_t i = 0; i < msgs[done].msg_hdr.msg_iovlen; ++i) {
                left += static_cast<long>(msgs[done].msg_hdr.msg_iov[i].iov_len);
            }
            const AddrText dest(m.rtp_addr, m.rtp_addr_len);
            log_print(LL_ERROR, "%s, send failed, [%s:%d], tlen[%d,%d], err[%d][%s]!!!\r\n", "rtp_udp_tx", dest.text,
                dest.port, n, static_cast<int>(left), err, strerror(err));
            return -1;
        }
        wait_writable(m.fd);
    }
    return done;
}

} // namespace rtp_detail

int rtp_tcp_tx(RtpAgent* agent, int index, const uint8_t* data, int length)
{
    if (!valid_medium(agent, index) || data == nullptr || length < 0) {
        return -1;
    }
    // An iovec has no const form, hence the cast. `tcp_writev` advances this local iovec, so the
    // caller's pointer is unaffected.
    iovec iov { const_cast<uint8_t*>(data), static_cast<size_t>(length) };
    return tcp_writev(agent, index, &iov, 1);
}

int rtp_udp_tx(RtpAgent* agent, int index, const uint8_t* data, int length)
{
    if (!valid_medium(agent, index) || data == nullptr || length < 0) {
        return -1;
    }
    RtpStream& m = agent->media[index];
    iovec iov { const_cast<uint8_t*>(data), static_cast<size_t>(length) };
    mmsghdr msg {};
    msg.msg_hdr.msg_name = &m.rtp_addr;
    msg.msg_hdr.msg_namelen = m.rtp_addr_len;
    msg.msg_hdr.msg_iov = &iov;
    msg.msg_hdr.msg_iovlen = 1;
    const int n = udp_send_batch(agent, index, &msg, 1);
    if (n < 0) {
        return -1;
    }
    // No datagram sent without an error means the agent stopped first; that gives 0, which
    // `send_rtp_packet` turns into -1.
    return n == 1 ? length : 0;
}

int rtp_build(RtpAgent* agent, int index, uint8_t* payload, int length, uint32_t timestamp, int marker)
{
    if (!valid_medium(agent, index) || payload == nullptr || length < 0) {
        return -1;
    }
    RtpStream& m = agent->media[index];
    // The report must go first: it uses the counters before this packet is added, and `rtcp_build`
    // takes the TCP lock itself, so no lock may be held here.
    rtp_sr_check(agent, index, timestamp);
    m.ts = timestamp;

    uint8_t* rtp = payload - kRtpHeaderLen;
    put_rtp_header(rtp, m, timestamp, marker);
    const int rtp_len = kRtpHeaderLen + length;
    const int result = agent->rtp_srtp ? send_rtp_protected(agent, index, rtp, rtp_len)
                                       : send_rtp_packet(agent, index, rtp, rtp_len);
    // Counts the payload without header or SRTP trailer. Because the sequence number moves on
    // after a failure too, the receiver sees an unsent packet as a gap.
    note_packet(m, length);
    return result;
}

// Without SRTP the packet is sent from the caller's own buffer, which is why 4 writable bytes are
// needed in front of it on TCP. With SRTP the stack copy supplies that room and the caller's
// packet is left unchanged.
int rtcp_build(RtpAgent* agent, int index, uint8_t* packet, int length)
{
    if (!valid_medium(agent, index) || packet == nullptr || length <= 0) {
        return -1;
    }
    alignas(8) uint8_t buf[kSrtpBufferLen];
    uint8_t* rtcp = packet;
    int rtcp_len = length;
    if (agent->rtp_srtp) {
        srtp_t session = agent->srtp_session[index];
        if (session == nullptr) {
            log_print(LL_ERROR, "%s, srtp is null!\r\n", "rtcp_build");
            return -1;
        }
        if (length > kRtpHeaderLen + kRtpSrtpMaxPayload) {
            log_print(LL_ERROR, "%s, packet too large for srtp, len[%d]\r\n", "rtcp_build", length);
            return -1;
        }
        rtcp = buf + kInterleaveLen;
        std::memcpy(rtcp, packet, static_cast<size_t>(length));
        if (srtp_protect_rtcp(session, rtcp, &rtcp_len) != srtp_err_status_ok) {
            log_print(LL_ERROR, "%s, srtp_protect_rtcp failed\r\n", "rtcp_build");
            return -1;
        }
    }
    if (!agent->rtp_tcp) {
        return rtcp_tx_udp(agent, index, rtcp, rtcp_len);
    }
    if (rtcp_len > kInterleaveMaxPacket) {
        log_print(LL_ERROR, "%s, packet too large for interleaving, len[%d]\r\n", "rtcp_build", rtcp_len);
        return -1;
    }
    uint8_t* framed = rtcp - kInterleaveLen;
    // RTCP uses the channel after the medium's RTP channel: RTP on 2 puts its reports on 3.
    put_interleave(framed, static_cast<uint16_t>(agent->media[index].channel + 1), rtcp_len);
    const int total = rtcp_len + kInterleaveLen;
    return rtp_tcp_tx(agent, index, framed, total) == total ? total : -1;
}
