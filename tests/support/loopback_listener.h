#pragma once
// A listening TCP socket on 127.0.0.1 at a port the kernel picks, closed
// with the object: what the scripted loopback servers of the tests accept
// their connections on.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vxtest {

class LoopbackListener {
public:
    LoopbackListener()
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(fd_, 8);
    }
    ~LoopbackListener() { ::close(fd_); }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    bool bound() const { return bound_; }
    int fd() const { return fd_; }
    int port() const { return port_; }

private:
    int fd_;
    bool bound_ = false;
    int port_ = 0;
};

} // namespace vxtest
