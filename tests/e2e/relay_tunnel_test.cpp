// RTSP sources and targets reached through tunnels: RTSP over HTTP (the
// play server's own tunnel) and RTSP over WebSocket (a bridge in front of
// the server), each plain and inside TLS. The real daemon relays and
// publishes through them; what it sends is compared with the source.

#include "support/daemon_fixture.h"
#include "support/gst_recorder.h"
#include "support/media_tools.h"
#include "support/play_server.h"
#include "support/relay_frames.h"
#include "support/test_util.h"
#include "support/tunnel_peers.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using vxtest::PeerScript;

namespace {

std::string relay_config(const std::string& src, int vport, int aport)
{
    return "<config><log_enable>1</log_enable><log_level>1</log_level><reconn_interval>1</reconn_interval>"
           "<pusher><src>"
        + src + "</src><transfer><mode>UDP</mode><ip>127.0.0.1</ip><vport>" + std::to_string(vport) + "</vport><aport>"
        + std::to_string(aport)
        + "</aport></transfer><video><codec>H264</codec></video><audio><codec>AAC</codec></audio></pusher></config>";
}

// A way to reach the play server: the peers in front of it and the URL.
struct Route {
    std::unique_ptr<PeerScript> bridge;
    std::unique_ptr<PeerScript> tls;
    std::string url;
    bool ok() const { return (!bridge || bridge->ready()) && (!tls || tls->ready()); }
    std::string logs() const { return (bridge ? bridge->log() : "") + (tls ? tls->log() : ""); }
};

struct TunnelCase {
    const char* name;
    const char* scheme;           // http, https, ws, wss
    std::vector<std::string> ws;  // options of the bridge
    const char* cert = "good";    // the TLS terminator's certificate
    friend void PrintTo(const TunnelCase& c, std::ostream* os) { *os << c.name; }
};

class RelayTunnelTest : public vxtest::DaemonFixture {
protected:
    static void SetUpTestSuite() { server_ = new vxtest::PlayServer(); }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }

    // The route of `c` to `mount` on `server`.
    Route route(const TunnelCase& c, const std::string& mount, const vxtest::PlayServer& server,
        const std::string& userinfo = "")
    {
        const std::string scheme = c.scheme;
        const bool ws = scheme == "ws" || scheme == "wss";
        const bool tls = scheme == "https" || scheme == "wss";
        Route r;
        int port = server.port();
        if (ws) {
            r.bridge = vxtest::start_ws_bridge(port, c.ws);
            port = r.bridge->port();
        }
        if (tls) {
            EXPECT_TRUE(vxtest::make_test_pki(dir.path()));
            r.tls = vxtest::start_tls_terminator(port, dir.file(std::string(c.cert) + ".pem"), dir.file(std::string(c.cert) + ".key"));
            port = r.tls->port();
        }
        r.url = scheme + "://" + userinfo + (tls ? "localhost:" : "127.0.0.1:") + std::to_string(port) + mount;
        return r;
    }

    const int vport = vxtest::free_port(true);
    const int aport = vxtest::free_port(true);
    static vxtest::PlayServer* server_;
};
vxtest::PlayServer* RelayTunnelTest::server_ = nullptr;

class RelayTunnelPlayTest : public RelayTunnelTest, public ::testing::WithParamInterface<TunnelCase> { };

