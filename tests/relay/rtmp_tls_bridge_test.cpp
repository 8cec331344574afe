// The TLS bridge between a plain local socket and a verified TLS session,
// against a small TLS server in the test on loopback: bytes both ways,
// either side closing, and a cut while the bridge is stuck.

#include "http/tls_client.h"
#include "relay/rtmp_tls_bridge.h"
#include "support/test_util.h"
#include "support/tunnel_peers.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// The fixed test PKI, made once.
const vxtest::TempDir& pki()
{
    static const vxtest::TempDir dir;
    static const bool made = vxtest::make_test_pki(dir.path());
    EXPECT_TRUE(made);
    return dir;
}

// One TLS connection on loopback: the server side runs `body` on its own
// thread after the handshake; the client side is verified against the test
// CA and ends up bridged to `plain`.
class Link {
public:
    Link(int max_version, std::function<void(SSL*)> body)
    {
        std::signal(SIGPIPE, SIG_IGN);
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        listen(listener, 1);
        const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        server_fd_ = accept(listener, nullptr, nullptr);
        close(listener);

        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(ctx_, pki().file("good.pem").c_str());
        SSL_CTX_use_PrivateKey_file(ctx_, pki().file("good.key").c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_set_max_proto_version(ctx_, max_version);
        server_ = std::thread([this, body = std::move(body)] {
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, server_fd_);
            if (SSL_accept(ssl) == 1) {
                version_ = SSL_version(ssl);
                body(ssl);
            }
            SSL_free(ssl);
            shutdown(server_fd_, SHUT_RDWR);
            server_done_ = true;
        });

        setenv("SSL_CERT_FILE", pki().file("ca.pem").c_str(), 1);
        SSL* ssl = tls_client_handshake(client, "127.0.0.1", 3000, "test");
        unsetenv("SSL_CERT_FILE");
        EXPECT_NE(ssl, nullptr);
        if (ssl != nullptr) {
            bridge_ = RtmpTlsBridge::start(ssl, client, plain_);
        } else {
            close(client);
        }
    }
    ~Link()
    {
        bridge_.reset();
        if (plain_ >= 0) {
            close(plain_);
        }
        shutdown(server_fd_, SHUT_RDWR);
        server_.join();
        close(server_fd_);
        SSL_CTX_free(ctx_);
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    int plain() const { return plain_; }
    int version() const { return version_; }
    bool server_done() const { return server_done_; }
    void end_bridge() { bridge_.reset(); }

private:
    SSL_CTX* ctx_ = nullptr;
    int server_fd_ = -1;
    int plain_ = -1;
    std::atomic<int> version_ { 0 };
    std::atomic<bool> server_done_ { false };
    std::thread server_;
    std::unique_ptr<RtmpTlsBridge> bridge_;
};

// What `fd` gives until its end, or until `limit` bytes or `wait` are over.
std::vector<uint8_t> read_to_end(int fd, size_t limit, std::chrono::milliseconds wait, bool* ended = nullptr)
{
    std::vector<uint8_t> got;
    std::vector<uint8_t> buf(65536);
    const auto until = std::chrono::steady_clock::now() + wait;
    while (got.size() < limit && std::chrono::steady_clock::now() < until) {
        pollfd p { fd, POLLIN, 0 };
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        const ssize_t n = recv(fd, buf.data(), std::min(buf.size(), limit - got.size()), 0);
        if (n <= 0) {
            if (ended != nullptr) {
                *ended = true;
            }
            break;
        }
        got.insert(got.end(), buf.begin(), buf.begin() + n);
    }
    return got;
}

struct Version {
    const char* name;
    int max;
};

constexpr Version kVersions[] = { { "TLS 1.2", TLS1_2_VERSION }, { "TLS 1.3", TLS1_3_VERSION } };

// Far more than one buffer or TLS record, both ways at once: the server
// echoes, and the session's end gets back exactly what it sent. Closing that end
// then ends the TLS session properly.
TEST(RtmpTlsBridgeTest, CarriesBytesBothWaysAndEndsTheSessionWhenTheSessionCloses)
{
    for (const Version& v : kVersions) {
        SCOPED_TRACE(v.name);
        std::atomic<bool> close_notify { false };
        Link link(v.max, [&](SSL* ssl) {
            std::vector<uint8_t> buf(5000);
            for (int n; (n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()))) > 0;) {
                if (SSL_write(ssl, buf.data(), n) != n) {
                    return;
                }
            }
            close_notify = (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) != 0;
        });
        ASSERT_GE(link.plain(), 0);
        // The server's handshake ends after the client's.
        EXPECT_TRUE(vxtest::wait_until([&] { return link.version() == v.max; }, 3s)) << link.version();

        std::vector<uint8_t> sent(3 << 20);
        std::mt19937 random(7);
        for (uint8_t& b : sent) {
            b = static_cast<uint8_t>(random());
        }
        std::thread writer([&] {
            size_t off = 0;
            const auto until = std::chrono::steady_clock::now() + 20s;
            while (off < sent.size() && std::chrono::steady_clock::now() < until) {
                const ssize_t n = send(link.plain(), sent.data() + off, std::min<size_t>(sent.size() - off, 100000), 0);
                if (n <= 0) {
                    break;
                }
                off += static_cast<size_t>(n);
            }
        });
        const std::vector<uint8_t> got = read_to_end(link.plain(), sent.size(), 20s);
        writer.join();
        EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " bytes";

        shutdown(link.plain(), SHUT_RDWR);
        EXPECT_TRUE(vxtest::wait_until([&] { return link.server_done(); }, 3s));
        EXPECT_TRUE(close_notify);
    }
}

// The server says its last and goes: the session's end reads it, then the end.
TEST(RtmpTlsBridgeTest, TheServerClosingEndsTheStreamForTheSession)
{
    for (const Version& v : kVersions) {
        SCOPED_TRACE(v.name);
        Link link(v.max, [](SSL* ssl) {
            SSL_write(ssl, "bye", 3);
            SSL_shutdown(ssl);
        });
        ASSERT_GE(link.plain(), 0);
        bool ended = false;
        const std::vector<uint8_t> got = read_to_end(link.plain(), 1000, 3s, &ended);
        EXPECT_EQ(std::string(got.begin(), got.end()), "bye");
        EXPECT_TRUE(ended);
    }
}

// Nobody reads the session's end while the server sends and sends: the bridge
// is stuck writing. Ending it returns at once; the session's end then comes to
// its end, and the server sees the connection go.
TEST(RtmpTlsBridgeTest, EndingTheBridgeWhileItIsStuckReturnsAtOnce)
{
    Link link(TLS1_3_VERSION, [](SSL* ssl) {
        const std::vector<uint8_t> chunk(16384, 0x55);
        for (int i = 0; i < 4096 && SSL_write(ssl, chunk.data(), static_cast<int>(chunk.size())) > 0; ++i) {
        }
    });
    ASSERT_GE(link.plain(), 0);
    std::this_thread::sleep_for(300ms);
    const auto begin = std::chrono::steady_clock::now();
    link.end_bridge();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    bool ended = false;
    read_to_end(link.plain(), 64u << 20, 3s, &ended);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(vxtest::wait_until([&] { return link.server_done(); }, 3s));
}

} // namespace
