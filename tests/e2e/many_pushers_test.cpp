// Many named pushers in one daemon: 32 of them (files and relays of one
// camera, to plain RTP and to an RTSP recording server) all stream, a reload
// that swaps ten leaves the others untouched, names label the metrics and
// the lines about a pusher, and a reload matches a named pusher by its name.

#include "support/daemon_fixture.h"
#include "support/http_get.h"
#include "support/media_tools.h"
#include "support/play_server.h"
#include "support/relay_frames.h"
#include "support/rtsp_test_server.h"
#include "support/test_util.h"
#include "support/video_wire.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using vxtest::RecordingRtspServer;
using vxtest::RtpPacket;
using vxtest::UdpCapture;

namespace {

constexpr auto kFrameInterval = 40ms; // the clip's 25 fps

std::string udp_pusher(const std::string& name, const std::string& src, int port)
{
    return "<pusher><name>" + name + "</name><src>" + src
        + "</src><transfer><mode>UDP</mode><ip>127.0.0.1</ip><vport>" + std::to_string(port)
        + "</vport></transfer><video><codec>H264</codec></video></pusher>";
}

std::string rtsp_pusher(const std::string& name, const std::string& src, const std::string& url)
{
    return "<pusher>" + (name.empty() ? std::string() : "<name>" + name + "</name>") + "<src>" + src
        + "</src><transfer><mode>RTSP</mode><rtspurl>" + url
        + "</rtspurl></transfer><video><codec>H264</codec></video></pusher>";
}

std::string config_xml(int status_port, const std::vector<std::string>& pushers)
{
    std::string x = "<config><log_enable>1</log_enable><log_level>2</log_level><loop_nums>-1</loop_nums>"
                    "<reconn_interval>1</reconn_interval><max_pushers>40</max_pushers><status><enable>1</enable>"
                    "<port>"
        + std::to_string(status_port) + "</port></status>";
    for (const auto& p : pushers) {
        x += p;
    }
    return x + "</config>";
}

int thread_count(pid_t pid)
{
    int n = 0;
    if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
        while (const dirent* e = ::readdir(d)) {
            n += e->d_name[0] != '.';
        }
        ::closedir(d);
    }
    return n;
}

// The H.264 pictures that arrived decode at the expected size.
void expect_decodes(const std::vector<RtpPacket>& packets, const std::string& path, int width, int height)
{
    const vxtest::Rebuilt rebuilt = vxtest::rebuild_h264(packets, 96);
    std::ofstream es(path, std::ios::binary);
    for (const auto& frame : rebuilt.frames) {
        es.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
    }
    es.close();
    const auto probe = vxtest::video_wire::probe_pictures(path, "h264", width, height);
    EXPECT_GT(probe.frames, 5) << path;
    EXPECT_EQ(probe.wrong_size, 0) << path;
}

// One stream of one SSRC, its sequence unbroken, and no gap longer than a
// few frame intervals around `at`.
void expect_untouched(const std::vector<RtpPacket>& packets, std::chrono::steady_clock::time_point at)
{
    ASSERT_GT(packets.size(), 20u);
    for (size_t i = 1; i < packets.size(); ++i) {
        ASSERT_EQ(packets[i].ssrc(), packets[0].ssrc()) << i;
        ASSERT_EQ(packets[i].seq(), static_cast<uint16_t>(packets[i - 1].seq() + 1)) << i;
        if (packets[i].at > at - 1s && packets[i].at < at + 2s) {
            EXPECT_LE(packets[i].at - packets[i - 1].at, 4 * kFrameInterval) << i;
        }
    }
}

class ManyPushersTest : public vxtest::DaemonFixture {
protected:
    std::string clip()
    {
        const std::string path = dir.file("clip.mp4");
        EXPECT_TRUE(vxtest::make_small_h264_clip(path));
        return path;
    }

    bool reload(const std::string& outcome)
    {
        ::kill(daemon->pid(), SIGHUP);
        return vxtest::wait_until([&] { return log().find(outcome) != std::string::npos; }, 15s);
    }

    std::string metrics(int port) { return vxtest::http_get(port, "GET /metrics HTTP/1.1").body; }

    std::unique_ptr<vxtest::Daemon> daemon;
};

