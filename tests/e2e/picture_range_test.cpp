// Picture levels through a transcode, end to end: a picture with a black
// and a grey half, as a full-range Motion-JPEG file or camera and as a
// limited-range H.264 file, sent by the real daemon as another codec at the
// source's own size and at another size over plain RTP. What arrives is
// rebuilt, decoded by ffmpeg, and each half must show the level the source
// shows (in display terms, whatever the range), the output marked with the
// range of its codec.

#include "support/daemon_fixture.h"
#include "support/media_tools.h"
#include "support/relay_frames.h"
#include "support/test_util.h"
#include "support/mjpeg_camera.h"
#include "support/video_wire.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using vxtest::RtpPacket;

namespace {

// Encodes one two-tone picture as a full-range Motion-JPEG file, a limited-range H.264 file and a
// set of JPEG images, once per test process, and shares them between the cases. Each case measures
// its source, lets the daemon transcode it from the file or from an HTTP camera, captures the RTP
// packets and rebuilds them into a file. The same measuring function then reads that file, so
// source and output are compared on one display scale. The sources must exist before a case
// starts, and the packets must be taken before the capture closes.
constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kSmallWidth = 160;
constexpr int kSmallHeight = 120;
constexpr int kFrames = 50;
// In display levels out of 255. Wide enough for coding loss, yet narrow enough to catch a missed
// range conversion: a full-range grey of 191 passed on unchanged but marked limited would measure
// (191 - 16) * 255 / 219 = 203.8, about 13 too high, and a black of 0 would measure -18.6.
constexpr double kTolerance = 4.0;

// Left half black, right half a light grey, as lavfi draws them.
const std::string kPicture = "color=c=0xBFBFBF:size=" + std::to_string(kWidth) + "x" + std::to_string(kHeight)
    + ":rate=25,drawbox=x=0:y=0:w=" + std::to_string(kWidth / 2) + ":h=" + std::to_string(kHeight)
    + ":color=black:t=fill";

// The paths point into dir, so they are good only as long as this object lives; sources() keeps it
// in a static for that reason.
struct Sources {
    vxtest::TempDir dir;
    std::string mjpeg; // full range
    std::string h264;  // limited range
    std::string frames; // the full-range pictures one by one, for the camera
    bool ok = false;
};

// The first call makes the files and later calls return the same object. A failure is not retried:
// ok stays false and every later case stops in SetUp.
const Sources& sources()
{
    static Sources s;
    static const bool made = [] {
        s.mjpeg = s.dir.file("full.avi");
        s.h264 = s.dir.file("limited.mp4");
        s.frames = s.dir.file("frames");
        const std::string frames = std::to_string(kFrames);
        // The order matters, as the last step splits the AVI made by the first. It copies the JPEG
        // data without encoding again, so the camera shows the same levels as the file. The echo
        // runs only if mkdir succeeded, which makes its output the success sign.
        s.ok = vxtest::ffmpeg("-f lavfi -i '" + kPicture + "' -frames:v " + frames
                   + " -c:v mjpeg -pix_fmt yuvj420p -q:v 2 -huffman default '" + s.mjpeg + "'")
            && vxtest::ffmpeg("-f lavfi -i '" + kPicture + "' -frames:v " + frames
                + " -c:v libx264 -preset fast -bf 0 -g 25 -pix_fmt yuv420p -color_range tv '" + s.h264 + "'")
            && vxtest::shell("mkdir -p '" + s.frames + "' && echo ok").find("ok") != std::string::npos
            && vxtest::ffmpeg("-i '" + s.mjpeg + "' -c copy -f image2 '" + s.frames + "/%04d.jpg'");
        return true;
    }();
    (void)made;
    return s;
}

// The display levels (0 black .. 255 white) of the middle of each half of
// one decoded picture, and the range the stream is marked with.
struct Levels {
    // Outside anything half() can return (about -18.6 to 278.3), so a level that was never
    // measured cannot pass for a real one.
    double black = -1000;
    double grey = -1000;
    bool full = false;
    int width = 0;
    int height = 0;
    std::string error;
};

// Probes the stream for size, pixel format and range, then decodes it to raw planes and averages
// the luma of each half. On failure error is set and the levels keep their defaults, so callers
// check error first.
Levels measure(const std::string& path, const std::string& format)
{
    Levels l;
    const std::string info = vxtest::shell("ffprobe -v error -f " + format + " -i '" + path
        + "' -select_streams v:0 -show_entries stream=width,height,pix_fmt,color_range -of default=nw=1");
    std::istringstream in(info);
    std::string line;
    std::string pix_fmt;
    std::string range;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        const std::string k = line.substr(0, eq);
        const std::string v = line.substr(eq + 1);
        if (k == "width") {
            l.width = std::atoi(v.c_str());
        } else if (k == "height") {
            l.height = std::atoi(v.c_str());
        } else if (k == "pix_fmt") {
            pix_fmt = v;
        } else if (k == "color_range") {
            range = v;
        }
    }
    // The yuvj formats imply full range by name; other formats need the explicit pc mark. A stream
    // with no range mark therefore counts as limited.
    l.full = pix_fmt.rfind("yuvj", 0) == 0 || range == "pc";
    // Bytes per pixel over all three 8-bit planes: a 320x240 picture in 4:2:0 takes 320 * 240 *
    // 1.5 = 115200 bytes. Zero stands for a format not handled here.
    double per_pixel = 0;
    if (pix_fmt == "yuv420p" || pix_fmt == "yuvj420p") {
        per_pixel = 1.5;
    } else if (pix_fmt == "yuv422p" || pix_fmt == "yuvj422p") {
        per_pixel = 2;
    } else if (pix_fmt == "yuv444p" || pix_fmt == "yuvj444p") {
        per_pixel = 3;
    }
    // Also keeps the frame size below from being zero, which the division by it relies on.
    if (per_pixel == 0 || l.width <= 0 || l.height <= 0) {
        l.error = "unexpected stream: " + info;
        return l;
    }
    // The pictures as decoded, no conversion: rawvideo takes every format.
    const std::string raw = path + ".yuv";
    // Raw output has no headers or padding, so pictures can be found by size alone. -y lets a
    // later case measure the same source again over the old file.
    const vxtest::RunResult r = vxtest::run(
        { "ffmpeg", "-nostdin", "-v", "error", "-y", "-f", format, "-i", path, "-f", "rawvideo", raw }, 60s);
    const std::string bytes = vxtest::read_file(raw);
    const size_t frame = static_cast<size_t>(l.width * l.height * per_pixel);
    // Rounds down, so a cut-off last picture is not counted.
    const size_t frames = bytes.size() / frame;
    if (r.status != 0 || frames == 0) {
        l.error = "nothing decoded";
        return l;
    }
    // A picture from the middle: past the first key picture's start.
    const unsigned char* y = reinterpret_cast<const unsigned char*>(bytes.data()) + frame * (frames / 2);
    // Averages a block in the middle of one half, away from the edge between them, where scaling
    // and compression mix the two levels. At 320x240 that is rows 60 to 179 and columns 40 to 119
    // for the left half, 200 to 279 for the right.
    auto half = [&](int which) {
        double sum = 0;
        int n = 0;
        for (int row = l.height / 4; row < l.height * 3 / 4; ++row) {
            for (int x = which * l.width / 2 + l.width / 8; x < which * l.width / 2 + l.width * 3 / 8; ++x) {
                // The luma plane comes first in each picture, with rows exactly width bytes apart,
                // so chroma is never read.
                sum += y[static_cast<size_t>(row) * l.width + x];
                ++n;
            }
        }
        const double mean = sum / n;
        // Limited range puts black at 16 and white at 235: a luma of 180 becomes 164 * 255 / 219,
        // about 191. Full-range luma already is the display level.
        return l.full ? mean : (mean - 16.0) * 255.0 / 219.0;
    };
    l.black = half(0);
    l.grey = half(1);
    return l;
}

