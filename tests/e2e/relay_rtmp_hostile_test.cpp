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
    friend void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.mode << (c.tunnel ? " over HTTP" : ""); }
};

class RelayRtmpHostileTest : public vxtest::DaemonFixture, public ::testing::WithParamInterface<HostileCase> {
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
    vxtest::PeerScript server("rtmp_hostile_server.py", { "--mode", c.mode });
    ASSERT_TRUE(server.ready()) << server.log();
    std::unique_ptr<vxtest::PeerScript> gateway;
    std::string src = "rtmp://127.0.0.1:" + std::to_string(server.port()) + "/live/cam";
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
        HostileCase { "streams", 3, "too many chunk streams", true }),
    [](const auto& info) { return std::string(info.param.mode) + (info.param.tunnel ? "OverHttp" : ""); });

class RelayRtmpRestartTest : public RelayRtmpHostileTest { };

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
