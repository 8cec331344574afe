// Redirects in front of real servers, followed by the real daemon: scripted
// RTSP servers that answer OPTIONS or DESCRIBE with a redirect to the
// GStreamer play server (relayed) or OPTIONS with one to a recording server
// (published), and an HTTP server that redirects to a Motion-JPEG camera or
// to the play server's RTSP-over-HTTP tunnel. What arrives at the end is
// rebuilt and decoded; redirects that must not be followed leave nothing.

#include "rtsp/rtsp_script_server.h"
#include "support/daemon_fixture.h"
#include "support/media_tools.h"
#include "support/mjpeg_camera.h"
#include "support/play_server.h"
#include "support/relay_frames.h"
#include "support/rtsp_test_server.h"
#include "support/test_util.h"
#include "support/tunnel_peers.h"
#include "support/video_wire.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using rtsptest::Action;
using rtsptest::answer;
using rtsptest::Request;
using rtsptest::ScriptServer;

namespace {

struct RelayPusher {
    std::string src;
    std::string video; // the pusher's video element
    int vport = vxtest::free_port(true);
    int aport = vxtest::free_port(true);
};

std::string relay_config(const std::vector<RelayPusher>& pushers)
{
    std::string x = "<config><log_enable>1</log_enable><log_level>1</log_level><reconn_interval>1</reconn_interval>";
    for (const RelayPusher& p : pushers) {
        x += "<pusher><src>" + p.src + "</src><transfer><mode>UDP</mode><ip>127.0.0.1</ip><vport>"
            + std::to_string(p.vport) + "</vport><aport>" + std::to_string(p.aport) + "</aport></transfer>" + p.video
            + "</pusher>";
    }
    return x + "</config>";
}

constexpr const char* kH264 = "<video><codec>H264</codec></video>";
constexpr const char* kJpeg = "<video><codec>JPEG</codec><width>640</width><height>360</height></video>";

// Decoded pictures of what arrived, written as `format` into `path`.
int decoded(const std::vector<std::vector<uint8_t>>& frames, const std::string& path, const std::string& format,
    int width, int height)
{
    std::ofstream es(path, std::ios::binary);
    for (const auto& f : frames) {
        es.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
    }
    es.close();
    const vxtest::video_wire::ProbeResult probe = vxtest::video_wire::probe_pictures(path, format, width, height);
    EXPECT_EQ(probe.wrong_size, 0) << probe.other_output;
    return probe.frames;
}

class RedirectTest : public vxtest::DaemonFixture { };

// ---- RTSP ----

struct RtspCase {
    const char* name;
    int status;
    const char* method; // the request answered with the redirect
    friend void PrintTo(const RtspCase& c, std::ostream* os) { *os << c.name; }
};

class RtspRedirectCodeTest : public RedirectTest, public ::testing::WithParamInterface<RtspCase> { };

// Every redirect code, to OPTIONS or to DESCRIBE, takes the relay to the
// real server, and the pictures it serves decode at the target.
TEST_P(RtspRedirectCodeTest, TheRelayFollowsItToTheRealServer)
{
    const RtspCase& c = GetParam();
    vxtest::PlayServer server;
    ASSERT_TRUE(server.ready()) << server.log();
    const std::string target = server.url("/h264aac");
    const std::string method = c.method;
    ScriptServer redirector([&](const Request& r, int) {
        if (r.method == method) {
            return Action { answer(r, c.status, "Location: " + target + "\r\n") };
        }
        return Action { answer(r, 200, "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n") };
    });
    const std::vector<RelayPusher> pushers = { { redirector.url("/camera"), kH264 } };
    vxtest::UdpCapture video(pushers[0].vport);
    auto daemon = start(relay_config(pushers));
    const bool arrived = vxtest::wait_until([&] { return video.count() > 150; }, 30s);
    daemon.reset();
    ASSERT_TRUE(arrived) << log() << server.log();
    const auto frames = vxtest::rebuild_h264(video.packets()).frames;
    EXPECT_GT(decoded(frames, dir.file("relayed.h264"), "h264", 320, 240), 10);
    EXPECT_EQ(redirector.connections(), 1);
    EXPECT_NE(log().find("rtsp_redirect, " + redirector.url("/camera") + " redirects to " + target), std::string::npos)
        << log();
}

INSTANTIATE_TEST_SUITE_P(Codes, RtspRedirectCodeTest,
    ::testing::Values(RtspCase { "MovedOnOptions", 301, "OPTIONS" }, RtspCase { "FoundOnDescribe", 302, "DESCRIBE" },
        RtspCase { "SeeOtherOnOptions", 303, "OPTIONS" }, RtspCase { "UseProxyOnDescribe", 305, "DESCRIBE" },
        RtspCase { "TemporaryOnDescribe", 307, "DESCRIBE" }),
    [](const auto& info) { return std::string(info.param.name); });

// A chain of three redirects is followed; one of four is refused every
// time the relay tries, and nothing arrives.
TEST_F(RedirectTest, RtspChainsOfThreeHopsAreFollowedAndOfFourRefused)
{
    vxtest::PlayServer server;
    ASSERT_TRUE(server.ready()) << server.log();
    const std::string target = server.url("/h264aac");
    auto chain = [&](int hops) {
        // /hop/K sends to /hop/K+1 (a relative Location), the last to the server.
        return std::make_unique<ScriptServer>([=](const Request& r, int) {
            const size_t at = r.uri.find("/hop/");
            const int k = at == std::string::npos ? 0 : std::atoi(r.uri.c_str() + at + 5);
            return Action { answer(r, 302, "Location: " + (k < hops ? std::to_string(k + 1) : target) + "\r\n") };
        });
    };
    auto three = chain(3);
    auto four = chain(4);
    std::vector<RelayPusher> pushers = { { three->url("/hop/1"), kH264 }, { four->url("/hop/1"), kH264 } };
    vxtest::UdpCapture followed(pushers[0].vport);
    vxtest::UdpCapture refused(pushers[1].vport);
    auto daemon = start(relay_config(pushers));
    ASSERT_TRUE(vxtest::wait_until([&] { return followed.count() > 150; }, 30s)) << log();
    ASSERT_TRUE(vxtest::wait_until([&] { return four->connections() >= 8; }, 20s)) << log();
    daemon.reset();
    EXPECT_EQ(refused.count(), 0u);
    EXPECT_GT(decoded(vxtest::rebuild_h264(followed.packets()).frames, dir.file("three.h264"), "h264", 320, 240), 10);
    EXPECT_NE(log().find("redirect from " + four->url("/hop/4") + " to " + target + " refused: more than 3 redirects"),
        std::string::npos)
        << log();
}

// Publishing: the OPTIONS answer sends the pusher to the recording server,
// which gets the whole publication.
TEST_F(RedirectTest, PublishingFollowsARedirectToTheRecordingServer)
{
    const std::string clip = dir.file("clip.mp4");
    ASSERT_TRUE(vxtest::make_small_h264_clip(clip));
    vxtest::RecordingRtspServer recorder(vxtest::free_port());
    ScriptServer redirector([&](const Request& r, int) {
        return Action { answer(r, 305, "Location: " + recorder.url() + "\r\n") };
    });
    const std::string config = "<config><log_enable>1</log_enable><log_level>1</log_level><loop_nums>-1</loop_nums>"
                               "<reconn_interval>1</reconn_interval><pusher><src>"
        + clip + "</src><transfer><mode>RTSP</mode><rtspurl>" + redirector.url("/publish")
        + "</rtspurl></transfer><video><codec>H264</codec></video></pusher></config>";
    auto daemon = start(config);
    ASSERT_TRUE(vxtest::wait_until([&] { return recorder.packets().size() > 200; }, 20s)) << log();
    EXPECT_EQ(daemon->stop(SIGTERM), 0);
    EXPECT_EQ(redirector.connections(), 1);
    EXPECT_EQ(recorder.records(), 1);
    const std::vector<std::string> requests = recorder.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].rfind("OPTIONS " + recorder.url(), 0), 0u) << requests[0];
    EXPECT_EQ(requests[1].rfind("ANNOUNCE " + recorder.url(), 0), 0u) << requests[1];
    std::vector<vxtest::RtpPacket> video;
    for (const vxtest::RtpPacket& p : recorder.packets()) {
        if (p.channel == 0) {
            video.push_back(p);
        }
    }
    EXPECT_GT(decoded(vxtest::rebuild_h264(video).frames, dir.file("published.h264"), "h264", 160, 120), 40);
}