TEST_F(ManyPushersTest, ThirtyTwoStreamAndAReloadSwappingTenLeavesTheOthersAlone)
{
    const std::string path = clip();
    vxtest::PlayServer camera;
    ASSERT_TRUE(camera.ready());
    const int status_port = vxtest::free_port();
    // 0-19: files to plain RTP; 20-23: files to a recording server; 24-31:
    // relays of one camera to plain RTP (one proxy for all of them).
    std::vector<std::unique_ptr<UdpCapture>> udp;
    std::vector<int> udp_ports;
    std::vector<std::unique_ptr<RecordingRtspServer>> rtsp;
    std::vector<std::string> pushers;
    for (int i = 0; i < 32; ++i) {
        const std::string name = "cam-" + std::to_string(i);
        if (i >= 20 && i < 24) {
            rtsp.push_back(std::make_unique<RecordingRtspServer>(vxtest::free_port()));
            pushers.push_back(rtsp_pusher(name, path, rtsp.back()->url()));
            continue;
        }
        udp_ports.push_back(vxtest::free_port());
        udp.push_back(std::make_unique<UdpCapture>(udp_ports.back()));
        pushers.push_back(udp_pusher(name, i < 20 ? path : camera.url("/h264aac"), udp_ports.back()));
    }
    daemon = start(config_xml(status_port, pushers));
    ASSERT_TRUE(vxtest::wait_until(
        [&] {
            for (auto& u : udp) {
                if (u->count() < 30) {
                    return false;
                }
            }
            for (auto& r : rtsp) {
                if (r->video_packets().size() < 30) {
                    return false;
                }
            }
            return true;
        },
        90s))
        << log();

    // Names on standard output, in the metrics and in /status.
    EXPECT_NE(out().find("start pusher : \"cam-7\"\r\n"), std::string::npos) << out();
    const std::string m = metrics(status_port);
    EXPECT_NE(m.find("voxtrel_pushers_configured 32\n"), std::string::npos) << m;
    EXPECT_NE(m.find("voxtrel_pusher_state{pusher=\"cam-31\",state=\"streaming\"} 1\n"), std::string::npos) << m;
    EXPECT_EQ(m.find("pusher=\"32\""), std::string::npos);
    const std::string status = vxtest::http_get(status_port, "GET /status HTTP/1.1").body;
    EXPECT_NE(status.find("\"name\":\"cam-0\""), std::string::npos) << status;

    // Threads stay bounded: the README's map gives at most 5 per pusher
    // besides the process's 4 and 3 per proxy; these pushers send one
    // medium each, so 2 or 3 each (the RTSP ones add a receive thread).
    const int threads = thread_count(daemon->pid());
    std::printf("threads at 32 pushers: %d\n", threads);
    EXPECT_LE(threads, 4 + 32 * 3 + 3);

    // The eight relays share one session with the camera.
    int plays = 0;
    for (size_t at = camera.log().find("] play "); at != std::string::npos; at = camera.log().find("] play ", at + 1)) {
        ++plays;
    }
    EXPECT_EQ(plays, 1) << camera.log();

    // Everything that arrived decodes.
    for (size_t i = 0; i < udp.size(); ++i) {
        expect_decodes(udp[i]->packets(), dir.file("udp" + std::to_string(i) + ".h264"), i < 20 ? 160 : 320,
            i < 20 ? 120 : 240);
    }
    for (size_t i = 0; i < rtsp.size(); ++i) {
        expect_decodes(rtsp[i]->video_packets(), dir.file("rtsp" + std::to_string(i) + ".h264"), 160, 120);
    }

    // Ten file pushers go (cam-0 .. cam-9), ten new ones come at the top.
    std::vector<std::unique_ptr<UdpCapture>> fresh;
    std::vector<std::string> next;
    for (int i = 0; i < 10; ++i) {
        const int port = vxtest::free_port();
        fresh.push_back(std::make_unique<UdpCapture>(port));
        next.push_back(udp_pusher("new-" + std::to_string(i), path, port));
    }
    next.insert(next.end(), pushers.begin() + 10, pushers.end());
    const size_t gone_before = udp[0]->count();
    vxtest::write_file(dir.file("push.cfg"), config_xml(status_port, next));
    const auto hup_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(reload("rtsp_pusher_reload, 22 pushers unchanged, 10 stopped, 10 started")) << log();
    ASSERT_TRUE(vxtest::wait_until(
        [&] {
            for (auto& f : fresh) {
                if (f->count() < 30) {
                    return false;
                }
            }
            return true;
        },
        30s))
        << log();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(udp[0]->count(), gone_before + 30);
    for (size_t i = 10; i < udp.size(); ++i) {
        SCOPED_TRACE("udp " + std::to_string(i));
        expect_untouched(udp[i]->packets(), hup_at);
    }
    for (auto& r : rtsp) {
        expect_untouched(r->video_packets(), hup_at);
        const auto reqs = r->requests();
        EXPECT_EQ(std::count_if(reqs.begin(), reqs.end(), [](const std::string& q) { return q.rfind("ANNOUNCE ", 0) == 0; }), 1);
    }
    const std::string after = metrics(status_port);
    EXPECT_NE(after.find("voxtrel_pusher_state{pusher=\"new-3\",state=\"streaming\"} 1\n"), std::string::npos)
        << after;
    EXPECT_EQ(after.find("pusher=\"cam-3\""), std::string::npos);
    EXPECT_EQ(daemon->stop(SIGTERM), 0);
}

