// The TCP connection under an RTMP client; see rtmp_connect.h.
#include "relay/rtmp_connect.h"

#include "base/net_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Opens a TCP connection on a non-blocking socket and waits for it in short polls, so that
// clearing the caller's running flag ends the attempt within about one slice. One descriptor stays
// in fd_ for cut and close, and the caller works on a duplicate of the same socket. lock_ guards
// fd_ alone and is not held during the wait.
constexpr int kLinkTimeoutSeconds = 30;
constexpr int kConnectSliceMs = 100;

} // namespace

// shutdown acts on the socket itself, so it also ends reads on the duplicate; fd_ stays open until
// close.
void RtmpSocket::cut()
{
    std::lock_guard<std::mutex> guard(lock_);
    if (fd_ >= 0) {
        shutdown(fd_, SHUT_RDWR);
    }
}

void RtmpSocket::close()
{
    std::lock_guard<std::mutex> guard(lock_);
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

int RtmpSocket::connect(const std::string& host, int port, const std::atomic<bool>& running)
{
    HOST_ADDR addr {};
    if (!get_sock_addr(host.c_str(), SOCK_KIND_STREAM, &addr) || (!addr.ipv4 && !addr.ipv6)) {
        return -1;
    }
    sockaddr_storage sa {};
    socklen_t len;
    // IPv4 wins when the host has both addresses.
    if (addr.ipv4) {
        addr.addr4.sin_port = htons(static_cast<uint16_t>(port));
        std::memcpy(&sa, &addr.addr4, sizeof addr.addr4);
        len = sizeof addr.addr4;
    } else {
        addr.addr6.sin6_port = htons(static_cast<uint16_t>(port));
        std::memcpy(&sa, &addr.addr6, sizeof addr.addr6);
        len = sizeof addr.addr6;
    }
    const int fd = socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    {
        // Stored before connecting, so cut can reach an attempt under way; a socket left from an
        // earlier attempt is closed here.
        std::lock_guard<std::mutex> guard(lock_);
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), len) != 0 && errno != EINPROGRESS) {
        return -1;
    }
    // EINPROGRESS means no result yet, for at most 300 polls of 100 ms.
    int error = EINPROGRESS;
    for (int waited = 0; running && error == EINPROGRESS && waited < kLinkTimeoutSeconds * 1000;
         waited += kConnectSliceMs) {
        pollfd p { fd, POLLOUT, 0 };
        if (poll(&p, 1, kConnectSliceMs) > 0) {
            socklen_t size = sizeof error;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
        }
    }
    if (error != 0 || !running) {
        return -1;
    }
    // The blocking mode and the options belong to the shared socket, so the duplicate has them
    // too. The caller must close that duplicate itself.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const timeval tv { kLinkTimeoutSeconds, 0 };
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fcntl(fd, F_DUPFD_CLOEXEC, 0);
}