// What arrived as one file ffmpeg can read, and its format name.
std::pair<std::string, std::string> rebuild(const std::vector<RtpPacket>& packets, const std::string& codec,
    const vxtest::TempDir& dir)
{
    std::vector<uint8_t> es;
    std::string format;
    if (codec == "H264" || codec == "H265") {
        es = vxtest::depacketize_h26x(packets, codec == "H265");
        format = codec == "H265" ? "hevc" : "h264";
    } else if (codec == "MP4") {
        // The payloads joined in order already form the elementary stream, so no headers need
        // rebuilding as for the other codecs.
        es = vxtest::video_wire::concat_payloads(packets);
        format = "m4v";
    } else {
        for (const auto& f : vxtest::rebuild_jpeg(packets).frames) {
            es.insert(es.end(), f.begin(), f.end());
        }
        format = "mjpeg";
    }
    // format serves both as the file extension and as the ffmpeg input format that measure() is
    // given.
    const std::string path = dir.file("arrived." + format);
    vxtest::write_file(path, std::string(es.begin(), es.end()));
    return { path, format };
}

// A camera case must also set full_source: the camera always serves the full-range JPEGs, and
// full_source picks the file the result is compared with.
struct RangeCase {
    const char* name;
    bool camera;       // relayed from an HTTP Motion-JPEG camera, else a file
    bool full_source;  // the Motion-JPEG source, else the H.264 file
    const char* codec; // target
    bool resize;
};

// GoogleTest finds this by argument type and prints the case name instead of the raw bytes of the
// struct.
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class PictureRangeTest : public vxtest::DaemonFixture, public ::testing::WithParamInterface<RangeCase> {
protected:
    void SetUp() override
    {
        // A fatal failure here returns before the daemon fixture is set up, and GoogleTest then
        // skips the test body.
        ASSERT_TRUE(sources().ok) << "ffmpeg could not make the sources";
        DaemonFixture::SetUp();
    }
};