// ---- HTTP ----

std::unique_ptr<vxtest::PeerScript> redirector(const std::string& location, const std::vector<std::string>& extra = {})
{
    std::vector<std::string> args = { "--location", location };
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<vxtest::PeerScript>("http_redirect_server.py", args);
}

struct MjpegCase {
    const char* name;
    std::vector<std::string> args; // of the redirecting server
    bool tls;
    const char* refusal; // "" when the stream must arrive
    friend void PrintTo(const MjpegCase& c, std::ostream* os) { *os << c.name; }
};

class MjpegRedirectTest : public RedirectTest, public ::testing::WithParamInterface<MjpegCase> { };

// A Motion-JPEG camera behind every HTTP redirect code and behind a chain
// of three is relayed, and its pictures decode at the target; behind a
// chain of four, or behind an https server that sends to http, the camera
// is never asked and the log says why, each time the relay tries.
TEST_P(MjpegRedirectTest, TheCameraIsReachedOnlyThroughARedirectToFollow)
{
    const MjpegCase& c = GetParam();
    ASSERT_TRUE(vxtest::make_test_pki(dir.path()));
    vxtest::PeerScript camera("mjpeg_http_server.py", { "--frames", vxtest::mjpeg_test_frames() });
    ASSERT_TRUE(camera.ready()) << camera.log();
    const std::string stream = "http://127.0.0.1:" + std::to_string(camera.port()) + "/video.mjpg";
    std::vector<std::string> args = c.args;
    if (c.tls) {
        args.insert(args.end(), { "--cert", dir.file("good.pem"), "--key", dir.file("good.key") });
    }
    auto front = redirector(stream, args);
    ASSERT_TRUE(front->ready()) << front->log();
    const std::vector<RelayPusher> pushers
        = { { std::string(c.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(front->port()) + "/video.mjpg",
            kJpeg } };
    vxtest::UdpCapture video(pushers[0].vport);
    auto ca = std::make_unique<vxtest::TrustedCa>(dir.file("ca.pem"));
    auto daemon = start(relay_config(pushers));
    ca.reset();
    if (*c.refusal) {
        // Each attempt asks the first server (and the chain) again.
        ASSERT_TRUE(vxtest::wait_until([&] { return front->count("GET") >= (c.tls ? 2 : 8); }, 20s)) << log();
        daemon.reset();
        EXPECT_EQ(video.count(), 0u);
        EXPECT_EQ(camera.count("GET"), 0) << camera.log();
        EXPECT_NE(log().find(c.refusal), std::string::npos) << log();
        return;
    }
    const bool arrived = vxtest::wait_until([&] { return video.count() > 300; }, 30s);
    daemon.reset();
    ASSERT_TRUE(arrived) << log() << camera.log() << front->log();
    const auto frames = vxtest::rebuild_jpeg(video.packets()).frames;
    EXPECT_GT(decoded(frames, dir.file("relayed.mjpeg"), "mjpeg", 640, 360), 20);
    EXPECT_GE(camera.count("GET"), 1) << camera.log();
}

INSTANTIATE_TEST_SUITE_P(Redirects, MjpegRedirectTest,
    ::testing::Values(MjpegCase { "Moved", { "--status", "301" }, false, "" },
        MjpegCase { "Found", { "--status", "302" }, false, "" },
        MjpegCase { "SeeOther", { "--status", "303" }, false, "" },
        MjpegCase { "Temporary", { "--status", "307" }, false, "" },
        MjpegCase { "Permanent", { "--status", "308" }, false, "" },
        MjpegCase { "ThreeHops", { "--hops", "3" }, false, "" },
        MjpegCase { "FourHops", { "--hops", "4" }, false, "refused: more than 3 redirects" },
        MjpegCase { "HttpsToHttp", {}, true, "refused: from https to http" }),
    [](const auto& info) { return std::string(info.param.name); });

// An RTSP-over-HTTP source behind a redirect: the probe and both tunnel
// connections go to the play server, and its pictures decode at the target.
TEST_F(RedirectTest, ATunnelSourceFollowsAnHttpRedirect)
{
    vxtest::PlayServer server;
    ASSERT_TRUE(server.ready()) << server.log();
    const std::string tunnel = "http://127.0.0.1:" + std::to_string(server.port()) + "/h264aac";
    auto front = redirector(tunnel, { "--status", "307", "--hops", "2" });
    ASSERT_TRUE(front->ready()) << front->log();
    std::vector<RelayPusher> pushers = { { "http://127.0.0.1:" + std::to_string(front->port()) + "/h264aac", kH264 } };
    vxtest::UdpCapture video(pushers[0].vport);
    auto daemon = start(relay_config(pushers));
    ASSERT_TRUE(vxtest::wait_until([&] { return video.count() > 150; }, 30s)) << log() << front->log();
    daemon.reset();
    EXPECT_GT(decoded(vxtest::rebuild_h264(video.packets()).frames, dir.file("tunnel.h264"), "h264", 320, 240), 10);
    // The probe and the tunnel's GET each went through the chain: the POST
    // followed the GET to where it went, not through the redirector.
    EXPECT_EQ(front->count("POST"), 0) << front->log();
    EXPECT_GE(front->count("GET"), 4) << front->log();
    EXPECT_NE(log().find("redirects to " + tunnel), std::string::npos) << log();
}

} // namespace
