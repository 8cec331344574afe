// The service manager's notification protocol, spoken directly: a Unix
// datagram to the path (or, with a leading '@', the abstract name) given in
// $NOTIFY_SOCKET.

#include "app/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

bool service_notify(const char* state)
{
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (!path || (path[0] != '/' && path[0] != '@')) {
        return false;
    }
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    const size_t len = std::strlen(path);
    if (len < 2 || len >= sizeof(addr.sun_path)) {
        return false;
    }
    std::memcpy(addr.sun_path, path, len);
    if (addr.sun_path[0] == '@') {
        addr.sun_path[0] = '\0'; // abstract: the length counts, no terminator
    }
    const auto addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len + (path[0] == '/' ? 1 : 0));

    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    ssize_t n = 0;
    do {
        n = ::sendto(fd, state, std::strlen(state), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), addr_len);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    return n >= 0;
}

void service_notify_ready() { service_notify("READY=1\nSTATUS=running"); }

void service_notify_reloading()
{
    // The manager wants the moment of the request to tell it from an older
    // one (reloads by signal): CLOCK_MONOTONIC in microseconds.
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    char text[96];
    std::snprintf(text, sizeof(text), "RELOADING=1\nMONOTONIC_USEC=%llu",
        static_cast<unsigned long long>(ts.tv_sec) * 1000000ULL + static_cast<unsigned long long>(ts.tv_nsec) / 1000U);
    service_notify(text);
}

void service_notify_stopping() { service_notify("STOPPING=1"); }
