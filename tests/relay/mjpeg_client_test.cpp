// The Motion-JPEG client and the client of http(s) sources against a
// scripted loopback server: events, credentials, time-outs and stopping.

#include "base/net_buf.h"
#include "http/http_msg.h"
#include "relay/client_mjpeg.h"
#include "relay/media_proxy.h"
#include "support/listener_recorder.h"
#include "support/loopback_listener.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// The buffer pools the daemon makes at start.
class Pools : public ::testing::Environment {
    // GoogleTest runs this before the first test and owns the object handed to it. The clients
    // draw their buffers from these pools, so without them no test here can work.
    void SetUp() override { ASSERT_TRUE(sys_buf_init(16) && http_msg_buf_init(8)); }
};
::testing::Environment* const kPools = ::testing::AddGlobalTestEnvironment(new Pools);

// Accepts connections on a loopback port and answers each with `script`
// (given the socket and the request head it read).
class ScriptedServer {
public:
    using Script = std::function<void(int fd, int index, const std::string& request)>;

    explicit ScriptedServer(Script script)
        : script_(std::move(script))
    {
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedServer()
    {
        ::shutdown(listener_.fd(), SHUT_RDWR);
        thread_.join();
    }
    std::string url(const std::string& userinfo = "") const
    {
        return "http://" + userinfo + "127.0.0.1:" + std::to_string(listener_.port()) + "/cam";
    }
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> g(mu_);
        return requests_;
    }

private:
    void run()
    {
        for (int index = 0; index < 16; ++index) {
            const int c = ::accept(listener_.fd(), nullptr, nullptr);
            if (c < 0) {
                return;
            }
            std::string head;
            char ch = 0;
            while (head.find("\r\n\r\n") == std::string::npos && head.size() < 4096 && ::recv(c, &ch, 1, 0) == 1) {
                head += ch;
            }
            {
                std::lock_guard<std::mutex> g(mu_);
                requests_.push_back(head);
            }
            script_(c, index, head);
            ::close(c);
        }
    }

    Script script_;
    vxtest::LoopbackListener listener_;
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> requests_;
};

// MSG_NOSIGNAL because the client may already have closed, and the resulting SIGPIPE would end the
// whole test program.
void send_text(int fd, const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

const std::string kChallenge = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"cam\"\r\n"
                               "Content-Length: 0\r\n\r\n";
// The boundary itself begins with two dashes. With the two that introduce a delimiter, parts start
// with "----pic".
const std::string kStreamHead = "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=--pic\r\n\r\n";

// One part holding a picture of exactly size bytes, at least 2 because the JPEG start marker is
// written over the filler. The filler cannot be mistaken for a delimiter.
std::string part(size_t size)
{
    std::string jpeg(size, 'j');
    jpeg[0] = '\xFF';
    jpeg[1] = '\xD8';
    return "----pic\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + jpeg
        + "\r\n";
}

// Holds the connection until the client goes.
void hold(int fd)
{
    // recv returns 0 once the client closes and a negative value on error, and either one ends the
    // wait.
    char b[256];
    while (::recv(fd, b, sizeof b, 0) > 0) {
    }
}

using Recorder = vxtest::ListenerRecorder;

struct AnswerCase {
    const char* name;
    const char* userinfo;
    std::function<void(int fd, int index)> answer;
    std::vector<int> events;      // all the client reports, in order
    std::vector<size_t> pictures; // sizes delivered
    size_t requests;
    bool retried_with_credentials;
};

TEST(MjpegClient, AnswersAndTheEventsTheyGive)
{
    // Code 20 closes each list, and 23 shows up just where a multipart head was sent. The
    // 100000-byte picture is there to span many reads. Refused credentials give two requests and
    // no third, so the client doesn't go on trying.
    const AnswerCase cases[] = {
        { "stream", "", [](int fd, int) { send_text(fd, kStreamHead + part(100) + part(100000) + "----pic--\r\n"); },
            { 21, 23, 20 }, { 100, 100000 }, 1, false },
        { "challenge, then the stream", "u:p@",
            [](int fd, int index) { send_text(fd, index == 0 ? kChallenge : kStreamHead + part(5000) + "----pic--\r\n"); },
            { 21, 23, 20 }, { 5000 }, 2, true },
        { "credentials refused", "u:wrong@", [](int fd, int) { send_text(fd, kChallenge); }, { 21, 26, 20 }, {}, 2,
            true },
        { "a single picture, not a stream", "",
            [](int fd, int) { send_text(fd, "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: 3\r\n\r\nabc"); },
            { 21, 20 }, {}, 1, false },
    };
    for (const AnswerCase& c : cases) {
        ScriptedServer server([&](int fd, int index, const std::string&) { c.answer(fd, index); });
        Recorder rec;
        CHttpMjpeg client(rec);
        // User and password are passed empty, so the credentials can come just from the URL.
        ASSERT_TRUE(client.start(server.url(c.userinfo).c_str(), "", "")) << c.name;
        EXPECT_TRUE(rec.wait_event(20, 5s)) << c.name;
        EXPECT_EQ(rec.events(), c.events) << c.name;
        EXPECT_EQ(rec.pictures(), c.pictures) << c.name;
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), c.requests) << c.name;
        EXPECT_EQ(requests.back().find("Authorization: Basic") != std::string::npos, c.retried_with_credentials)
            << c.name;
    }
}

