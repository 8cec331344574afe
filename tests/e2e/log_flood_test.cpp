// A camera that sends garbage among its stream (random sequence numbers and
// SSRCs, frames on channels never set up, bytes that are no frame) for a
// few seconds, relayed by the real daemon: the log stays small, the lines
// written at start survive, and the log says how many lines it left out.

#include "support/daemon_fixture.h"
#include "support/media_tools.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

class LogFloodTest : public vxtest::DaemonFixture {
protected:
    // Every file of the log ring, in ring order.
    std::string whole_log() const
    {
        std::string all;
        for (int i = 1; i <= 3; ++i) {
            const std::string path = dir.file("voxtrel-" + std::to_string(i) + ".log");
            if (std::filesystem::exists(path)) {
                all += vxtest::read_file(path);
            }
        }
        return all;
    }
};

TEST_F(LogFloodTest, AFloodOfChangingFaultLinesIsBoundedAndCounted)
{
    const std::string clip = dir.file("cam.h264");
    ASSERT_TRUE(vxtest::ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 50 -g 25 -bf 0 -c:v libx264 "
                               "-pix_fmt yuv420p '"
        + clip + "'"));
    const int port = vxtest::free_port();
    vxtest::Child::Options opts;
    opts.stdout_path = dir.file("camera.out");
    opts.stderr_path = dir.file("camera.err");
    constexpr int kFloodSeconds = 4;
    vxtest::Child camera({ "/usr/bin/python3", std::string(VOXTREL_SOURCE_DIR) + "/tests/peers/rtsp_flood_server.py",
                             "--port", std::to_string(port), "--clip", clip, "--seconds",
                             std::to_string(kFloodSeconds), "--per-tick", "200" },
        opts);
    const auto camera_said = [&](const std::string& what) {
        return vxtest::read_file(dir.file("camera.out")).find(what) != std::string::npos;
    };
    ASSERT_TRUE(vxtest::wait_until([&] { return camera_said("READY"); }, 20s))
        << vxtest::read_file(dir.file("camera.err"));

    const int vport = vxtest::free_port(true);
    vxtest::UdpCapture video(vport);
    auto d = start("<config><log_enable>1</log_enable><log_level>1</log_level><reconn_interval>1</reconn_interval>"
                   "<pusher><src>rtsp://127.0.0.1:"
        + std::to_string(port)
        + "/cam</src><transfer><mode>UDP</mode><ip>127.0.0.1</ip><vport>" + std::to_string(vport)
        + "</vport><aport>" + std::to_string(vport + 10)
        + "</aport></transfer><video><codec>H264</codec></video></pusher></config>");
    ASSERT_TRUE(vxtest::wait_until([&] { return camera_said("play"); }, 20s)) << log();
    // What the daemon logged up to the first PLAY: its start-up lines.
    const std::string startup = log();
    ASSERT_FALSE(startup.empty());
    const std::string first_line = startup.substr(0, startup.find('\n') + 1);

    ASSERT_TRUE(vxtest::wait_until([&] { return camera_said("flood over"); }, 30s));
    // Lines held back are told with the next line of their place, which the
    // stream after the flood may never trigger; the flood's last second is
    // told by then or not at all.
    std::this_thread::sleep_for(1s);
    const size_t after_flood = video.count();
    ASSERT_TRUE(vxtest::wait_until([&] { return video.count() > after_flood + 20; }, 10s))
        << "the relay goes on once the garbage stops\n" << log();
    EXPECT_EQ(d->stop(SIGTERM), 0);

    const std::string text = whole_log();
    // Unbounded, the flood writes some 15,000 lines (well over a megabyte):
    // bounded, each place writes a burst and five a second.
    EXPECT_LT(text.size(), 96u * 1024) << text.substr(0, 4000);
    EXPECT_EQ(text.rfind(first_line, 0), 0u) << "the start-up lines are still at the start of the log";
    EXPECT_NE(text.find("rtp_data_rx, prev seq["), std::string::npos);
    EXPECT_NE(text.find("rtp_data_rx, prev ssrc["), std::string::npos);
    EXPECT_NE(text.find("rtsp_tcp_data_rx, magic[0x"), std::string::npos);

    const std::regex told(R"( \((\d+) similar lines left out\)\r\n)");
    long left_out = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), told); it != std::sregex_iterator(); ++it) {
        left_out += std::stol((*it)[1].str());
    }
    EXPECT_GT(left_out, 5000) << "the lines left out are counted in the log";
}

} // namespace
