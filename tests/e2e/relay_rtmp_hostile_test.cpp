// RTMP servers that do not play along, against the real daemon: a scripted
// server (tests/peers/rtmp_hostile_server.py) that sends junk, random
// chunks, closes at bad moments, announces a huge message, opens hundreds
// of chunk streams or never starts the play; and a real server killed and
// restarted under a live relay. Whatever they do, the daemon's memory stays
// bounded, the failure is reported and retried after the proxy's growing
// pause, another pusher of the same daemon keeps streaming, nothing trips a
// sanitizer and SIGTERM ends the daemon at once.

#include "support/daemon_fixture.h"
#include "support/media_tools.h"
#include "support/outages.h"
#include "support/rtmp_peers.h"
#include "support/test_util.h"
#include "support/tunnel_peers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Far above what the daemon needs for two relays, far below what an
// unbounded reassembly reaches (gigabytes within seconds).
constexpr long kPeakRssLimitKib = 400 * 1024;

struct HostileCase {
    const char* mode;
    // Connections to wait for: the retries of a case that times out take
    // the session's 30 s deadline each.
    int connections;
    // The line that reports the failure.
    const char* reported;
    // Played as rtmpt://, through an HTTP tunnel gateway in front of the
    // server (tests/peers/rtmpt_gateway.py).
    bool tunnel = false;
    // `mode` is one of the tunnel server that does not play along
    // (tests/peers/rtmpt_hostile_server.py), played as rtmpt://.
    bool hostile_tunnel = false;
    friend void PrintTo(const HostileCase& c, std::ostream* os)
    {
        *os << c.mode << (c.tunnel ? " over HTTP" : "") << (c.hostile_tunnel ? " tunnel" : "");
    }
};

// nginx with the RTMP module and a clip published to it, for the other
// pusher (and the servers behind the tunnels).
class RelayRtmpWithNginx : public vxtest::DaemonFixture {
protected:
    void SetUp() override
    {
        vxtest::DaemonFixture::SetUp();
        ASSERT_TRUE(vxtest::make_rtmp_clip(dir.file("clip.mp4")));
        nginx_ = std::make_unique<vxtest::NginxRtmp>(dir.path());
        ASSERT_TRUE(nginx_->ready()) << vxtest::read_file(dir.file("error.log"));
        publisher_ = vxtest::publish_rtmp(dir.path(), dir.file("clip.mp4"), nginx_->url("cam"));
    }
    void TearDown() override
    {
        publisher_.reset();
        nginx_.reset();
    }

    static std::string pusher(const std::string& src, int vport, int aport)
    {
        return "<pusher><src>" + src + "</src><transfer><mode>UDP</mode><ip>127.0.0.1</ip><vport>"
            + std::to_string(vport) + "</vport><aport>" + std::to_string(aport)
            + "</aport></transfer><video><codec>H264</codec></video><audio><codec>AAC</codec></audio></pusher>";
    }
    static std::string config(const std::string& pushers)
    {
        return "<config><log_enable>1</log_enable><log_level>1</log_level><reconn_interval>1</reconn_interval>"
            + pushers + "</config>";
    }

    // The daemon ends on SIGTERM within 3 s, and nothing tripped a sanitizer.
    void expect_clean_stop(std::unique_ptr<vxtest::Daemon>& daemon)
    {
        const auto stopping = std::chrono::steady_clock::now();
        EXPECT_EQ(daemon->stop(SIGTERM, 10s), 0) << log();
        EXPECT_LT(std::chrono::steady_clock::now() - stopping, 3s);
        const std::string err = vxtest::read_file(dir.file("stdout.err"));
        EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
        EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
    }

    std::unique_ptr<vxtest::NginxRtmp> nginx_;
    std::unique_ptr<vxtest::Child> publisher_;
};

class RelayRtmpHostileTest : public RelayRtmpWithNginx, public ::testing::WithParamInterface<HostileCase> { };

// The times of the server's ACCEPT lines, in seconds.
std::vector<double> accept_times(const std::string& log)
{
    std::vector<double> times;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        double t = 0;
        if (std::sscanf(line.c_str(), "ACCEPT %lf", &t) == 1) {
            times.push_back(t);
        }
    }
    return times;
}

