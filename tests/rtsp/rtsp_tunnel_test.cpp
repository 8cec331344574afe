// Starting the RTSP tunnels against scripted loopback servers: the
// WebSocket upgrade is accepted only with the right accept value and
// sub-protocol, a 401 on the tunnel is answered once with credentials, and
// the cookie and key are fresh random values.

#include "rtsp/rtsp_client.h"

#include "base/log.h"
#include "base/net_buf.h"
#include "http/http_msg.h"
#include "rtsp/rtsp_msg.h"
#include "rtsp/rtsp_events.h"
#include "rtsp/rtsp_script_server.h"
#include "support/log_capture.h"
#include "support/test_util.h"
#include "support/video_wire.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using rtsptest::Action;
using rtsptest::Events;
using rtsptest::has;
using rtsptest::Request;
using rtsptest::ScriptServer;

namespace {

std::string accept_for(const std::string& key)
{
    const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < sizeof digest; i += 3) {
        const unsigned v = digest[i] << 16 | (i + 1 < sizeof digest ? digest[i + 1] << 8 : 0)
            | (i + 2 < sizeof digest ? digest[i + 2] : 0);
        out += abc[v >> 18 & 63];
        out += abc[v >> 12 & 63];
        out += i + 1 < sizeof digest ? abc[v >> 6 & 63] : '=';
        out += i + 2 < sizeof digest ? abc[v & 63] : '=';
    }
    return out;
}

// The tunnel request answered (RTSP over HTTP, or over WebSocket when
// `ws`) with the server's first RTSP bytes `rtsp` in the same write: on
// WebSocket, one unmasked binary frame (`rtsp` shorter than 126 bytes).
Action tunnel_opened(const Request& r, bool ws, const std::string& rtsp)
{
    if (!ws) {
        return Action { "HTTP/1.0 200 OK\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n" + rtsp };
    }
    const std::string frame = std::string("\x82") + static_cast<char>(rtsp.size()) + rtsp;
    return Action { "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: "
        + accept_for(r.header("Sec-WebSocket-Key")) + "\r\n\r\n" + frame };
}

const std::string kChallenge = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"cam\"\r\nContent-Length: 0\r\n\r\n";

class TunnelStartTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(sys_buf_init(64));
        ASSERT_TRUE(rtsp_msg_buf_init(8));
        ASSERT_TRUE(http_msg_buf_init(8));
    }
    // Starts a client on `scheme`://server/stream and returns its events
    // once the session is over.
    std::vector<int> run(const ScriptServer& server, const std::string& scheme, const char* user = "",
        const char* pass = "")
    {
        CRtspClient c;
        Events events;
        c.set_notify_cb(Events::cb, &events);
        const std::string url = scheme + "://127.0.0.1:" + std::to_string(server.port()) + "/stream";
        EXPECT_TRUE(c.rtsp_start(url.c_str(), user, pass, false, false));
        std::vector<int> out = events.until_any({ RTSP_EVT_CONNECT_FAILED, RTSP_EVT_CLOSED });
        c.rtsp_close();
        return out;
    }
};

TEST_F(TunnelStartTest, TheUpgradeIsTakenOnlyWithTheRightAcceptAndSubProtocol)
{
    const struct {
        const char* name;
        bool right_accept;
        bool send_accept;
        const char* protocol; // the server's Sec-WebSocket-Protocol line, or null
        bool connected;
    } cases[] = {
        { "right", true, true, "rtsp.onvif.org", true },
        { "right, no sub-protocol named", true, true, nullptr, true },
        { "wrong accept", false, true, "rtsp.onvif.org", false },
        { "no accept", false, false, "rtsp.onvif.org", false },
        { "other sub-protocol", true, true, "chat", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vxtest::LogCapture log;
        ScriptServer server([&](const Request& r, int) {
            std::string key = r.header("Sec-WebSocket-Key");
            if (!c.right_accept) {
                key += "x";
            }
            std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
            if (c.send_accept) {
                reply += "Sec-WebSocket-Accept: " + accept_for(key) + "\r\n";
            }
            if (c.protocol) {
                reply += std::string("Sec-WebSocket-Protocol: ") + c.protocol + "\r\n";
            }
            return Action { reply + "\r\n", true };
        });
        const std::vector<int> events = run(server, "ws");
        EXPECT_EQ(has(events, 0), c.connected);
        EXPECT_EQ(has(events, 2), !c.connected);
        if (!c.connected) {
            EXPECT_TRUE(log.has("rtsp_over_ws_start, upgrade refused")) << log.text();
        }
        const auto requests = server.requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests[0].header("Sec-WebSocket-Protocol"), "rtsp.onvif.org");
        EXPECT_EQ(requests[0].header("Sec-WebSocket-Version"), "13");
    }
}