TEST_P(PictureRangeTest, BlackAndGreyArriveAtTheSourcesLevels)
{
    const RangeCase& c = GetParam();
    const Sources& src = sources();
    const int width = c.resize ? kSmallWidth : kWidth;
    const int height = c.resize ? kSmallHeight : kHeight;
    // The MP4 file is read by ffmpeg's mov demuxer, hence the format name.
    const Levels source = measure(c.full_source ? src.mjpeg : src.h264, c.full_source ? "avi" : "mov");
    ASSERT_EQ(source.error, "");
    // Without this a source encoded in the wrong range would leave the case passing with no
    // conversion tested.
    ASSERT_EQ(source.full, c.full_source);
    // The source itself: a black and a grey apart.
    ASSERT_LT(source.black, 10);
    ASSERT_GT(source.grey, 150);

    // Declared outside the capture block so that the camera outlives the daemon reading from it.
    std::unique_ptr<vxtest::PeerScript> camera;
    std::string url;
    if (c.camera) {
        camera = vxtest::start_mjpeg_camera(src.frames);
        ASSERT_TRUE(camera->ready()) << camera->log();
        url = vxtest::mjpeg_camera_url(*camera);
    }

    const int vport = vxtest::free_port(true);
    std::vector<RtpPacket> packets;
    {
        // Opened before the daemon starts, so the first packets, which a decoder needs to begin,
        // are not missed.
        vxtest::UdpCapture cap(vport);
        const std::string config = "<config><log_enable>1</log_enable><log_level>1</log_level><loop_nums>1"
                                   "</loop_nums><reconn_interval>1</reconn_interval><pusher><src>"
            + (c.camera ? url : c.full_source ? src.mjpeg : src.h264)
            + "</src><transfer><mode>UDP</mode><ip>127.0.0.1</ip><vport>" + std::to_string(vport) + "</vport><aport>"
            + std::to_string(vport + 10) + "</aport></transfer><video><codec>" + c.codec + "</codec><width>"
            + std::to_string(width) + "</width><height>" + std::to_string(height)
            + "</height><bitrate>1500</bitrate></video></pusher></config>";
        auto d = start(config);
        if (c.camera) {
            // A camera has no end to wait for, so enough packets for several pictures must do. A
            // file case waits for the pusher to finish instead.
            EXPECT_TRUE(vxtest::wait_until([&] { return cap.count() > 150; }, 20s)) << log();
        } else {
            EXPECT_TRUE(wait_pusher_end(20s)) << out() << log();
            // Lets the last datagrams reach the capture after the pusher has ended.
            std::this_thread::sleep_for(300ms);
        }
        packets = cap.packets();
        EXPECT_EQ(d->stop(SIGTERM), 0);
    }
    ASSERT_FALSE(packets.empty()) << log();
    const auto [path, format] = rebuild(packets, c.codec, dir);
    const Levels got = measure(path, format);
    ASSERT_EQ(got.error, "") << log();
    EXPECT_EQ(got.width, width);
    EXPECT_EQ(got.height, height);
    // The mark follows the target codec and not the source: JPEG output is full range, the other
    // codecs limited.
    EXPECT_EQ(got.full, std::string(c.codec) == "JPEG") << "the range the output is marked with";
    // Compared with the measured source, not the nominal colour, so loss from encoding the source
    // does not count against the daemon.
    EXPECT_NEAR(got.black, source.black, kTolerance) << "black patch";
    EXPECT_NEAR(got.grey, source.grey, kTolerance) << "grey patch";
    ::testing::Test::RecordProperty("levels", std::to_string(got.black) + " " + std::to_string(got.grey));
}

// The names become part of the test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Pairs, PictureRangeTest,
    ::testing::Values(RangeCase { "FullFileToH264SameSize", false, true, "H264", false },
        RangeCase { "FullFileToH264Resized", false, true, "H264", true },
        RangeCase { "FullFileToH265SameSize", false, true, "H265", false },
        RangeCase { "FullFileToH265Resized", false, true, "H265", true },
        RangeCase { "FullFileToMpeg4SameSize", false, true, "MP4", false },
        RangeCase { "FullFileToMpeg4Resized", false, true, "MP4", true },
        RangeCase { "FullFileToJpegResized", false, true, "JPEG", true },
        RangeCase { "LimitedFileToH264Resized", false, false, "H264", true },
        RangeCase { "LimitedFileToH265SameSize", false, false, "H265", false },
        RangeCase { "LimitedFileToH265Resized", false, false, "H265", true },
        RangeCase { "LimitedFileToMpeg4SameSize", false, false, "MP4", false },
        RangeCase { "LimitedFileToMpeg4Resized", false, false, "MP4", true },
        RangeCase { "LimitedFileToJpegSameSize", false, false, "JPEG", false },
        RangeCase { "LimitedFileToJpegResized", false, false, "JPEG", true },
        RangeCase { "CameraToH264SameSize", true, true, "H264", false },
        RangeCase { "CameraToH264Resized", true, true, "H264", true },
        RangeCase { "CameraToH265SameSize", true, true, "H265", false },
        RangeCase { "CameraToMpeg4SameSize", true, true, "MP4", false },
        RangeCase { "CameraToJpegResized", true, true, "JPEG", true }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