TEST_P(RelayRtmpHostileTest, TheDaemonStaysBoundedRetriesAndKeepsItsOtherPusherStreaming)
{
    const HostileCase& c = GetParam();
    vxtest::PeerScript server(
        c.hostile_tunnel ? "rtmpt_hostile_server.py" : "rtmp_hostile_server.py", { "--mode", c.mode });
    ASSERT_TRUE(server.ready()) << server.log();
    std::unique_ptr<vxtest::PeerScript> gateway;
    std::string src = std::string(c.hostile_tunnel ? "rtmpt" : "rtmp") + "://127.0.0.1:"
        + std::to_string(server.port()) + "/live/cam";
    if (c.tunnel) {
        gateway = std::make_unique<vxtest::PeerScript>(
            "rtmpt_gateway.py", std::vector<std::string> { "--target-port", std::to_string(server.port()) });
        ASSERT_TRUE(gateway->ready()) << gateway->log();
        src = "rtmpt://127.0.0.1:" + std::to_string(gateway->port()) + "/live/cam";
    }
    const int vport = vxtest::free_port(true);
    const int aport = vxtest::free_port(true);
    const int good_vport = vxtest::free_port(true);
    const int good_aport = vxtest::free_port(true);
    vxtest::UdpCapture good(good_vport);
    auto daemon = start(config(
        pusher(src, vport, aport)
        + pusher(nginx_->url("cam"), good_vport, good_aport)));
    ASSERT_TRUE(vxtest::wait_until([&] { return good.count() > 50; }, 30s)) << log();
    const size_t before = good.count();

    long sampled = 0;
    // Long enough for the tries and for the other pusher to show it goes on.
    ASSERT_TRUE(vxtest::wait_until(
        [&] {
            sampled = std::max(sampled, vxtest::rss_kib(daemon->pid()));
            return server.count("ACCEPT") >= c.connections && good.count() > before + 100;
        },
        120s))
        << server.log() << log();
    const long peak = vxtest::peak_rss_kib(daemon->pid());
    std::printf("%s: peak RSS %ld KiB (sampled %ld KiB) after %d connections\n", c.mode, peak, sampled,
        server.count("ACCEPT"));
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, kPeakRssLimitKib);
    EXPECT_GE(vxtest::count_of(log(), c.reported), c.connections - 1) << log() << server.log();

    // Retried after the growing pause: 2 s, then 4 s (and the time a try
    // takes on top).
    const std::vector<double> at = accept_times(server.log());
    ASSERT_GE(at.size(), 2u);
    EXPECT_GE(at[1] - at[0], 1.5);
    if (at.size() >= 3) {
        EXPECT_GE(at[2] - at[1], 3.5);
    }

    // The other pusher streamed all along.
    const auto runs = vxtest::split_at_gaps(good.packets(), 1500ms);
    EXPECT_EQ(runs.size(), 1u) << "the other pusher's stream paused";
    expect_clean_stop(daemon);
}

INSTANTIATE_TEST_SUITE_P(Servers, RelayRtmpHostileTest,
    ::testing::Values(HostileCase { "junk", 3, "RTMP_Connect" },
        HostileCase { "chunks", 3, "RTMP_ConnectStream failed" },
        HostileCase { "midclose", 3, "the connection was closed" },
        HostileCase { "connectclose", 3, "RTMP_ConnectStream failed" },
        HostileCase { "slow16", 2, "no message from the server in time" },
        HostileCase { "streams", 3, "too many chunk streams" },
        HostileCase { "noplay", 2, "RTMP_ConnectStream failed" },
        // The same session through an HTTP tunnel: as bounded, as reported.
        HostileCase { "junk", 3, "RTMP_Connect", true },
        HostileCase { "chunks", 3, "RTMP_ConnectStream failed", true },
        HostileCase { "midclose", 3, "the connection was closed", true },
        HostileCase { "streams", 3, "too many chunk streams", true },
        // A tunnel server that breaks the HTTP: one line with the reason a
        // try, nothing kept of what it sends.
        HostileCase { "head", 3, "rtmp_tunnel, an answer head longer than 4096 bytes", false, true },
        HostileCase { "slowbody", 2, "no answer from the server in time", false, true },
        HostileCase { "chunked", 3, "rtmp_tunnel, an answer with Transfer-Encoding", false, true },
        HostileCase { "badid", 3, "rtmp_tunnel, a client id with other characters", false, true },
        HostileCase { "status", 3, "rtmp_tunnel, the server answered with status 503", false, true },
        HostileCase { "silent", 2, "rtmp_tunnel, no answer to the tunnel's open in 30 s", false, true }),
    [](const auto& info) {
        return std::string(info.param.mode) + (info.param.tunnel ? "OverHttp" : "")
            + (info.param.hostile_tunnel ? "Tunnel" : "");
    });

struct KeptTunnelCase {
    const char* name;
    std::vector<std::string> gateway_args;
    // The gateway's line to count, and how many it must print.
    const char* counted;
    int count;
    friend void PrintTo(const KeptTunnelCase& c, std::ostream* os) { *os << c.name; }
};

class RelayRtmpKeptTunnelTest : public RelayRtmpWithNginx,
                                public ::testing::WithParamInterface<KeptTunnelCase> { };

