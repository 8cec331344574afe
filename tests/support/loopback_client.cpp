/*
 * Wraps a blocking TCP socket whose connection attempt is made in the constructor. Reads are
 * preceded by a poll, so a silent server cannot hold a test beyond its time limit.
 */
#include "support/loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vxtest {

LoopbackClient::LoopbackClient(int port)
    : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
{
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
}

LoopbackClient::~LoopbackClient()
{
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool LoopbackClient::alive() const
{
    pollfd p { fd_, POLLIN, 0 };
    // Nothing pending means the peer has neither sent data nor closed.
    if (poll(&p, 1, 0) <= 0) {
        return true;
    }
    char c = 0;
    // The peek leaves the byte queued for read_all(); 0 from recv is the peer's orderly close.
    return recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

void LoopbackClient::send_text(const std::string& text) { (void)::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }

std::string LoopbackClient::read_all(std::chrono::milliseconds timeout)
{
    std::string out;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p { fd_, POLLIN, 0 };
        // Slices of 50 ms let the loop recheck its deadline.
        if (poll(&p, 1, 50) <= 0) {
            continue;
        }
        char buf[8192];
        const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
        if (n <= 0) {
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

} // namespace vxtest