// What the target gets through the tunnel is what a direct client of the
// source gets, frame for frame; the audio comes along.
TEST_P(RelayTunnelPlayTest, FramesArriveAsTheSourceSendsThem)
{
    const TunnelCase& c = GetParam();
    ASSERT_TRUE(server_->ready()) << server_->log();
    Route r = route(c, "/h264aac", *server_);
    ASSERT_TRUE(r.ok()) << r.logs();
    const vxtest::TrustedCa ca(dir.file("ca.pem"));
    vxtest::UdpCapture video(vport);
    vxtest::UdpCapture audio(aport);
    auto daemon = start(relay_config(r.url, vport, aport));
    ASSERT_TRUE(vxtest::wait_until([&] { return video.count() > 50; }, 20s)) << log() << r.logs();

    vxtest::SourceTap tap(server_->url("/h264aac"));
    ASSERT_TRUE(tap.started());
    ASSERT_TRUE(vxtest::wait_until([&] { return tap.ids().size() >= 130; }, 20s));
    tap.stop();
    std::this_thread::sleep_for(500ms);
    // Both sessions start the source's picture sequence afresh; the pictures
    // of the daemon's that went by before its pusher joined the relay are
    // skipped up to the next key picture (at most 25 apart in this source).
    const std::vector<vxtest::FrameId> source = tap.ids();
    const std::vector<vxtest::FrameId> target = vxtest::picture_ids(vxtest::rebuild_h264(video.packets(), 96));
    vxtest::FrameMatch m;
    for (size_t skip = 0; skip <= 30 && m.run < 90; ++skip) {
        m = vxtest::match_frames(std::vector<vxtest::FrameId>(source.begin() + static_cast<long>(skip), source.end()), target);
    }
    EXPECT_GE(m.overlap, 90u);
    EXPECT_EQ(m.run, m.overlap) << "the target's frames differ from the source's after " << m.run;
    const std::vector<vxtest::RtpPacket> sound = audio.packets();
    ASSERT_GT(sound.size(), 20u);
    EXPECT_EQ(sound.front().pt(), 97);
    if (!c.ws.empty() && c.ws.front() == "--ping-interval") {
        // Each ping was answered with a pong of its payload.
        EXPECT_GE(r.bridge->count("PONG"), 3) << r.bridge->log();
    }
    daemon.reset();
}

INSTANTIATE_TEST_SUITE_P(Tunnels, RelayTunnelPlayTest,
    ::testing::Values(TunnelCase { "Http", "http", {} }, TunnelCase { "WebSocket", "ws", {} },
        TunnelCase { "WebSocketFragmented", "ws", { "--fragment", "700" } },
        TunnelCase { "WebSocketPinged", "ws", { "--ping-interval", "1" } }, TunnelCase { "Https", "https", {} },
        TunnelCase { "SecureWebSocket", "wss", {} }),
    [](const auto& info) { return std::string(info.param.name); });

class RelayTunnelRefusedTest : public RelayTunnelTest, public ::testing::WithParamInterface<TunnelCase> { };

// A certificate that cannot be verified stops the tunnel before anything is
// played, and the log says why.
TEST_P(RelayTunnelRefusedTest, CertificatesThatDoNotVerifyAreRefused)
{
    const TunnelCase& c = GetParam();
    ASSERT_TRUE(server_->ready()) << server_->log();
    Route r = route(c, "/h264aac", *server_);
    ASSERT_TRUE(r.ok()) << r.logs();
    const vxtest::TrustedCa ca(dir.file("ca.pem"));
    vxtest::UdpCapture video(vport);
    auto daemon = start(relay_config(r.url, vport, aport));
    const std::string why = std::string(c.cert) == "selfsigned" ? "self-signed" : "hostname mismatch";
    EXPECT_TRUE(vxtest::wait_until([&] { return log().find(why) != std::string::npos; }, 15s)) << log();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(video.count(), 0u);
    daemon.reset();
}

INSTANTIATE_TEST_SUITE_P(Certificates, RelayTunnelRefusedTest,
    ::testing::Values(TunnelCase { "HttpsSelfSigned", "https", {}, "selfsigned" },
        TunnelCase { "HttpsWrongHost", "https", {}, "wronghost" },
        TunnelCase { "WssSelfSigned", "wss", {}, "selfsigned" }, TunnelCase { "WssWrongHost", "wss", {}, "wronghost" }),
    [](const auto& info) { return std::string(info.param.name); });

// The bridge closes the first WebSocket: the session ends on the close
// frame, the relay connects again and the output resumes.
TEST_F(RelayTunnelTest, ACloseFromTheServerEndsTheSessionAndTheRelayReconnects)
{
    ASSERT_TRUE(server_->ready()) << server_->log();
    Route r = route(TunnelCase { "Close", "ws", { "--close-after", "4" } }, "/h264aac", *server_);
    ASSERT_TRUE(r.ok()) << r.logs();
    vxtest::UdpCapture video(vport);
    auto daemon = start(relay_config(r.url, vport, aport));
    ASSERT_TRUE(vxtest::wait_until([&] { return r.bridge->count("CLOSE-SENT") == 1; }, 20s)) << r.bridge->log();
    EXPECT_TRUE(vxtest::wait_until([&] { return log().find("rtsp_ws_data_process, recv close message") != std::string::npos; }, 5s)) << log();
    const size_t at_close = video.count();
    EXPECT_GT(at_close, 30u);
    ASSERT_TRUE(vxtest::wait_until([&] { return video.count() > at_close + 100; }, 20s)) << log() << r.bridge->log();
    EXPECT_GE(r.bridge->count("CONNECT"), 2);
    daemon.reset();
}

