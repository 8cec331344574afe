// The RTMP client against loopback peers that do not play along: a server
// that never answers, ports where nothing listens. Stopping, events and what
// the log may show.

#include "base/net_buf.h"
#include "http/http_msg.h"
#include "relay/client_rtmp.h"
#include "support/listener_recorder.h"
#include "support/log_capture.h"
#include "support/loopback_listener.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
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

// A port that takes connections (the kernel completes them) and never says
// a word: the RTMP handshake waits for ever.
using SilentServer = vxtest::LoopbackListener;

// In the RTMP handshake, or for rtmps:// in the TLS handshake before it;
// through an HTTP tunnel waiting for the answer to its open, or for
// rtmpts:// in the TLS handshake before that.
TEST(RtmpClientTest, FreeingTheClientEndsAThreadStuckInTheHandshakeAtOnce)
{
    for (const char* scheme : { "rtmp", "rtmps", "rtmpt", "rtmpts" }) {
        SCOPED_TRACE(scheme);
        SilentServer server;
        Events events;
        auto client = make_rtmp_client(events, {});
        // The user information is no part of the host.
        const std::string url
            = std::string(scheme) + "://viewer:s3cr3t@127.0.0.1:" + std::to_string(server.port()) + "/live/cam";
        ASSERT_TRUE(client->start(url.c_str(), "", ""));
        ASSERT_TRUE(vxtest::wait_until([&] { return events.has(RELAY_EVT_RTMP_CONNECTING); }, 3s));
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
}

struct FailureCase {
    const char* name;
    const char* url; // PORT is replaced with a port where nothing listens
    const char* logged;
};

TEST(RtmpClientTest, AFailedConnectionIsReportedAndLoggedWithoutCredentials)
{
    const FailureCase cases[] = {
        { "plain", "rtmp://127.0.0.1:PORT/live/cam", "RTMP_Connect failed. url=rtmp://127.0.0.1:PORT/live/cam" },
        { "credentials", "rtmp://viewer:s3cr3t@127.0.0.1:PORT/live/cam",
            "RTMP_Connect failed. url=rtmp://127.0.0.1:PORT/live/cam" },
        { "tls", "rtmps://viewer:s3cr3t@127.0.0.1:PORT/live/cam",
            "RTMP_Connect failed. url=rtmps://127.0.0.1:PORT/live/cam" },
        // Over HTTPS the tunnel's TLS is verified as rtmps is: nothing says
        // otherwise.
        { "tls over http", "rtmpts://viewer:s3cr3t@127.0.0.1:PORT/live/cam",
            "RTMP_Connect failed. url=rtmpts://127.0.0.1:PORT/live/cam" },
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        vxtest::LogCapture log;
        const std::string port = std::to_string(vxtest::free_port());
        const auto with_port = [&port](std::string s) {
            s.replace(s.find("PORT"), 4, port);
            return s;
        };
        Events events;
        auto client = make_rtmp_client(events, {});
        ASSERT_TRUE(client->start(with_port(c.url).c_str(), "", ""));
        EXPECT_TRUE(vxtest::wait_until([&] { return events.has(RELAY_EVT_RTMP_CONNECT_FAILED); }, 5s));
        client.reset();
        EXPECT_EQ(events.events().front(), RELAY_EVT_RTMP_CONNECTING);
        EXPECT_TRUE(log.has(with_port(c.logged))) << log.text();
        EXPECT_FALSE(log.has("certificate is not verified")) << log.text();
        EXPECT_FALSE(log.has("s3cr3t")) << log.text();
        EXPECT_FALSE(log.has("viewer")) << log.text();
    }
}

} // namespace
