// SIGHUP reads the configuration file again while the pushers run: what is
// unchanged keeps streaming untouched, what changed is published anew, what
// is gone is torn down, and a file that cannot be used or has errors
// changes nothing.

#include "support/daemon_fixture.h"
#include "support/media_tools.h"
#include "support/daemon.h"
#include "support/rtsp_test_server.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using vxtest::RecordingRtspServer;
using vxtest::RtpPacket;

namespace {

constexpr auto kFrameInterval = 40ms; // the clip's 25 fps

std::string pusher_xml(const std::string& src, const std::string& url, const std::string& extra = "")
{
    return "<pusher><src>" + src + "</src><transfer><mode>RTSP</mode><rtspurl>" + url
        + "</rtspurl></transfer><video><codec>H264</codec></video>" + extra + "</pusher>";
}

std::string config_xml(const std::vector<std::string>& pushers)
{
    std::string x = "<config><log_enable>1</log_enable><log_level>2</log_level><loop_nums>-1</loop_nums>"
                    "<reconn_interval>1</reconn_interval>";
    for (const auto& p : pushers) {
        x += p;
    }
    return x + "</config>";
}

int count_method(RecordingRtspServer& server, const std::string& method)
{
    const auto reqs = server.requests();
    return static_cast<int>(std::count_if(
        reqs.begin(), reqs.end(), [&](const std::string& r) { return r.rfind(method + " ", 0) == 0; }));
}

class ReloadTest : public vxtest::DaemonFixture {
protected:
    std::string clip()
    {
        const std::string path = dir.file("clip.mp4");
        EXPECT_TRUE(vxtest::make_small_h264_clip(path));
        return path;
    }

    void write_config(const std::string& text) { vxtest::write_file(dir.file("push.cfg"), text); }

    bool wait_log(const std::string& text, std::chrono::milliseconds timeout)
    {
        return vxtest::wait_until([&] { return log().find(text) != std::string::npos; }, timeout);
    }

    // One SIGHUP, and the reload's outcome in the log (the n-th such line).
    bool reload(const std::string& outcome, int nth)
    {
        ::kill(daemon->pid(), SIGHUP);
        return vxtest::wait_until(
            [&] {
                const std::string text = log();
                size_t at = 0;
                for (int i = 0; i < nth; ++i) {
                    at = text.find(outcome, i == 0 ? 0 : at + 1);
                    if (at == std::string::npos) {
                        return false;
                    }
                }
                return true;
            },
            10s);
    }

