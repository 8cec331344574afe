#pragma once
// Shared by the RTP fuzz targets: an interleaved stream to send on (a socket
// pair with large buffers) and a check that aborts so the fuzzer reports it.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace rtpfuzz {

inline void check(bool ok)
{
    if (!ok) {
        std::abort();
    }
}

struct Stream {
    int fds[2] { -1, -1 };
    Stream()
    {
        check(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
        const int size = 4 * 1024 * 1024;
        setsockopt(fds[0], SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size));
        setsockopt(fds[1], SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
    }
    std::vector<uint8_t> drain() const
    {
        std::vector<uint8_t> out;
        uint8_t buf[65536];
        while (true) {
            const ssize_t n = recv(fds[1], buf, sizeof(buf), MSG_DONTWAIT);
            if (n <= 0) {
                return out;
            }
            out.insert(out.end(), buf, buf + n);
        }
    }
};

} // namespace rtpfuzz