// A server that demands credentials for the tunnel itself gets them once;
// a second refusal is an authentication failure, with the password in no log.
TEST_F(TunnelStartTest, ATunnelRefusedTwiceFailsAuthentication)
{
    for (const char* scheme : { "http", "ws" }) {
        SCOPED_TRACE(scheme);
        vxtest::LogCapture log;
        ScriptServer server([&](const Request&, int) { return Action { kChallenge, true }; });
        const std::vector<int> events = run(server, scheme, "viewer", "S3cret-pw");
        EXPECT_TRUE(has(events, 6));
        EXPECT_TRUE(has(events, 2));
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].header("Authorization"), "");
        EXPECT_EQ(requests[1].header("Authorization").rfind("Basic ", 0), 0u);
        EXPECT_TRUE(log.has("authentication failed")) << log.text();
        EXPECT_FALSE(log.has("S3cret-pw"));
        EXPECT_FALSE(log.has(requests[1].header("Authorization").substr(6)));
    }
}

TEST_F(TunnelStartTest, ARetryWithCredentialsOpensTheWebSocket)
{
    ScriptServer server([&](const Request& r, int) {
        if (r.header("Authorization").empty()) {
            return Action { kChallenge, true };
        }
        return Action { "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: "
                + accept_for(r.header("Sec-WebSocket-Key")) + "\r\n\r\n",
            true };
    });
    const std::vector<int> events = run(server, "ws", "viewer", "S3cret-pw");
    EXPECT_TRUE(has(events, 0));
    EXPECT_FALSE(has(events, 6));
    EXPECT_FALSE(has(events, 2));
}

// The server's first bytes may come in the same read as its answer to the
// tunnel request: they are the start of the RTSP stream. Here they are an
// answer that ends the session, so the session ends at once; lost, it would
// wait on a silent connection.
TEST_F(TunnelStartTest, BytesBehindTheTunnelAnswerAreTheStartOfTheStream)
{
    const std::string rtsp = "RTSP/1.0 500 Internal Server Error\r\nCSeq: 1\r\n\r\n";
    for (const char* scheme : { "http", "ws" }) {
        SCOPED_TRACE(scheme);
        const bool ws = std::string(scheme) == "ws";
        ScriptServer server([&](const Request& r, int) { return tunnel_opened(r, ws, rtsp); });
        const auto start = std::chrono::steady_clock::now();
        const std::vector<int> events = run(server, scheme);
        EXPECT_TRUE(has(events, 0));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    }
}

// A redirect of the request that opens the tunnel is followed on a new
// connection: the tunnel opens at the new place, and the RTSP session runs
// there.
TEST_F(TunnelStartTest, ARedirectOfTheTunnelRequestIsFollowed)
{
    const std::string rtsp = "RTSP/1.0 500 Internal Server Error\r\nCSeq: 1\r\n\r\n";
    for (const char* scheme : { "http", "ws" }) {
        SCOPED_TRACE(scheme);
        const bool ws = std::string(scheme) == "ws";
        ScriptServer target([&](const Request& r, int) { return tunnel_opened(r, ws, rtsp); });
        ScriptServer front([&](const Request&, int) {
            return Action { "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + std::string(scheme) + "://127.0.0.1:"
                    + std::to_string(target.port()) + "/other?x=1\r\nContent-Length: 0\r\n\r\n",
                true };
        });
        const std::vector<int> events = run(front, scheme);
        EXPECT_TRUE(has(events, 0)) << "the session never reached the RTSP answer";
        EXPECT_EQ(front.connections(), 1);
        const std::vector<Request> served = target.requests();
        ASSERT_FALSE(served.empty());
        const Request& opened = served.front();
        EXPECT_EQ(opened.method, "GET");
        EXPECT_EQ(opened.uri, "/other?x=1");
        EXPECT_EQ(opened.header("Host"), "127.0.0.1:" + std::to_string(target.port()));
        EXPECT_EQ(!opened.header("Sec-WebSocket-Key").empty(), ws);
    }
}

// Cookies and keys are 16 random bytes each time: nobody can guess the
// cookie to inject requests into a tunnel, nor predict a key.
TEST_F(TunnelStartTest, CookiesAndKeysAreFreshRandomValues)
{
    std::set<std::string> cookies;
    std::set<std::string> keys;
    for (int i = 0; i < 3; ++i) {
        for (const char* scheme : { "http", "ws" }) {
            ScriptServer server([&](const Request&, int) { return Action { kChallenge, true }; });
            run(server, scheme, "viewer", "pw");
            const auto requests = server.requests();
            ASSERT_EQ(requests.size(), 2u);
            if (std::string(scheme) == "http") {
                const std::string cookie = requests[0].header("x-sessioncookie");
                EXPECT_EQ(cookie.size(), 32u);
                EXPECT_EQ(cookie.find_first_not_of("0123456789abcdef"), std::string::npos) << cookie;
                // The retry belongs to the same tunnel.
                EXPECT_EQ(requests[1].header("x-sessioncookie"), cookie);
                cookies.insert(cookie);
            } else {
                for (const Request& r : requests) {
                    const std::string key = r.header("Sec-WebSocket-Key");
                    EXPECT_EQ(vxtest::video_wire::base64_decode(key).size(), 16u) << key;
                    keys.insert(key);
                }
            }
        }
    }
    EXPECT_EQ(cookies.size(), 3u);
    EXPECT_EQ(keys.size(), 6u);
}