// ---- credentials demanded on the tunnel ----

struct AuthCase {
    const char* name;
    const char* scheme;   // the server's
    const char* password; // the one the pusher's URL carries
};

constexpr const char* kPassword = "Pa55word";

class RelayTunnelAuthTest : public RelayTunnelTest, public ::testing::WithParamInterface<AuthCase> { };

TEST_P(RelayTunnelAuthTest, CredentialsInTheSourceUrl)
{
    const AuthCase& c = GetParam();
    const bool right = std::string(c.password) == kPassword;
    vxtest::PlayServer server({ "--auth", c.scheme, "--user", "viewer", "--password", kPassword });
    ASSERT_TRUE(server.ready()) << server.log();
    vxtest::UdpCapture video(vport);
    const std::string url = "http://viewer:" + std::string(c.password) + "@127.0.0.1:" + std::to_string(server.port()) + "/h264aac";
    auto daemon = start(relay_config(url, vport, aport));
    if (right) {
        EXPECT_TRUE(vxtest::wait_until([&] { return video.count() > 300; }, 20s)) << log() << server.log();
    } else {
        // Refused at 0 s, then after pauses of 2, 4 and 8 s: one line per
        // attempt, three or four attempts in 10 s.
        std::this_thread::sleep_for(10s);
        const std::string text = log();
        int lines = 0;
        for (size_t at = text.find("authentication failed"); at != std::string::npos;
             at = text.find("authentication failed", at + 1)) {
            ++lines;
        }
        EXPECT_GE(lines, 2) << text;
        EXPECT_LE(lines, 4) << text;
        EXPECT_EQ(video.count(), 0u);
    }
    daemon.reset();
    for (const std::string& text : { log(), out() }) {
        for (const char* secret : { kPassword, "Wr0ngPw" }) {
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " shown in:\n" << text;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Schemes, RelayTunnelAuthTest,
    ::testing::Values(AuthCase { "BasicRight", "basic", kPassword }, AuthCase { "BasicWrong", "basic", "Wr0ngPw" },
        AuthCase { "DigestRight", "digest", kPassword }, AuthCase { "DigestWrong", "digest", "Wr0ngPw" }),
    [](const auto& info) { return std::string(info.param.name); });

// ---- publishing through a tunnel ----

class PushTunnelTest : public RelayTunnelTest, public ::testing::WithParamInterface<const char*> { };

TEST_P(PushTunnelTest, TheRecordingServerDecodesWhatWasPublished)
{
    const std::string clip = dir.file("clip.mp4");
    ASSERT_TRUE(vxtest::make_small_h264_clip(clip));
    const int port = vxtest::free_port();
    vxtest::TempDir srv;
    vxtest::GstRecorder rec(srv.path(), port, 1);
    ASSERT_TRUE(rec.ready()) << rec.log();
    const std::string scheme = GetParam();
    std::unique_ptr<PeerScript> bridge;
    int reach = port;
    if (scheme == "ws") {
        bridge = vxtest::start_ws_bridge(port, { "--fragment", "1000" });
        ASSERT_TRUE(bridge->ready()) << bridge->log();
        reach = bridge->port();
    }
    const std::string config = "<config><log_enable>1</log_enable><log_level>1</log_level><loop_nums>1</loop_nums>"
                               "<reconn_interval>1</reconn_interval><pusher><src>"
        + clip + "</src><transfer><mode>RTSP</mode><rtspurl>" + scheme + "://127.0.0.1:" + std::to_string(reach)
        + "/live</rtspurl></transfer><video><codec>H264</codec></video></pusher></config>";
    auto d = start(config);
    ASSERT_TRUE(wait_pusher_end(30s)) << log() << rec.log();
    std::this_thread::sleep_for(1s);
    rec.stop();
    const auto [decoded, rtp] = rec.counts();
    EXPECT_GE(decoded, 45) << rec.log() << log();
    EXPECT_GT(rtp, 50);
    EXPECT_EQ(d->stop(SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(Tunnels, PushTunnelTest, ::testing::Values("ws", "http"),
    [](const auto& info) { return std::string(info.param) == "ws" ? "WebSocket" : "Http"; });

} // namespace
