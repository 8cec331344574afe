// Cameras whose descriptions have many lines, relayed by the real daemon:
// a description of some 7 KB in 169 lines is taken, by two relays at once
// too, and the pictures arrive decoded; a description of more lines than a
// message may hold is refused with a clear line while the daemon's other
// pusher goes on streaming.

#include "support/daemon_fixture.h"
#include "support/media_tools.h"
#include "support/relay_frames.h"
#include "support/test_util.h"
#include "support/video_wire.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// A scripted camera (tests/peers/rtsp_long_sdp_camera.py) with `lines`
// extra attribute lines of `line_bytes` value bytes (0: three-byte lines).
class Camera {
public:
    Camera(const vxtest::TempDir& dir, const std::string& name, const std::string& clip, int lines, int line_bytes)
        : out_(dir.file(name + ".out"))
        , err_(dir.file(name + ".err"))
        , port_(vxtest::free_port())
    {
        vxtest::Child::Options opts;
        opts.stdout_path = out_;
        opts.stderr_path = err_;
        child_ = std::make_unique<vxtest::Child>(
            std::vector<std::string> { "/usr/bin/python3",
                std::string(VOXTREL_SOURCE_DIR) + "/tests/peers/rtsp_long_sdp_camera.py", "--port",
                std::to_string(port_), "--clip", clip, "--lines", std::to_string(lines), "--line-bytes",
                std::to_string(line_bytes) },
            opts);
    }

    bool said(const std::string& what) const { return vxtest::read_file(out_).find(what) != std::string::npos; }
    bool ready() const { return vxtest::wait_until([&] { return said("READY"); }, 20s); }
    std::string output() const { return vxtest::read_file(out_) + vxtest::read_file(err_); }
    std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(port_) + "/cam"; }

private:
    std::string out_;
    std::string err_;
    int port_;
    std::unique_ptr<vxtest::Child> child_;
};

// A relay pusher of `url` to plain UDP on `vport`.
std::string relay_pusher(const std::string& url, int vport)
{
    return "<pusher><src>" + url + "</src><transfer><mode>UDP</mode><ip>127.0.0.1</ip><vport>"
        + std::to_string(vport) + "</vport><aport>" + std::to_string(vport + 10)
        + "</aport></transfer><video><codec>H264</codec></video></pusher>";
}

std::string config_of(const std::string& pushers)
{
    return "<config><log_enable>1</log_enable><log_level>1</log_level><reconn_interval>1</reconn_interval>" + pushers
        + "</config>";
}

class LongDescriptionTest : public vxtest::DaemonFixture {
protected:
    void SetUp() override
    {
        DaemonFixture::SetUp();
        clip_ = dir.file("cam.h264");
        ASSERT_TRUE(vxtest::ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 50 -g 25 -bf 0 "
                                   "-c:v libx264 -pix_fmt yuv420p '"
            + clip_ + "'"));
    }

    // What arrived at `video` decodes as pictures of the camera's size.
    void expect_decoded_pictures(vxtest::UdpCapture& video, const std::string& name)
    {
        const vxtest::Rebuilt rebuilt = vxtest::rebuild_h264(video.packets(), 96);
        ASSERT_GT(rebuilt.frames.size(), 30u) << name;
        const std::string es_path = dir.file(name + ".h264");
        std::ofstream es(es_path, std::ios::binary);
        for (const auto& frame : rebuilt.frames) {
            es.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
        }
        es.close();
        const auto probe = vxtest::video_wire::probe_pictures(es_path, "h264", 320, 240);
        EXPECT_GT(probe.frames, 30) << name << "\n" << probe.other_output;
        EXPECT_EQ(probe.wrong_size, 0) << name;
    }

    std::string clip_;
};

// Some 7 KB in 169 lines, about what a camera with many vendor attributes
// describes: one such camera alone, and two relayed at once (their
// descriptions parsed at the same moment).
class LongDescriptionRelayTest : public LongDescriptionTest, public ::testing::WithParamInterface<int> { };