// A WebSocket server on the loopback interface that upgrades the first
// connection, writes `frames` behind its 101 answer and keeps every byte the
// client sends after the upgrade until the client closes (or 5 s pass).
class RawWsServer {
public:
    explicit RawWsServer(std::string frames)
        : frames_(std::move(frames))
    {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listen_fd_, 2);
        socklen_t len = sizeof a;
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~RawWsServer()
    {
        if (thread_.joinable()) {
            thread_.join();
        }
        ::close(listen_fd_);
    }
    int port() const { return port_; }
    // After the client is gone: what it sent behind its upgrade request.
    std::string received()
    {
        if (thread_.joinable()) {
            thread_.join();
        }
        return after_upgrade_;
    }

private:
    void run()
    {
        pollfd p { listen_fd_, POLLIN, 0 };
        if (poll(&p, 1, 5000) <= 0) {
            return;
        }
        const int fd = accept(listen_fd_, nullptr, nullptr);
        std::string in;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        bool upgraded = false;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd c { fd, POLLIN, 0 };
            if (poll(&c, 1, 50) <= 0) {
                continue;
            }
            char buf[4096];
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                break;
            }
            in.append(buf, static_cast<size_t>(n));
            const size_t end = in.find("\r\n\r\n");
            if (!upgraded && end != std::string::npos) {
                upgraded = true;
                const size_t k = in.find("Sec-WebSocket-Key: ");
                const std::string key = in.substr(k + 19, in.find("\r\n", k) - k - 19);
                const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                           "Connection: Upgrade\r\nSec-WebSocket-Accept: "
                    + accept_for(key) + "\r\n\r\n" + frames_;
                (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
                in.erase(0, end + 4);
            }
        }
        after_upgrade_ = upgraded ? in : std::string();
        ::close(fd);
    }

    std::string frames_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::string after_upgrade_;
    std::thread thread_;
};

// The payload of the first frame in `bytes` (a client's frame: masked), or
// nothing when there is no whole masked frame; `opcode` and the frame's
// whole size are set.
std::string first_client_frame(const std::string& bytes, int* opcode, size_t* size)
{
    if (bytes.size() < 2 || (static_cast<uint8_t>(bytes[1]) & 0x80) == 0) {
        return {};
    }
    size_t len = static_cast<uint8_t>(bytes[1]) & 0x7F;
    size_t at = 2;
    if (len == 126 && bytes.size() >= 4) {
        len = static_cast<size_t>(static_cast<uint8_t>(bytes[2])) << 8 | static_cast<uint8_t>(bytes[3]);
        at = 4;
    } else if (len > 126) {
        return {};
    }
    if (bytes.size() < at + 4 + len) {
        return {};
    }
    *opcode = bytes[0] & 0x0F;
    *size = at + 4 + len;
    std::string out = bytes.substr(at + 4, len);
    for (size_t i = 0; i < len; ++i) {
        out[i] = static_cast<char>(out[i] ^ bytes[at + (i & 3)]);
    }
    return out;
}

// A server that masks its frames, or writes a short length in 64 bits,
// breaks RFC 6455: the client ends the session at once with a close frame
// carrying 1002, and the answer inside is never taken.
TEST_F(TunnelStartTest, AMaskedFrameOrALongLengthIsClosedWith1002)
{
    const std::string rtsp = "RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: OPTIONS, DESCRIBE\r\n\r\n";
    const std::string masked = std::string("\x82") + static_cast<char>(0x80 | rtsp.size()) + std::string(4, '\0') + rtsp;
    const std::string long64 = std::string("\x82\x7f", 2) + std::string(7, '\0') + static_cast<char>(rtsp.size()) + rtsp;
    for (const auto& [name, frames] : { std::pair { "masked", masked }, std::pair { "64-bit length", long64 } }) {
        SCOPED_TRACE(name);
        vxtest::LogCapture log;
        RawWsServer server(frames);
        CRtspClient c;
        Events events;
        c.set_notify_cb(Events::cb, &events);
        const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/stream";
        ASSERT_TRUE(c.rtsp_start(url.c_str(), "", "", false, false));
        const std::vector<int> seen = events.until_any({ RTSP_EVT_CONNECT_FAILED, RTSP_EVT_CLOSED });
        EXPECT_TRUE(has(seen, 0));
        c.rtsp_close();
        const std::string sent = server.received();
        // The client's OPTIONS comes first, then its close.
        int opcode = -1;
        size_t size = 0;
        const std::string options = first_client_frame(sent, &opcode, &size);
        ASSERT_EQ(opcode, 2);
        ASSERT_EQ(options.rfind("OPTIONS ", 0), 0u);
        const std::string rest = sent.substr(size);
        const std::string close = first_client_frame(rest, &opcode, &size);
        EXPECT_EQ(opcode, 8);
        EXPECT_EQ(close, std::string("\x03\xea", 2));
        // Nothing after the close: the answer in the bad frame was not taken.
        EXPECT_EQ(rest.size(), size);
        EXPECT_TRUE(log.has("closing with 1002"));
    }
}

} // namespace
