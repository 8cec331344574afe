/*
 * Carries RTSP directly on a connected socket, with no framing of its own. Received bytes land in
 * the demultiplexer's buffer and are committed there. Outgoing bytes pass through send(), which
 * takes the shared write lock, or send_locked(), whose caller already holds it; both end in one
 * write loop bound by a deadline. close() comes last, after shutdown() has stopped the traffic.
 */
#include "rtsp/rtsp_transport.h"

#include "base/log.h"
#include "base/sys_os.h"
#include "rtsp/rtsp_rx_demux.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace {

class TcpTransport final : public RtspTransport {
public:
    TcpTransport(int fd, std::timed_mutex& write_lock)
        : fd_(fd)
        , write_lock_(write_lock)
    {
    }
    ~TcpTransport() override { close(); }

    int control_fd() const override { return fd_; }

    int receive(RtspRxDemux& demux) override
    {
        // A descriptor of 0 or below counts as closed; close() leaves 0 here.
        if (fd_ <= 0) {
            return -1;
        }
        const int room = demux.read_room();
        ssize_t n;
        do {
            n = recv(fd_, demux.read_ptr(), static_cast<size_t>(room), 0);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            log_print(LL_WARN, "%s, ret = %d, err = %s\r\n", "rtsp_over_tcp_rx", static_cast<int>(n),
                n == 0 ? "connection closed" : sys_os_get_err_str());
            return -1;
        }
        return demux.commit(static_cast<int>(n));
    }

    int send(const char* data, int len, int timeout_ms) override
    {
        if (fd_ <= 0) {
            return -1;
        }
        return rtsp_write_under_lock(write_lock_, timeout_ms,
            [&](int time_left_ms) { return rtsp_send_all(fd_, data, len, time_left_ms); });
    }

    int send_locked(const iovec* iov, int iovcnt, int timeout_ms) override
    {
        if (fd_ <= 0) {
            return -1;
        }
        int done = 0;
        for (int i = 0; i < iovcnt; ++i) {
            const int len = static_cast<int>(iov[i].iov_len);
            const int n = rtsp_send_all(fd_, static_cast<const char*>(iov[i].iov_base), len, timeout_ms);
            done += n;
            // A later piece must not follow a gap in the stream. With pieces of 4 and 1000 bytes
            // and only 600 of the second written, the result is 604, which the caller sees is
            // short of 1004.
            if (n != len) {
                break;
            }
        }
        return done;
    }

    void shutdown() override
    {
        if (fd_ > 0) {
            ::shutdown(fd_, SHUT_RDWR);
        }
    }

    void close() override
    {
        if (fd_ > 0) {
            ::close(fd_);
        }
        // The destructor calls close() again, and by then the old number may belong to another
        // descriptor.
        fd_ = 0;
    }

    bool encrypted() const override { return false; }

private:
    int fd_;
    std::timed_mutex& write_lock_;
};

} // namespace

std::unique_ptr<RtspTransport> rtsp_make_tcp_transport(int fd, std::timed_mutex& write_lock)
{
    return std::make_unique<TcpTransport>(fd, write_lock);
}

int rtsp_send_all(int fd, const char* data, int len, int timeout_ms)
{
    // Waiting for the lock can use up the whole time; the deadline is then now, and one write is
    // still tried.
    const uint64_t deadline = sys_os_get_mono_ms() + static_cast<uint64_t>(timeout_ms > 0 ? timeout_ms : 0);
    int done = 0;
    while (done < len) {
        // Without MSG_NOSIGNAL a write to a broken connection could raise SIGPIPE; MSG_DONTWAIT
        // keeps a blocking socket from holding the call past the deadline.
        const ssize_t n = ::send(fd, data + done, static_cast<size_t>(len - done), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const uint64_t now = sys_os_get_mono_ms();
            if (now >= deadline) {
                break;
            }
            pollfd p { fd, POLLOUT, 0 };
            // The result is not needed: writable, timed out or interrupted, the next send()
            // decides.
            poll(&p, 1, static_cast<int>(deadline - now));
            continue;
        }
        break;
    }
    return done;
}