// A bare JPEG picture of `size` bytes: start-of-image, a scan, end-of-image.
std::string bare_jpeg(size_t size)
{
    std::string j = std::string("\xFF\xD8\xFF\xDA\x00\x02", 6) + std::string(size - 8, 'j') + "\xFF\xD9";
    return j;
}

// A camera that labels its stream application/octet-stream, text/plain or
// nothing is played when the body's first bytes show Motion JPEG (a
// multipart delimiter, or a JPEG start-of-image); anything else is refused
// as before. The client asked directly and through the probe of an http
// source, which plays it on the probe's connection.
TEST(MjpegClient, UnlabelledStreamsAreKnownByTheirFirstBytes)
{
    const std::string multipart = part(100) + part(3000) + "----pic--\r\n";
    const std::string bare = bare_jpeg(100) + "\r\n" + bare_jpeg(3000) + bare_jpeg(50);
    const std::string text = "hello, this is no picture\r\n";
    const struct {
        const char* type; // the Content-Type line, or ""
        const std::string* body;
        std::vector<size_t> pictures; // empty: refused
    } cases[] = {
        { "Content-Type: application/octet-stream\r\n", &multipart, { 100, 3000 } },
        { "Content-Type: text/plain\r\n", &multipart, { 100, 3000 } },
        { "", &multipart, { 100, 3000 } },
        { "Content-Type: application/octet-stream\r\n", &bare, { 100, 3000, 50 } },
        { "Content-Type: text/plain; charset=utf-8\r\n", &bare, { 100, 3000, 50 } },
        { "", &bare, { 100, 3000, 50 } },
        { "Content-Type: text/html\r\n", &multipart, {} },
        { "Content-Type: application/octet-stream\r\n", &text, {} },
    };
    for (const auto& c : cases) {
        for (const bool probed : { false, true }) {
            const std::string name = std::string(c.type) + (c.body == &bare ? " bare" : " multipart")
                + (probed ? " probed" : "");
            ScriptedServer server([&](int fd, int, const std::string&) {
                // The body's start may come with the head or after it.
                send_text(fd, std::string("HTTP/1.1 200 OK\r\n") + c.type + "Cache-Control: no-cache\r\n\r\n");
                std::this_thread::sleep_for(probed ? 0ms : 50ms);
                send_text(fd, *c.body);
                hold(fd);
            });
            Recorder rec;
            std::unique_ptr<ProtocolClient> client;
            if (probed) {
                client = make_http_source_client(rec, {});
            } else {
                client = std::make_unique<CHttpMjpeg>(rec);
            }
            ASSERT_TRUE(client->start(server.url().c_str(), "", "")) << name;
            if (c.pictures.empty()) {
                EXPECT_TRUE(rec.wait_event(20, 5s)) << name;
                EXPECT_TRUE(rec.pictures().empty()) << name;
            } else {
                // The last picture of a multipart stream goes at its closing
                // delimiter, that of bare pictures at their end-of-image.
                EXPECT_TRUE(vxtest::wait_until([&] { return rec.pictures().size() >= c.pictures.size(); }, 5s))
                    << name;
                EXPECT_EQ(rec.pictures(), c.pictures) << name;
                if (probed) {
                    EXPECT_EQ(server.requests().size(), 1u) << name;
                }
            }
            client.reset();
        }
    }
}

TEST(MjpegClient, SilenceIsReportedOnceAndTheNextDataToo)
{
    ScriptedServer server([](int fd, int, const std::string&) {
        send_text(fd, kStreamHead + part(10));
        std::this_thread::sleep_for(2500ms);
        send_text(fd, part(20));
        hold(fd);
    });
    Recorder rec;
    CHttpMjpeg client(rec);
    // The server is silent for 2.5 s against a limit of 1 s. The limit passes twice, but 27 is
    // expected once, followed by a single 25 when data comes again.
    client.set_rx_timeout(1);
    ASSERT_TRUE(client.start(server.url().c_str(), "", ""));
    ASSERT_TRUE(vxtest::wait_until([&] { return rec.pictures().size() >= 2; }, 6s));
    // Stopped before the events are compared, since the server now holds the line and a further
    // second of silence could add another event.
    client.stop();
    EXPECT_EQ(rec.events(), (std::vector<int> { 21, 23, 27, 25 }));
    EXPECT_EQ(rec.pictures(), (std::vector<size_t> { 10, 20 }));
}

