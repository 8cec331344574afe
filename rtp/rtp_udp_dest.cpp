/*
 * Prepares the UDP side of a medium: one function resolves a host and stores its RTP and RTCP
 * destinations, the other opens a socket with enlarged buffers. They are independent, but the
 * socket's family has to match the stored address. An address length of 0 marks a missing
 * destination, and the send functions refuse to send to it.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/net_util.h"
#include "rtp/rtp_send.h"
#include "rtp/rtp_tx_internal.h"

namespace {

// Large buffers absorb the burst of a key frame's packets.
constexpr int kUdpBufferBytes = 2 * 1024 * 1024;

// Works on a copy of the resolved address, so the same `ha` can be stored again with another port.
// `dst_len` records the size for the chosen family, as the socket calls expect.
void store(sockaddr_storage* dst, socklen_t* dst_len, const HOST_ADDR& ha, uint16_t port)
{
    std::memset(dst, 0, sizeof(*dst));
    if (ha.ipv6) {
        sockaddr_in6 a = ha.addr6;
        a.sin6_port = htons(port);
        std::memcpy(dst, &a, sizeof(a));
        *dst_len = sizeof(a);
    } else {
        sockaddr_in a = ha.addr4;
        a.sin_port = htons(port);
        std::memcpy(dst, &a, sizeof(a));
        *dst_len = sizeof(a);
    }
}

} // namespace

bool rtp_set_udp_dest(RtpAgent* agent, int index, const char* host, uint16_t port)
{
    if (!rtp_detail::valid_medium(agent, index)) {
        return false;
    }
    RtpStream& m = agent->media[index];
    // Both destinations are cleared before resolving, so a failed lookup cannot leave packets
    // going to the previous host. The new `port` is kept even then.
    std::memset(&m.rtp_addr, 0, sizeof(m.rtp_addr));
    std::memset(&m.rtcp_addr, 0, sizeof(m.rtcp_addr));
    m.rtp_addr_len = 0;
    m.rtcp_addr_len = 0;
    m.port = port;

    HOST_ADDR ha {};
    if (host == nullptr || !get_sock_addr(host, SOCK_KIND_DGRAM, &ha)) {
        log_print(LL_ERROR, "%s, invalid ip, %s\r\n", "rtp_set_udp_dest", host ? host : "");
        return false;
    }
    store(&m.rtp_addr, &m.rtp_addr_len, ha, port);
    // RTCP rides on the next port; there is none above 65535.
    if (port < 0xFFFF) {
        store(&m.rtcp_addr, &m.rtcp_addr_len, ha, static_cast<uint16_t>(port + 1));
    }
    return true;
}

int rtp_udp_socket(int family)
{
    int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_print(LL_ERROR, "%s, socket failed, %s\r\n", "rtsp_udp_open", strerror(errno));
        return -1;
    }
    if (fd == 0) {
        // The media records read descriptor 0 as "no socket" (a daemon may
        // have closed its standard input), so move it out of the way.
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        // The original descriptor 0 is closed whether or not the duplicate succeeded, so it is not
        // leaked on the error path.
        close(fd);
        if (moved < 0) {
            log_print(LL_ERROR, "%s, socket failed, %s\r\n", "rtsp_udp_open", strerror(errno));
            return -1;
        }
        fd = moved;
    }
    const int size = kUdpBufferBytes;
    // A refused buffer size only warns; the socket still works with the system's default size.
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) != 0) {
        log_print(LL_WARN, "%s, setsockopt SO_SNDBUF error!!!\r\n", "rtsp_udp_open");
    }
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0) {
        log_print(LL_WARN, "%s, setsockopt SO_RCVBUF error!!!\r\n", "rtsp_udp_open");
    }
    return fd;
}