// A named pusher keeps its agent and its label when one is inserted above
// it, and the lines about a failing pusher name it.
TEST_F(ManyPushersTest, AReloadMatchesANamedPusherByItsName)
{
    const std::string path = clip();
    const int status_port = vxtest::free_port();
    RecordingRtspServer lobby(vxtest::free_port());
    RecordingRtspServer above(vxtest::free_port());
    const std::string dead = "rtsp://127.0.0.1:" + std::to_string(vxtest::free_port()) + "/none";
    const std::string named = rtsp_pusher("lobby", path, lobby.url());
    daemon = start(config_xml(status_port, { named, rtsp_pusher("door", path, dead) }));
    ASSERT_TRUE(vxtest::wait_until([&] { return lobby.video_packets().size() >= 30; }, 20s)) << log();
    EXPECT_TRUE(vxtest::wait_until(
        [&] {
            return log().find("rtsp_media_file_thread, pusher \"door\": rtsp_transfer_open failed") != std::string::npos;
        },
        10s))
        << log();
    EXPECT_NE(metrics(status_port).find("voxtrel_pusher_reconnects_total{pusher=\"lobby\"} 0\n"), std::string::npos);

    // Inserted above, unnamed: it takes place 1, the named one keeps its
    // agent, its session and its label.
    vxtest::write_file(dir.file("push.cfg"),
        config_xml(status_port, { rtsp_pusher("", path, above.url()), named, rtsp_pusher("door", path, dead) }));
    const auto hup_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(reload("rtsp_pusher_reload, 2 pushers unchanged, 0 stopped, 1 started")) << log();
    ASSERT_TRUE(vxtest::wait_until([&] { return above.video_packets().size() >= 30; }, 20s)) << log();
    expect_untouched(lobby.video_packets(), hup_at);
    const std::string m = metrics(status_port);
    EXPECT_NE(m.find("voxtrel_pusher_reconnects_total{pusher=\"lobby\"} 0\n"), std::string::npos) << m;
    EXPECT_NE(m.find("voxtrel_pusher_reconnects_total{pusher=\"1\"} 0\n"), std::string::npos) << m;
    EXPECT_EQ(daemon->stop(SIGTERM), 0);
    EXPECT_NE(out().find("end pusher : \"lobby\"\r\n"), std::string::npos) << out();
}

// The message pools follow the max_pushers the daemon started with: a
// reload that allows more runs what fits and names each pusher that waits
// for a restart; at the start each pusher over the limit is named too.
TEST_F(ManyPushersTest, PushersOverTheLimitAreNamedAtStartAndAtReload)
{
    const std::string path = clip();
    RecordingRtspServer first(vxtest::free_port());
    RecordingRtspServer second(vxtest::free_port());
    RecordingRtspServer third(vxtest::free_port());
    const std::string head = "<config><log_enable>1</log_enable><log_level>2</log_level><loop_nums>-1</loop_nums>"
                             "<reconn_interval>1</reconn_interval>";
    const std::string one = rtsp_pusher("one", path, first.url());
    const std::string two = rtsp_pusher("two", path, second.url());
    const std::string three = rtsp_pusher("three", path, third.url());
    daemon = start(head + one + two + three + "</config>");
    ASSERT_TRUE(vxtest::wait_until([&] { return second.video_packets().size() >= 10; }, 20s)) << log();
    EXPECT_NE(log().find("[WARN] rtsp_read_config, pusher 3 (\"three\") is over max_pushers 2, refused"),
        std::string::npos)
        << log();
    EXPECT_TRUE(third.requests().empty());

    vxtest::write_file(dir.file("push.cfg"), head + "<max_pushers>3</max_pushers>" + three + one + two + "</config>");
    ASSERT_TRUE(reload("rtsp_pusher_reload, 1 pushers unchanged, 1 stopped, 1 started")) << log();
    EXPECT_NE(log().find("[WARN] rtsp_pusher_reload, pusher \"two\" (src " + path
                  + ") is over the 2 pushers the daemon started with, refused until a restart"),
        std::string::npos)
        << log();
    EXPECT_TRUE(vxtest::wait_until([&] { return third.video_packets().size() >= 10; }, 20s)) << log();
    EXPECT_EQ(daemon->stop(SIGTERM), 0);
}

} // namespace
