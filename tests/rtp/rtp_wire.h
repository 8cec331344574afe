#pragma once
// Loopback peers that capture what the RTP output puts on the wire, and
// small parsers for what they captured. Header-only, shared by the rtp tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "rtp/rtp_agent.h"

namespace rtpwire {

using Bytes = std::vector<uint8_t>;

inline uint16_t be16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t be32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

struct RtpPacket {
    bool marker = false;
    uint8_t pt = 0;
    uint16_t seq = 0;
    uint32_t ts = 0;
    uint32_t ssrc = 0;
    Bytes payload;
};

inline RtpPacket parse_rtp(const Bytes& b)
{
    if (b.size() < 12 || b[0] != 0x80) {
        throw std::runtime_error("not an RTP packet");
    }
    RtpPacket p;
    p.marker = (b[1] & 0x80) != 0;
    p.pt = b[1] & 0x7F;
    p.seq = be16(&b[2]);
    p.ts = be32(&b[4]);
    p.ssrc = be32(&b[8]);
    p.payload.assign(b.begin() + 12, b.end());
    return p;
}

struct Interleaved {
    uint8_t channel;
    Bytes packet;
};

// Splits a captured interleaved stream; throws on broken framing.
inline std::vector<Interleaved> split_interleaved(const Bytes& s)
{
    std::vector<Interleaved> out;
    size_t pos = 0;
    while (pos < s.size()) {
        if (s.size() - pos < 4 || s[pos] != 0x24) {
            throw std::runtime_error("broken interleave framing at " + std::to_string(pos));
        }
        const size_t len = be16(&s[pos + 2]);
        if (s.size() - pos - 4 < len) {
            throw std::runtime_error("truncated interleaved packet");
        }
        out.push_back({ s[pos + 1], Bytes(s.begin() + long(pos) + 4, s.begin() + long(pos + 4 + len)) });
        pos += 4 + len;
    }
    return out;
}

inline void set_big_rcvbuf(int fd)
{
    const int size = 8 * 1024 * 1024;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
}

// A UDP socket bound on a loopback address that collects every datagram
// on a thread of its own until destroyed.
class UdpSink {
public:
    explicit UdpSink(int family = AF_INET)
    {
        fd_ = socket(family, SOCK_DGRAM, 0);
        if (fd_ < 0) {
            throw std::runtime_error("socket");
        }
        set_big_rcvbuf(fd_);
        sockaddr_storage ss {};
        socklen_t len;
        if (family == AF_INET6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof(*a);
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof(*a);
        }
        if (bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
            throw std::runtime_error("bind");
        }
        getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
        port_ = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
        reader_ = std::thread([this] { run(); });
    }
    ~UdpSink()
    {
        stop_ = true;
        reader_.join();
        close(fd_);
    }
    uint16_t port() const { return port_; }

    // Waits (bounded) until `count` datagrams arrived, then a short quiet
    // spell, and returns everything received so far.
    std::vector<Bytes> take(size_t count, std::chrono::milliseconds limit = std::chrono::milliseconds(3000))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard<std::mutex> l(mu_);
                if (got_.size() >= count) {
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        std::lock_guard<std::mutex> l(mu_);
        std::vector<Bytes> out;
        out.swap(got_);
        return out;
    }

private:
    void run()
    {
        std::vector<uint8_t> buf(70000);
        while (!stop_) {
            pollfd p { fd_, POLLIN, 0 };
            if (poll(&p, 1, 10) <= 0) {
                continue;
            }
            const ssize_t n = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n >= 0) {
                std::lock_guard<std::mutex> l(mu_);
                got_.emplace_back(buf.begin(), buf.begin() + n);
            }
        }
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_ { false };
    std::mutex mu_;
    std::vector<Bytes> got_;
    std::thread reader_;
};

// A connected loopback TCP pair: the agent writes on `writer()`, a thread
// collects everything that arrives on the other end.
class TcpSink {
public:
    TcpSink()
    {
        const int lfd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(lfd, 1) != 0) {
            throw std::runtime_error("listen");
        }
        getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
        writer_ = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(writer_, reinterpret_cast<sockaddr*>(&a), len) != 0) {
            throw std::runtime_error("connect");
        }
        reader_fd_ = accept(lfd, nullptr, nullptr);
        close(lfd);
        if (reader_fd_ < 0) {
            throw std::runtime_error("accept");
        }
        reader_ = std::thread([this] { run(); });
    }
    ~TcpSink()
    {
        stop_ = true;
        reader_.join();
        close(reader_fd_);
        if (writer_ >= 0) {
            close(writer_);
        }
    }
    int writer() const { return writer_; }

    // Waits (bounded) until at least `count` bytes arrived and a short quiet
    // spell passed; returns everything received so far.
    Bytes take(size_t count = 0, std::chrono::milliseconds limit = std::chrono::milliseconds(3000))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard<std::mutex> l(mu_);
                if (got_.size() >= count) {
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        std::lock_guard<std::mutex> l(mu_);
        Bytes out;
        out.swap(got_);
        return out;
    }

private:
    void run()
    {
        std::vector<uint8_t> buf(65536);
        while (!stop_) {
            pollfd p { reader_fd_, POLLIN, 0 };
            if (poll(&p, 1, 10) <= 0) {
                continue;
            }
            const ssize_t n = recv(reader_fd_, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n > 0) {
                std::lock_guard<std::mutex> l(mu_);
                got_.insert(got_.end(), buf.begin(), buf.begin() + n);
            } else if (n == 0) {
                return;
            }
        }
    }

    int writer_ = -1;
    int reader_fd_ = -1;
    std::atomic<bool> stop_ { false };
    std::mutex mu_;
    Bytes got_;
    std::thread reader_;
};

// A frame with the 32 bytes of headroom the send threads keep in front of
// it; the headroom is filled with a pattern so that stray writes show.
class Frame {
public:
    explicit Frame(const Bytes& content)
        : buf_(kRtpFrameHeadroom + content.size() + 16, 0xEE)
    {
        std::copy(content.begin(), content.end(), buf_.begin() + kRtpFrameHeadroom);
        size_ = static_cast<int>(content.size());
    }
    uint8_t* data() { return buf_.data() + kRtpFrameHeadroom; }
    int size() const { return size_; }

private:
    Bytes buf_;
    int size_;
};

// Random bytes without any 00 byte, so no start code can appear inside.
inline Bytes random_body(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) {
        x = static_cast<uint8_t>(rng() % 255 + 1);
    }
    return b;
}

inline void append(Bytes& to, const Bytes& more)
{
    to.insert(to.end(), more.begin(), more.end());
}

// An agent that is running, with the given medium set up for one transport.
inline std::unique_ptr<RtpAgent> make_agent()
{
    auto a = std::make_unique<RtpAgent>();
    a->running = true;
    for (int i = 0; i < RTP_MEDIA_COUNT; ++i) {
        a->media[i].pt = static_cast<uint8_t>(96 + i);
        a->media[i].ssrc = 0x11223340u + uint32_t(i);
        a->media[i].seq = 1000u * uint32_t(i + 1);
        a->media[i].channel = static_cast<uint16_t>(2 * i);
    }
    return a;
}

} // namespace rtpwire
