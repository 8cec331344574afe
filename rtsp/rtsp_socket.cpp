// The UDP and multicast sockets of a SETUP.

#include "rtsp/rtsp_request.h"

#include "base/log.h"
#include "base/sys_os.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Requested for each direction; Linux quietly cuts a request above its system limit, so the buffer
// obtained may be smaller.
constexpr int kSocketBufferBytes = 2 * 1024 * 1024;
constexpr int kMulticastHops = 64;

// A datagram socket that never has descriptor 0, which the media records
// read as "no socket".
int datagram_socket(int family)
{
    int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Descriptor 0 can come up only when standard input is closed. F_DUPFD_CLOEXEC with a minimum
    // of 1 picks the lowest free number from 1 up and keeps close-on-exec set, which a plain dup
    // would drop. If it fails, fd becomes -1 and callers see an ordinary failure.
    if (fd == 0) {
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
        close(fd);
        fd = moved;
    }
    return fd;
}

// Best effort: a refused size costs a warning, and the socket goes on with the buffers it has.
void set_buffers(int fd, const char* fn)
{
    const int size = kSocketBufferBytes;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
        log_print(LL_WARN, "%s, setsockopt SO_RCVBUF error!\r\n", fn);
    }
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) {
        log_print(LL_WARN, "%s, setsockopt SO_SNDBUF error!\r\n", fn);
    }
}

// Binds to the wildcard address of the given family. With log_taken false an occupied port fails
// silently, while other bind errors are still logged. On failure fd stays open and the caller has
// to close it.
bool bind_wildcard(int fd, int family, int port, const char* fn, bool log_taken = true)
{
    sockaddr_storage ss {};
    socklen_t len;
    if (family == AF_INET6) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
        a6->sin6_family = AF_INET6;
        a6->sin6_addr = in6addr_any;
        a6->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof(sockaddr_in6);
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
        a4->sin_family = AF_INET;
        a4->sin_addr.s_addr = htonl(INADDR_ANY);
        a4->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof(sockaddr_in);
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        if (log_taken || errno != EADDRINUSE) {
            log_print(LL_ERROR, "%s, Bind udp socket fail, port = %d, error = %s\r\n", fn, port, sys_os_get_err_str());
        }
        return false;
    }
    return true;
}

} // namespace

// Returns a bound descriptor above 0 that the caller owns, or -1 with nothing left open.
int rcua_init_udp_connection(int port, int family, bool log_taken)
{
    const int fd = datagram_socket(family);
    if (fd <= 0) {
        log_print(LL_ERROR, "%s, socket SOCK_DGRAM error!\n", "rcua_init_udp_connection");
        return -1;
    }
    set_buffers(fd, "rcua_init_udp_connection");
    if (!bind_wildcard(fd, family, port, "rcua_init_udp_connection", log_taken)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Accepts a numeric address or a name, since getaddrinfo resolves both. The first result alone
// decides the family and the group; the others are not tried. Joining and binding must succeed,
// while the remaining socket options are best effort.
int rcua_init_mc_connection(int port, const char* addr)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (!addr || getaddrinfo(addr, nullptr, &hints, &res) != 0 || !res) {
        log_print(LL_ERROR, "%s, invalid multicase address %s!\n", "rcua_init_mc_connection", addr ? addr : "");
        return -1;
    }
    const int family = res->ai_family;
    sockaddr_storage group {};
    std::memcpy(&group, res->ai_addr, res->ai_addrlen < sizeof group ? res->ai_addrlen : sizeof group);
    freeaddrinfo(res);

    const int fd = datagram_socket(family);
    if (fd <= 0) {
        log_print(LL_ERROR, "%s, socket SOCK_DGRAM error!\n", "rcua_init_mc_connection");
        return -1;
    }
    const int on = 1;
    // Has to come before bind: it lets several sockets that all set it share one multicast port on
    // this host.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        log_print(LL_WARN, "%s, setsockopt SO_REUSEADDR error!\r\n", "rcua_init_mc_connection");
    }
    set_buffers(fd, "rcua_init_mc_connection");
    if (family == AF_INET6) {
        const int hops = kMulticastHops;
        setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
        setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &on, sizeof on);
        ipv6_mreq mreq {};
        mreq.ipv6mr_multiaddr = reinterpret_cast<sockaddr_in6*>(&group)->sin6_addr;
        // Interface 0 leaves the choice to the kernel, as INADDR_ANY does in the IPv4 branch.
        mreq.ipv6mr_interface = 0;
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &mreq, sizeof mreq) != 0) {
            log_print(LL_ERROR, "%s, setsockopt IPV6_JOIN_GROUP error!%s\r\n", "rcua_init_mc_connection",
                sys_os_get_err_str());
            close(fd);
            return -1;
        }
    } else {
        // The IPv4 options are passed as single bytes, the IPv6 ones above as int.
        const unsigned char ttl = kMulticastHops;
        const unsigned char loop = 1;
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
        ip_mreq mreq {};
        mreq.imr_multiaddr = reinterpret_cast<sockaddr_in*>(&group)->sin_addr;
        mreq.imr_interface.s_addr = htonl(INADDR_ANY);
        if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
            log_print(LL_ERROR, "%s, setsockopt IP_ADD_MEMBERSHIP error!%s\r\n", "rcua_init_mc_connection",
                sys_os_get_err_str());
            close(fd);
            return -1;
        }
    }
    // The wildcard bind filters by port and not by group address. Closing the descriptor on
    // failure also gives up the membership joined above.
    if (!bind_wildcard(fd, family, port, "rcua_init_mc_connection")) {
        close(fd);
        return -1;
    }
    return fd;
}
