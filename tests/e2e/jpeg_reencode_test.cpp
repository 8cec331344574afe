// Motion JPEG that RTP/JPEG cannot describe, sent as JPEG at its own size
// by the real daemon: from a file and from an HTTP camera, with the
// optimised Huffman tables ffmpeg's encoder writes by default, or sampled
// in a way RFC 2435 has no type for. Every picture must arrive as RTP/JPEG
// that ffmpeg decodes at the source's size, the daemon saying once, at INFO,
// that it re-encodes them, and never refusing a picture.

#include "support/daemon_fixture.h"
#include "support/media_tools.h"
#include "support/relay_frames.h"
#include "support/test_util.h"
#include "support/mjpeg_camera.h"
#include "support/video_wire.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using vxtest::RtpPacket;

namespace {

constexpr int kFrames = 25;
constexpr const char* kDecision = "re-encoding them to baseline jpeg at ";

size_t occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

struct ReencodeCase {
    const char* name;
    bool camera;            // an HTTP camera, else a file
    const char* encoder;    // ffmpeg output options of the source's pictures
    const char* video;      // the pusher's video element
    int width;
    int height;
};

void PrintTo(const ReencodeCase& c, std::ostream* os) { *os << c.name; }

class JpegReencodeTest : public vxtest::DaemonFixture, public ::testing::WithParamInterface<ReencodeCase> { };

TEST_P(JpegReencodeTest, EveryPictureArrivesAsBaselineJpegAndTheChoiceIsSaidOnce)
{
    const ReencodeCase& c = GetParam();
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    const std::string lavfi = "-f lavfi -i testsrc2=size=" + size + ":rate=25 -frames:v " + std::to_string(kFrames)
        + " -c:v mjpeg " + c.encoder;
    std::string src;
    std::unique_ptr<vxtest::PeerScript> camera;
    vxtest::TempDir camera_dir;
    if (c.camera) {
        const std::string frames = camera_dir.file("frames");
        ASSERT_EQ(vxtest::run({ "mkdir", "-p", frames }, 10s).status, 0);
        ASSERT_TRUE(vxtest::ffmpeg(lavfi + " -f image2 '" + frames + "/%04d.jpg'"));
        camera = vxtest::start_mjpeg_camera(frames);
        ASSERT_TRUE(camera->ready()) << camera->log();
        src = vxtest::mjpeg_camera_url(*camera);
    } else {
        src = dir.file("camera.avi");
        ASSERT_TRUE(vxtest::ffmpeg(lavfi + " '" + src + "'"));
    }

    const int vport = vxtest::free_port(true);
    std::vector<RtpPacket> packets;
    {
        vxtest::UdpCapture cap(vport);
        auto d = start("<config><log_enable>1</log_enable><log_level>1</log_level><loop_nums>1</loop_nums>"
                       "<reconn_interval>1</reconn_interval><pusher><src>"
            + src + "</src><transfer><mode>UDP</mode><ip>127.0.0.1</ip><vport>" + std::to_string(vport)
            + "</vport><aport>" + std::to_string(vport + 10) + "</aport></transfer>" + c.video
            + "</pusher></config>");
        if (c.camera) {
            EXPECT_TRUE(vxtest::wait_until([&] { return vxtest::rebuild_jpeg(cap.packets()).frames.size() > 60; }, 20s))
                << log();
        } else {
            EXPECT_TRUE(wait_pusher_end(20s)) << out() << log();
            std::this_thread::sleep_for(300ms);
        }
        packets = cap.packets();
        EXPECT_EQ(d->stop(SIGTERM), 0);
    }
    const std::string text = log();
    EXPECT_EQ(occurrences(text, "rtp_jpeg_video_tx, "), 0u) << "pictures were refused\n" << text;
    EXPECT_EQ(occurrences(text, kDecision + size), 1u) << text;
    EXPECT_EQ(occurrences(text, kDecision), 1u) << text;
    const size_t at = text.find(kDecision);
    if (at != std::string::npos) {
        const size_t begin = text.rfind('\n', at);
        EXPECT_NE(text.substr(begin + 1, at - begin).find("[INFO]"), std::string::npos) << "said at INFO";
    }

    ASSERT_FALSE(packets.empty()) << text;
    const auto frames = vxtest::rebuild_jpeg(packets).frames;
    if (!c.camera) {
        EXPECT_EQ(static_cast<int>(frames.size()), kFrames) << "every picture of the file";
    }
    const std::string path = dir.file("arrived.mjpeg");
    {
        std::ofstream es(path, std::ios::binary);
        for (const auto& f : frames) {
            es.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
        }
    }
    const auto probe = vxtest::video_wire::probe_pictures(path, "mjpeg", c.width, c.height);
    EXPECT_EQ(probe.frames, static_cast<int>(frames.size())) << probe.other_output;
    EXPECT_EQ(probe.wrong_size, 0);
    EXPECT_EQ(probe.other_output, "") << "decoder complaints";
}

INSTANTIATE_TEST_SUITE_P(Sources, JpegReencodeTest,
    ::testing::Values(
        ReencodeCase { "FileOptimisedHuffman", false, "-pix_fmt yuvj420p -huffman optimal",
            "<video><codec>JPEG</codec><width>320</width><height>240</height></video>", 320, 240 },
        // Nothing said of the video: the source's codec at its size, with
        // the tables ffmpeg's encoder optimises unless told otherwise.
        ReencodeCase { "FileDefaultHuffmanSourcesCodec", false, "-pix_fmt yuvj420p", "<video></video>", 320, 240 },
        // ffmpeg writes 4:2:2 as luminance 2x2 and chroma 1x2, 4:4:4 as 2x2
        // and 2x2: neither has the 1x1 chroma of RTP/JPEG's types.
        ReencodeCase { "FileChroma422", false, "-pix_fmt yuvj422p -huffman default",
            "<video><codec>JPEG</codec></video>", 320, 240 },
        ReencodeCase { "FileChroma444", false, "-pix_fmt yuvj444p -huffman default",
            "<video><codec>JPEG</codec></video>", 320, 240 },
        ReencodeCase { "CameraOptimisedHuffman", true, "-pix_fmt yuvj420p -huffman optimal -q:v 5",
            "<video><codec>JPEG</codec><width>640</width><height>360</height></video>", 640, 360 },
        ReencodeCase { "CameraDefaultHuffmanSourcesCodec", true, "-pix_fmt yuvj420p -q:v 5", "<video></video>", 640,
            360 }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
