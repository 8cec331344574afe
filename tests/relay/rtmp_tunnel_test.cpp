// RTMP tunnelled over HTTP (rtmpt://) against scripted HTTP servers that do
// not play along: our session speaks through the tunnel, and whatever the
// server answers (random bytes, nothing, no HTTP at all) the attempt fails
// cleanly, is reported, and a stop ends a stalled one at once. The refused
// variants never connect at all.

#include "base/net_buf.h"
#include "http/http_msg.h"
#include "relay/client_rtmp.h"
#include "support/listener_recorder.h"
#include "support/log_capture.h"
#include "support/loopback_listener.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// The tunnel parses HTTP answers with message records of the process-wide
// pools, which the daemon makes at its start.
class Pools : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_TRUE(sys_buf_init(16, 16 * 512) && http_msg_buf_init(8)); }
};
[[maybe_unused]] ::testing::Environment* const kPools = ::testing::AddGlobalTestEnvironment(new Pools);

using Events = vxtest::ListenerRecorder;

struct Request {
    std::string head;
    std::string body;
};

// Reads one HTTP request from `fd` (bounded in size and time); false when
// none came whole.
bool read_request(int fd, Request& r)
{
    std::string in;
    char buf[4096];
    size_t end = std::string::npos;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0 || in.size() > 65536) {
            return false;
        }
        in.append(buf, static_cast<size_t>(n));
    }
    r.head = in.substr(0, end + 4);
    r.body = in.substr(end + 4);
    size_t length = 0;
    const size_t at = r.head.find("Content-Length: ");
    if (at != std::string::npos) {
        length = std::stoul(r.head.substr(at + 16));
    }
    while (r.body.size() < length && length < (1U << 20)) {
        const ssize_t n = recv(fd, buf, std::min(sizeof buf, length - r.body.size()), 0);
        if (n <= 0) {
            return false;
        }
        r.body.append(buf, static_cast<size_t>(n));
    }
    return r.body.size() == length;
}

void send_all(int fd, const std::string& bytes)
{
    size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        at += static_cast<size_t>(n);
    }
}

std::string response(const std::string& body, size_t length)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: application/x-fcs\r\nContent-Length: " + std::to_string(length)
        + "\r\n\r\n" + body;
}

// A loopback port whose first connection runs `script` on a thread; the
// script sees `stop` set when the test ends.
class ScriptedHttpServer {
public:
    explicit ScriptedHttpServer(std::function<void(int fd, const std::atomic<bool>& stop)> script)
    {
        thread_ = std::thread([this, script = std::move(script)] {
            pollfd p { listener_.fd(), POLLIN, 0 };
            if (poll(&p, 1, 10000) <= 0) {
                return;
            }
            const int c = ::accept(listener_.fd(), nullptr, nullptr);
            if (c < 0) {
                return;
            }
            const timeval tv { 5, 0 };
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            script(c, stop_);
            ::close(c);
        });
    }
    ~ScriptedHttpServer()
    {
        stop_ = true;
        thread_.join();
    }
    int port() const { return listener_.port(); }

private:
    vxtest::LoopbackListener listener_;
    std::atomic<bool> stop_ { false };
    std::thread thread_;
};

// Answers the tunnel's open request with a session id; false when the
// request was not one, with the headers a tunnelling client sends and one
// zero byte.
bool answer_open(int fd)
{
    Request r;
    if (!read_request(fd, r) || r.head.rfind("POST /open/1 HTTP/1.1\r\n", 0) != 0 || r.body != std::string(1, '\0')) {
        return false;
    }
    for (const char* line : { "\r\nHost: 127.0.0.1:", "\r\nContent-Type: application/x-fcs\r\n",
             "\r\nUser-Agent: Shockwave Flash\r\n", "\r\nContent-Length: 1\r\n",
             "\r\nConnection: Keep-Alive\r\n", "\r\nCache-Control: no-cache\r\n" }) {
        if (r.head.find(line) == std::string::npos) {
            return false;
        }
    }
    send_all(fd, response("vx42\n", 5));
    return true;
}