    std::unique_ptr<vxtest::Daemon> daemon;
};

TEST_F(ReloadTest, UnchangedPushersStreamOnChangedOnesStartAgain)
{
    const std::string path = clip();
    RecordingRtspServer steady(vxtest::free_port());
    RecordingRtspServer changing(vxtest::free_port());
    const std::string kept = pusher_xml(path, steady.url());
    daemon = start(config_xml({ kept, pusher_xml(path, changing.url()) }));
    ASSERT_TRUE(vxtest::wait_until([&] { return steady.records() >= 1 && changing.records() >= 1; }, 15s)) << log();
    std::this_thread::sleep_for(1s);

    // A file that is not well-formed, then one that is not there: refused,
    // nothing stops.
    write_config("<config><pusher><src>x</src></config>");
    ASSERT_TRUE(reload("rtsp_pusher_reload, config file " + dir.file("push.cfg") + " not reloaded: not well-formed XML",
        1))
        << log();
    std::remove(dir.file("push.cfg").c_str());
    ASSERT_TRUE(reload("[ERROR] rtsp_pusher_reload, config file " + dir.file("push.cfg")
            + " not reloaded: No such file or directory; the pushers run on unchanged",
        1))
        << log();
    std::this_thread::sleep_for(500ms);
    const size_t steady_before = steady.video_packets().size();
    const size_t changing_before = changing.video_packets().size();
    std::this_thread::sleep_for(1s);
    EXPECT_GT(steady.video_packets().size(), steady_before);
    EXPECT_GT(changing.video_packets().size(), changing_before);
    EXPECT_EQ(count_method(steady, "TEARDOWN") + count_method(changing, "TEARDOWN"), 0);

    // The unchanged pusher now comes second; the other one gains audio, and
    // a misspelled element is named.
    write_config(config_xml({ pusher_xml(path, changing.url(),
                                  "<audio><codec>G711A</codec><samplerate>8000</samplerate><channels>1</channels>"
                                  "<bitrat>64</bitrat></audio>"),
        kept }));
    const auto hup_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(reload("rtsp_pusher_reload, 1 pushers unchanged, 1 stopped, 1 started", 1)) << log();
    EXPECT_TRUE(wait_log("[WARN] rtsp_read_config, pusher 1: audio/bitrat \"64\" is not an element of audio, ignored",
        1s))
        << log();
    ASSERT_TRUE(vxtest::wait_until([&] { return changing.records() >= 2; }, 15s)) << log();
    EXPECT_EQ(count_method(changing, "TEARDOWN"), 1);
    EXPECT_EQ(count_method(changing, "ANNOUNCE"), 2);
    EXPECT_NE(changing.announced_sdp().find("m=audio"), std::string::npos) << changing.announced_sdp();
    std::this_thread::sleep_for(1s);

    // The unchanged one never noticed: one session, one RTP stream without
    // a hole around the reload.
    EXPECT_EQ(count_method(steady, "ANNOUNCE"), 1);
    EXPECT_EQ(count_method(steady, "TEARDOWN"), 0);
    EXPECT_EQ(steady.connections(), 1);
    const auto packets = steady.video_packets();
    ASSERT_GT(packets.size(), 50u); // some 3 s of a small picture, mostly a packet a frame
    for (size_t i = 1; i < packets.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(packets[i].ssrc(), packets[0].ssrc());
        ASSERT_EQ(packets[i].seq(), static_cast<uint16_t>(packets[i - 1].seq() + 1));
        if (packets[i].at > hup_at - 1s && packets[i].at < hup_at + 2s) {
            // Two frame intervals, plus one for a busy machine.
            EXPECT_LE(packets[i].at - packets[i - 1].at, 3 * kFrameInterval);
        }
    }

    // The changed one is gone from the file: it is torn down.
    write_config(config_xml({ kept }));
    ASSERT_TRUE(reload("rtsp_pusher_reload, 1 pushers unchanged, 1 stopped, 0 started", 1)) << log();
    EXPECT_TRUE(vxtest::wait_until([&] { return count_method(changing, "TEARDOWN") == 2; }, 5s));
    EXPECT_EQ(count_method(steady, "TEARDOWN"), 0);
    EXPECT_EQ(daemon->stop(SIGTERM), 0);
}

// A file with one error (the stream's own port out of range) is refused as
// a whole: the stream it would have stopped goes on as it was, one RTP
// stream without a hole. The check says the same of the file, while the
// daemon runs. A file with warnings only is put in force, its lines on
// standard output.
TEST_F(ReloadTest, FileWithErrorsChangesNothing)
{
    const std::string path = clip();
    const int vport = vxtest::free_port();
    vxtest::UdpCapture udp(vport);
    const auto udp_pusher = [&](const std::string& port) {
        return "<pusher><src>" + path + "</src><transfer><mode>UDP</mode><ip>127.0.0.1</ip><vport>" + port
            + "</vport></transfer><video><codec>H264</codec></video></pusher>";
    };
    const std::string good = config_xml({ udp_pusher(std::to_string(vport)) });
    daemon = start(good);
    ASSERT_TRUE(vxtest::wait_until([&] { return udp.count() >= 10; }, 15s)) << log();

    write_config(config_xml({ udp_pusher("70000") }));
    const std::string cfg = dir.file("push.cfg");
    const std::string finding = "pusher 1 refused: transfer/vport \"70000\" is not a port (1-65535)";
    const auto hup_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(reload("[ERROR] rtsp_pusher_reload, reload of config file " + cfg + " refused: 1 errors, the first: "
            + finding + "; the pushers run on unchanged\r\n",
        1))
        << log();
    EXPECT_TRUE(vxtest::wait_until([&] { return out().find("Reload of config file " + cfg + " refused") != std::string::npos; }, 2s))
        << out();
    EXPECT_NE(out().find(finding + "\r\n"), std::string::npos) << out();
    EXPECT_EQ(log().find("rtsp_pusher_reload, config file " + cfg + " read"), std::string::npos) << log();

    const auto check = vxtest::run_voxtrel({ "-t", "-c", cfg }, 10s, dir.path());
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.out, "error: " + finding + "\r\nconfiguration " + cfg + " has 1 errors\r\n");

    std::this_thread::sleep_for(2s);
    const auto packets = udp.packets();
    ASSERT_GT(packets.size(), 50u);
    for (size_t i = 1; i < packets.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(packets[i].ssrc(), packets[0].ssrc());
        ASSERT_EQ(packets[i].seq(), static_cast<uint16_t>(packets[i - 1].seq() + 1));
        if (packets[i].at > hup_at - 1s && packets[i].at < hup_at + 2s) {
            EXPECT_LE(packets[i].at - packets[i - 1].at, 3 * kFrameInterval);
        }
    }
    EXPECT_GE(packets.back().at, hup_at + 1500ms) << "the stream went on";

    // Warnings only: put in force, and said on standard output too.
    write_config(good.substr(0, good.size() - 9) + "<colour>red</colour></config>");
    ASSERT_TRUE(reload("rtsp_pusher_reload, 1 pushers unchanged, 0 stopped, 0 started", 1)) << log();
    EXPECT_NE(out().find("colour \"red\" is not an element of config, ignored\r\n"), std::string::npos) << out();
    EXPECT_NE(log().find("[WARN] rtsp_read_config, colour \"red\" is not an element of config, ignored"),
        std::string::npos)
        << log();
    EXPECT_EQ(daemon->stop(SIGTERM), 0);
}

} // namespace