// Tunnel servers that are odd but not wrong: one that sets new cookies in
// every answer (thousands in all: none is kept), one that closes the HTTP
// connection after every answer without a word (the tunnel takes a new
// one for the next request). The stream plays on without a break, in
// bounded memory, beside another pusher.
TEST_P(RelayRtmpKeptTunnelTest, TheTunnelPlaysOnInBoundedMemory)
{
    const KeptTunnelCase& c = GetParam();
    std::vector<std::string> args = { "--target-port", std::to_string(nginx_->port()) };
    args.insert(args.end(), c.gateway_args.begin(), c.gateway_args.end());
    vxtest::PeerScript gateway("rtmpt_gateway.py", args);
    ASSERT_TRUE(gateway.ready()) << gateway.log();
    const std::string src = "rtmpt://127.0.0.1:" + std::to_string(gateway.port()) + "/live/cam";
    const int vport = vxtest::free_port(true);
    const int good_vport = vxtest::free_port(true);
    vxtest::UdpCapture video(vport);
    vxtest::UdpCapture good(good_vport);
    auto daemon = start(config(pusher(src, vport, vxtest::free_port(true))
        + pusher(nginx_->url("cam"), good_vport, vxtest::free_port(true))));
    ASSERT_TRUE(vxtest::wait_until([&] { return video.count() > 50 && good.count() > 50; }, 30s)) << log();
    long sampled = 0;
    ASSERT_TRUE(vxtest::wait_until(
        [&] {
            sampled = std::max(sampled, vxtest::rss_kib(daemon->pid()));
            return gateway.count(c.counted) >= c.count;
        },
        150s))
        << gateway.count(c.counted) << "\n" << log();
    const long peak = vxtest::peak_rss_kib(daemon->pid());
    std::printf("%s: peak RSS %ld KiB (sampled %ld KiB) after %d %s lines\n", c.name, peak, sampled,
        gateway.count(c.counted), c.counted);
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, kPeakRssLimitKib);
    // One connection, played all along: the tunnel never failed.
    EXPECT_EQ(vxtest::count_of(log(), "RTMP_Connect"), 0) << log();
    EXPECT_EQ(vxtest::count_of(log(), "[ERROR] rtmp_tunnel"), 0) << log();
    EXPECT_EQ(vxtest::split_at_gaps(video.packets(), 1500ms).size(), 1u) << "the tunnelled stream paused";
    EXPECT_EQ(vxtest::split_at_gaps(good.packets(), 1500ms).size(), 1u) << "the other pusher's stream paused";
    expect_clean_stop(daemon);
}

INSTANTIATE_TEST_SUITE_P(Servers, RelayRtmpKeptTunnelTest,
    ::testing::Values(KeptTunnelCase { "Cookies", { "--cookies", "20" }, "ANSWERS", 5 },
        KeptTunnelCase { "ClosingAfterEachAnswer", { "--close-after-answer" }, "CONNECTION", 300 }),
    [](const auto& info) { return std::string(info.param.name); });

class RelayRtmpRestartTest : public RelayRtmpWithNginx { };

// nginx killed outright and started again ten times under a live relay:
// the stream comes back each time, and a normal stop of the daemon logs
// nothing about the connection it closes above DEBUG.
TEST_F(RelayRtmpRestartTest, AServerKilledAndRestartedTenTimesLeavesTheRelayClean)
{
    const int vport = vxtest::free_port(true);
    const int aport = vxtest::free_port(true);
    vxtest::UdpCapture video(vport);
    auto daemon = start(config(pusher(nginx_->url("cam"), vport, aport)));
    ASSERT_TRUE(vxtest::wait_until([&] { return video.count() > 50; }, 30s)) << log();
    for (int round = 0; round < 10; ++round) {
        publisher_.reset();
        const int port = nginx_->port();
        nginx_->kill();
        nginx_.reset();
        std::this_thread::sleep_for(200ms);
        nginx_ = std::make_unique<vxtest::NginxRtmp>(dir.path(), port);
        ASSERT_TRUE(nginx_->ready());
        publisher_ = vxtest::publish_rtmp(dir.path(), dir.file("clip.mp4"), nginx_->url("cam"));
        const size_t before = video.count();
        ASSERT_TRUE(vxtest::wait_until([&] { return video.count() > before + 50; }, 40s))
            << "round " << round << "\n" << log();
    }
    const std::string before_stop = log();
    expect_clean_stop(daemon);
    // What the stop added to the log: nothing above DEBUG from the client.
    const std::string added = log().substr(before_stop.size());
    for (const char* loud : { "rx_thread", "rtmp_connect", "RTMP_", "WriteN" }) {
        std::istringstream lines(added);
        for (std::string line; std::getline(lines, line);) {
            if (line.find(loud) != std::string::npos) {
                EXPECT_TRUE(line.find("DEBUG") != std::string::npos || line.find("TRACE") != std::string::npos)
                    << line;
            }
        }
    }
}

} // namespace