// The session's first bytes (C0 and C1) go out in a send request of the
// tunnel; the server answers them with megabytes of random bytes.
TEST(RtmpTunnelTest, OurSessionSpeaksThroughTheTunnelAndRandomBytesEndItCleanly)
{
    std::atomic<bool> opened { false };
    std::atomic<bool> handshake_sent { false };
    ScriptedHttpServer server([&](int fd, const std::atomic<bool>&) {
        opened = answer_open(fd);
        Request r;
        if (!opened || !read_request(fd, r)) {
            return;
        }
        handshake_sent = r.head.rfind("POST /send/vx42/", 0) == 0 && r.body.size() == 1537 && r.body[0] == '\x03';
        // The first byte of each answer is the polling interval; then
        // random bytes that are no RTMP (the version byte is not 3).
        constexpr size_t kJunk = 4 << 20;
        std::string junk(kJunk, '\0');
        std::mt19937 random(24);
        std::generate(junk.begin(), junk.end(), [&] { return static_cast<char>(random()); });
        junk[0] = '\x01';
        junk[1] = '\x55';
        send_all(fd, response(junk, junk.size()));
    });
    vxtest::LogCapture log;
    Events events;
    auto client = make_rtmp_client(events, {});
    const std::string url = "rtmpt://127.0.0.1:" + std::to_string(server.port()) + "/live/cam";
    ASSERT_TRUE(client->start(url.c_str(), "", ""));
    EXPECT_TRUE(vxtest::wait_until([&] { return events.has(RELAY_EVT_RTMP_CONNECT_FAILED); }, 10s));
    client.reset();
    EXPECT_TRUE(opened);
    EXPECT_TRUE(handshake_sent);
    EXPECT_TRUE(log.has("the server's RTMP version is not 3")) << log.text();
    EXPECT_TRUE(log.has("RTMP_Connect failed. url=" + url)) << log.text();
}

// The tunnel opens, then the server never answers the session's first
// request: freeing the client ends the wait at once.
TEST(RtmpTunnelTest, FreeingTheClientEndsATunnelThatNeverAnswersAtOnce)
{
    std::atomic<bool> waiting { false };
    ScriptedHttpServer server([&](int fd, const std::atomic<bool>& stop) {
        Request r;
        if (!answer_open(fd) || !read_request(fd, r)) {
            return;
        }
        waiting = true;
        for (int i = 0; i < 200 && !stop; ++i) {
            std::this_thread::sleep_for(50ms);
        }
    });
    Events events;
    auto client = make_rtmp_client(events, {});
    const std::string url = "rtmpt://127.0.0.1:" + std::to_string(server.port()) + "/live/cam";
    ASSERT_TRUE(client->start(url.c_str(), "", ""));
    ASSERT_TRUE(vxtest::wait_until([&] { return waiting.load(); }, 5s));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(events.has(RELAY_EVT_RTMP_CONNECT_FAILED)) << "the handshake is under way";

    const auto begin = std::chrono::steady_clock::now();
    client.reset();
    events.close();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
    EXPECT_TRUE(events.has(RELAY_EVT_RTMP_CONNECT_FAILED));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(events.late());
}

// A server that answers the tunnel's open request with no HTTP at all.
TEST(RtmpTunnelTest, AServerThatSpeaksNoHttpFailsTheConnection)
{
    ScriptedHttpServer server([](int fd, const std::atomic<bool>&) {
        Request r;
        if (read_request(fd, r)) {
            send_all(fd, std::string(64 * 1024, '\x07'));
        }
    });
    vxtest::LogCapture log;
    Events events;
    auto client = make_rtmp_client(events, {});
    const std::string url = "rtmpt://127.0.0.1:" + std::to_string(server.port()) + "/live/cam";
    ASSERT_TRUE(client->start(url.c_str(), "", ""));
    EXPECT_TRUE(vxtest::wait_until([&] { return events.has(RELAY_EVT_RTMP_CONNECT_FAILED); }, 10s));
    client.reset();
    EXPECT_TRUE(log.has("RTMP_Connect failed. url=" + url)) << log.text();
}

// Variants and options our session does not speak: one line says why, the
// attempt is reported failed, and no connection is even tried.
TEST(RtmpTunnelTest, RefusedVariantsSayWhyOnceAndNeverConnect)
{
    const char* const urls[] = {
        "rtmpe://127.0.0.1:PORT/live/cam",
        "rtmpte://127.0.0.1:PORT/live/cam",
        "rtmpfp://127.0.0.1:PORT/live/cam",
        "rtmp://127.0.0.1:PORT/live/cam conn=S:secret",
        "rtmpt://127.0.0.1:PORT/live/cam socks=127.0.0.1:PORT",
    };
    for (const char* pattern : urls) {
        SCOPED_TRACE(pattern);
        const vxtest::LoopbackListener listener;
        ASSERT_TRUE(listener.bound());
        std::string url = pattern;
        for (size_t at = url.find("PORT"); at != std::string::npos; at = url.find("PORT")) {
            url.replace(at, 4, std::to_string(listener.port()));
        }

        vxtest::LogCapture log;
        Events events;
        auto client = make_rtmp_client(events, {});
        ASSERT_TRUE(client->start(url.c_str(), "", ""));
        EXPECT_TRUE(vxtest::wait_until([&] { return events.has(RELAY_EVT_RTMP_CONNECT_FAILED); }, 3s));
        client.reset();
        pollfd p { listener.fd(), POLLIN, 0 };
        EXPECT_EQ(poll(&p, 1, 200), 0) << "a connection was made";

        const std::string text = log.text();
        const std::string line = "rtmp_connect, ";
        size_t lines = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
            ++lines;
        }
        EXPECT_EQ(lines, 1U) << text;
        EXPECT_NE(text.find("not supported"), std::string::npos) << text;
        EXPECT_NE(text.find("url=" + url), std::string::npos) << text;
    }
}

} // namespace
