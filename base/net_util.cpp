/*
 * Turns host names into socket addresses and addresses into text, tells numeric addresses from
 * names, and opens TCP connections within a time limit. The resolver leaves ports at 0, so a
 * caller fills one in before passing an address to tcp_connect_timeout. That function blocks in
 * connect and bounds the wait through the socket's send time-out, which it shortens after an
 * interruption.
 */
#include "base/net_util.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/sys_os.h"

namespace {

// getaddrinfo's list, released when it goes out of scope.
struct AddrInfoList {
    addrinfo* head = nullptr;
    ~AddrInfoList()
    {
        if (head) {
            freeaddrinfo(head);
        }
    }
};

// Splits the milliseconds into whole seconds and microseconds: 2500 becomes 2 s and 500000 us. A
// value of 0 sets no limit at all.
void set_send_timeout(int fd, uint64_t ms)
{
    timeval tv {};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

} // namespace

bool get_sock_addr(const char* host, int kind, HOST_ADDR* out)
{
    if (!out) {
        return false;
    }
    std::memset(out, 0, sizeof(*out));
    if (!host || (kind != SOCK_KIND_STREAM && kind != SOCK_KIND_DGRAM)) {
        return false;
    }
    addrinfo hints {};
    // Accepts either family, so one lookup can fill both halves of the record.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = kind == SOCK_KIND_STREAM ? SOCK_STREAM : SOCK_DGRAM;
    AddrInfoList list;
    if (getaddrinfo(host, nullptr, &hints, &list.head) != 0) {
        return false;
    }
    bool found = false;
    for (const addrinfo* ai = list.head; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
            std::memcpy(&out->addr4, ai->ai_addr, sizeof(sockaddr_in));
            out->addr4.sin_port = 0;
            out->ipv4 = true;
            found = true;
        } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
            std::memcpy(&out->addr6, ai->ai_addr, sizeof(sockaddr_in6));
            out->addr6.sin6_port = 0;
            out->ipv6 = true;
            found = true;
        }
    }
    return found;
}

char* get_addr_str(const sockaddr* addr, char* buf, size_t size)
{
    if (!addr || !buf || size == 0) {
        return buf;
    }
    // inet_ntop may write a partial text before it finds the buffer too
    // small, so it works on a scratch buffer.
    char text[INET6_ADDRSTRLEN];
    const char* res = nullptr;
    if (addr->sa_family == AF_INET) {
        res = inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, text, sizeof(text));
    } else if (addr->sa_family == AF_INET6) {
        res = inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, text, sizeof(text));
    }
    if (res && std::strlen(text) < size) {
        std::memcpy(buf, text, std::strlen(text) + 1);
    }
    return buf;
}

bool is_ipv6_addr(const char* text)
{
    in6_addr a {};
    return text && inet_pton(AF_INET6, text, &a) == 1;
}

bool is_ip_addr(const char* text)
{
    in_addr a {};
    return text && (inet_pton(AF_INET, text, &a) == 1 || is_ipv6_addr(text));
}

int tcp_connect_timeout(const sockaddr* addr, int ms)
{
    if (!addr || (addr->sa_family != AF_INET && addr->sa_family != AF_INET6)) {
        return -1;
    }
    const socklen_t len = addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    const uint64_t limit = ms > 0 ? static_cast<uint64_t>(ms) : 0;
    const uint64_t start = sys_os_get_mono_ms();

    const int fd = socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_print(LL_ERROR, "%s, socket failed\n", "tcp_connect_timeout");
        return 0;
    }
    // On Linux the send time-out also bounds a blocking connect.
    set_send_timeout(fd, limit);
    for (;;) {
        // A connect that completed after an interruption can report EISCONN on the next call,
        // which counts as success.
        if (connect(fd, addr, len) == 0 || errno == EISCONN) {
            // The last send time-out stays set on the returned socket, so it applies to later
            // sends as well.
            return fd;
        }
        if (errno != EINTR) {
            break;
        }
        // Interrupted: the connect goes on in the kernel; wait again for
        // whatever is left of the time allowed.
        const uint64_t spent = sys_os_get_mono_ms() - start;
        // Stops before the subtraction below could reach 0, which would mean no limit, or wrap
        // around. With a limit of 3000 ms and 1200 ms spent, the next wait gets 1800 ms.
        if (spent >= limit) {
            break;
        }
        set_send_timeout(fd, limit - spent);
    }
    close(fd);
    return -1;
}