TEST_P(LongDescriptionRelayTest, EveryCameraIsRelayedAndItsPicturesDecode)
{
    const int count = GetParam();
    std::vector<std::unique_ptr<Camera>> cameras;
    std::vector<std::unique_ptr<vxtest::UdpCapture>> targets;
    std::string pushers;
    for (int i = 0; i < count; ++i) {
        cameras.push_back(std::make_unique<Camera>(dir, "camera" + std::to_string(i), clip_, 160, 25));
        ASSERT_TRUE(cameras.back()->ready()) << cameras.back()->output();
        const int vport = vxtest::free_port(true);
        targets.push_back(std::make_unique<vxtest::UdpCapture>(vport));
        pushers += relay_pusher(cameras.back()->url(), vport);
    }
    // The camera tells its description's size and lines.
    EXPECT_TRUE(cameras.front()->said("READY 6862 169")) << cameras.front()->output();

    auto d = start(config_of(pushers));
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(vxtest::wait_until([&] { return targets[i]->count() > 150; }, 20s))
            << "camera " << i << ": " << targets[i]->count() << " packets\n" << log();
    }
    EXPECT_EQ(d->stop(SIGTERM), 0);
    const std::string text = log();
    EXPECT_EQ(text.find("hdrv_buf_get_idle return NULL"), std::string::npos) << text;
    EXPECT_EQ(text.find("lines in one message"), std::string::npos) << text;
    for (int i = 0; i < count; ++i) {
        expect_decoded_pictures(*targets[i], "relayed" + std::to_string(i));
    }
}

INSTANTIATE_TEST_SUITE_P(Cameras, LongDescriptionRelayTest, ::testing::Values(1, 2),
    [](const ::testing::TestParamInfo<int>& info) { return info.param == 1 ? "One" : "TwoAtOnce"; });

// Twelve thousand three-byte lines (60 KB, within the message limit) are
// refused at the line bound, again at every try, while the other pusher's
// camera streams throughout; neither runs short of line records.
TEST_F(LongDescriptionTest, AMessageOfTooManyLinesIsRefusedWhileAnotherPusherStreams)
{
    Camera good(dir, "good", clip_, 160, 25);
    Camera hostile(dir, "hostile", clip_, 12000, 0);
    ASSERT_TRUE(good.ready()) << good.output();
    ASSERT_TRUE(hostile.ready()) << hostile.output();
    EXPECT_TRUE(hostile.said("READY 60252 12009")) << hostile.output();

    const int vport = vxtest::free_port(true);
    vxtest::UdpCapture video(vport);
    const int hostile_vport = vxtest::free_port(true);
    vxtest::UdpCapture hostile_video(hostile_vport);
    auto d = start(config_of(relay_pusher(hostile.url(), hostile_vport) + relay_pusher(good.url(), vport)));

    const std::string refusal = "[ERROR] rtsp_line_parse, more than 512 lines in one message, refusing\r\n";
    ASSERT_TRUE(vxtest::wait_until([&] { return log().find(refusal) != std::string::npos; }, 20s)) << log();
    ASSERT_TRUE(vxtest::wait_until([&] { return video.count() > 100; }, 20s)) << log();
    // The hostile camera is asked again and again, and refused each time,
    // while the good one goes on.
    const auto refusals = [&] {
        const std::string text = log();
        int n = 0;
        for (size_t at = text.find(refusal); at != std::string::npos; at = text.find(refusal, at + 1)) {
            ++n;
        }
        return n;
    };
    const size_t before = video.count();
    ASSERT_TRUE(vxtest::wait_until([&] { return refusals() >= 3; }, 20s)) << log();
    EXPECT_GT(video.count(), before + 50) << log();
    EXPECT_EQ(d->stop(SIGTERM), 0);

    const std::string text = log();
    EXPECT_EQ(text.find("hdrv_buf_get_idle return NULL"), std::string::npos) << text;
    EXPECT_EQ(hostile_video.count(), 0u);
    EXPECT_FALSE(hostile.said("play"));
    expect_decoded_pictures(video, "good");
}

} // namespace