TEST(MjpegClient, StopsAtOnceWhileTheServerIsSilent)
{
    ScriptedServer server([](int fd, int, const std::string&) {
        send_text(fd, kStreamHead);
        hold(fd);
    });
    Recorder rec;
    auto client = std::make_unique<CHttpMjpeg>(rec);
    ASSERT_TRUE(client->start(server.url().c_str(), "", ""));
    ASSERT_TRUE(rec.wait_event(23, 5s));
    const auto t0 = std::chrono::steady_clock::now();
    // Destroying the client has to interrupt its wait for data and end its thread. A stop asked
    // for by the owner adds no closing event, hence the two codes below.
    client.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    // Nothing reaches the listener after the stop.
    EXPECT_EQ(rec.events(), (std::vector<int> { 21, 23 }));
}

// A camera that never answers the probe must not hold up whoever stops its
// proxy (under the lock of the proxies' map) for the probe's 5 s.
TEST(HttpSource, StoppingDuringTheProbeIsQuick)
{
    ScriptedServer server([](int fd, int, const std::string&) { hold(fd); });
    ProxySettings settings;
    settings.url = server.url();
    ProxyRef proxy = getProxy(settings);
    // Once the request has been recorded, the probe is known to be waiting for its answer. Freeing
    // the proxy earlier could miss that state.
    ASSERT_TRUE(vxtest::wait_until([&] { return !server.requests().empty(); }, 3s));
    const auto t0 = std::chrono::steady_clock::now();
    freeProxy(proxy);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_NE(server.requests().front().find("x-sessioncookie: "), std::string::npos);
}

TEST(HttpSource, AStreamAnswerToTheProbeIsPlayedOnItsConnection)
{
    ScriptedServer server([](int fd, int, const std::string&) {
        send_text(fd, kStreamHead);
        for (int i = 0; i < 5; ++i) {
            send_text(fd, part(1000));
        }
        hold(fd);
    });
    Recorder rec;
    auto client = make_http_source_client(rec, {});
    ASSERT_TRUE(client->start(server.url().c_str(), "", ""));
    ASSERT_TRUE(vxtest::wait_until([&] { return rec.pictures().size() >= 4; }, 5s));
    EXPECT_EQ(client->video_codec(), 3);
    client.reset();
    // A single request shows that the connection of the probe was carried on as the stream and not
    // closed and opened again.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpSource, ATunnelAnswerIsPlayedByTheRtspClient)
{
    ScriptedServer server([](int fd, int, const std::string&) {
        send_text(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n");
        hold(fd);
    });
    Recorder rec;
    auto client = make_http_source_client(rec, {});
    ASSERT_TRUE(client->start(server.url().c_str(), "", ""));
    // The server handles connections one after another, so a second request can be recorded only
    // after the first connection has been closed. An event of either kind also ends the wait, and
    // the loop below then checks its code.
    ASSERT_TRUE(vxtest::wait_until([&] { return server.requests().size() >= 2 || !rec.events().empty(); }, 5s));
    client.reset();
    for (const int code : rec.events()) {
        EXPECT_TRUE(code < RELAY_EVT_MJPEG_CLOSED) << "an event of the Motion-JPEG client: " << code;
    }
}

TEST(HttpSource, ProbeCookiesAreRandom)
{
    ScriptedServer server([](int fd, int, const std::string&) { send_text(fd, kChallenge); });
    int ctt = 0;
    // Without credentials the challenge makes the probe fail, which is enough here: what counts is
    // the request each call sends.
    EXPECT_FALSE(http_test(server.url().c_str(), "", "", &ctt, 2000));
    EXPECT_FALSE(http_test(server.url().c_str(), "", "", &ctt, 2000));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Cuts out the header's value; 17 is the length of "x-sessioncookie: ". A request without the
    // header gives an empty string, which the length check then rejects.
    const auto cookie = [](const std::string& r) {
        const size_t at = r.find("x-sessioncookie: ");
        return at == std::string::npos ? std::string() : r.substr(at + 17, r.find("\r\n", at) - at - 17);
    };
    EXPECT_EQ(cookie(requests[0]).size(), 32u);
    EXPECT_NE(cookie(requests[0]), cookie(requests[1]));
}

} // namespace
