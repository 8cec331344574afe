#include "relay/rtmp_tls_bridge.h"

#include "base/thread_start.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

// A backstop only: a cut wakes the poll at once by shutting the sockets down.
constexpr int kPollMs = 500;

void set_nonblocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

bool would_block()
{
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

} // namespace

std::unique_ptr<RtmpTlsBridge> RtmpTlsBridge::start(SSL* ssl, int tls_fd, int& plain_fd)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        SSL_free(ssl);
        close(tls_fd);
        return nullptr;
    }
    std::unique_ptr<RtmpTlsBridge> bridge(new RtmpTlsBridge(ssl, tls_fd, pair[0]));
    if (!start_thread(bridge->thread_, [b = bridge.get()] { b->run(); })) {
        close(pair[1]);
        return nullptr;
    }
    plain_fd = pair[1];
    return bridge;
}

RtmpTlsBridge::RtmpTlsBridge(SSL* ssl, int tls_fd, int pair_fd)
    : ssl_(ssl)
    , tls_fd_(tls_fd)
    , pair_fd_(pair_fd)
{
    set_nonblocking(tls_fd_);
    set_nonblocking(pair_fd_);
    // A write that must be repeated may come from where the buffer's unsent
    // part now begins.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

RtmpTlsBridge::~RtmpTlsBridge()
{
    cut();
    join_thread(thread_);
    SSL_free(ssl_);
    close(tls_fd_);
    close(pair_fd_);
}

void RtmpTlsBridge::cut()
{
    cut_ = true;
    shutdown(tls_fd_, SHUT_RDWR);
    shutdown(pair_fd_, SHUT_RDWR);
}

RtmpTlsBridge::Step RtmpTlsBridge::tls_stalled(int result) const
{
    // Either direction of TLS may need the socket readable or writable.
    switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
        return Step::kWaitRead;
    case SSL_ERROR_WANT_WRITE:
        return Step::kWaitWrite;
    default:
        return Step::kEnd;
    }
}

RtmpTlsBridge::Step RtmpTlsBridge::tls_read()
{
    // Until the TLS library wants the socket: it may hold decrypted bytes
    // that a poll of the socket would never announce.
    const int n = SSL_read(ssl_, down_.buf.data(), static_cast<int>(down_.buf.size()));
    if (n > 0) {
        down_.off = 0;
        down_.len = static_cast<size_t>(n);
        return Step::kProgress;
    }
    return tls_stalled(n);
}

RtmpTlsBridge::Step RtmpTlsBridge::tls_write()
{
    const int n = SSL_write(ssl_, up_.buf.data() + up_.off, static_cast<int>(up_.len - up_.off));
    if (n > 0) {
        up_.off += static_cast<size_t>(n);
        return Step::kProgress;
    }
    return tls_stalled(n);
}

RtmpTlsBridge::Step RtmpTlsBridge::plain_read()
{
    const ssize_t n = recv(pair_fd_, up_.buf.data(), up_.buf.size(), 0);
    if (n > 0) {
        up_.off = 0;
        up_.len = static_cast<size_t>(n);
        return Step::kProgress;
    }
    plain_closed_ = n == 0;
    return n < 0 && would_block() ? Step::kWaitRead : Step::kEnd;
}

RtmpTlsBridge::Step RtmpTlsBridge::plain_write()
{
    const ssize_t n = send(pair_fd_, down_.buf.data() + down_.off, down_.len - down_.off, MSG_NOSIGNAL);
    if (n > 0) {
        down_.off += static_cast<size_t>(n);
        return Step::kProgress;
    }
    return n < 0 && would_block() ? Step::kWaitWrite : Step::kEnd;
}

void RtmpTlsBridge::run()
{
    while (!cut_) {
        // Each direction moves as far as it can; then the poll waits for
        // whatever each one is stuck on.
        const Step down = down_.empty() ? tls_read() : plain_write();
        const Step up = up_.empty() ? plain_read() : tls_write();
        if (down == Step::kEnd || up == Step::kEnd) {
            break;
        }
        if (down == Step::kProgress || up == Step::kProgress) {
            continue;
        }
        const auto events = [](Step s) -> short { return s == Step::kWaitRead ? POLLIN : POLLOUT; };
        short tls_events = 0;
        short pair_events = 0;
        (down_.empty() ? tls_events : pair_events) |= events(down);
        (up_.empty() ? pair_events : tls_events) |= events(up);
        pollfd p[2] = { { tls_events != 0 ? tls_fd_ : -1, tls_events, 0 },
            { pair_events != 0 ? pair_fd_ : -1, pair_events, 0 } };
        if (poll(p, 2, kPollMs) < 0 && errno != EINTR) {
            break;
        }
    }
    if (plain_closed_ && !cut_) {
        // Tell the server we are done, without waiting for its answer.
        SSL_shutdown(ssl_);
    }
    // The session reads the end of the stream; the server sees the connection go.
    shutdown(pair_fd_, SHUT_RDWR);
    shutdown(tls_fd_, SHUT_RDWR);
    // The TLS library's errors are kept per thread.
    ERR_clear_error();
}
