// Capture devices pushed by the real daemon: an X screen and an xterm window
// on a private Xvfb, encoded as H.264 and JPEG, sent as plain RTP and
// published to a recording RTSP server; a 1 kHz tone recorded through ALSA's
// "default" PCM from a private sound server, in every audio codec. What
// arrives is decoded by ffmpeg and compared with what the devices hold: the
// picture size, the frame rate, the content against an xwd grab, the tone's
// frequency, level and continuity, and the pace of the audio timestamps.

#include "support/audio_checks.h"
#include "support/daemon_fixture.h"
#include "support/http_get.h"
#include "support/media_tools.h"
#include "support/rtsp_test_server.h"
#include "support/test_util.h"
#include "support/tone_server.h"
#include "support/video_wire.h"
#include "support/x11_session.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using vxtest::RtpPacket;
using vxtest::TempDir;
namespace ev = vxtest::video_wire;

namespace {

constexpr int kScreenWidth = 640;
constexpr int kScreenHeight = 480;
// The configuration takes whole frames only, so video_xml casts this to int; a fractional value
// would be pushed truncated but still compared in full.
constexpr double kFrameRate = 25.0;
// At 25 pictures a second this gives about 125 pictures, well above the 50 the tests ask for even
// when start-up is slow.
constexpr auto kPushTime = 5s;
// Against xwd's grab of the same pixels a good picture scores 35 dB or more
// even scaled and JPEG-coded; a picture of other content (a black or stale
// screen, the wrong window, a shifted grab) scores below 20 dB.
constexpr double kMinPsnr = 28.0;
constexpr const char* kWindowTitle = "vxpush";
// The text is printed once and the sleep keeps the xterm open, so the window still shows the same
// picture when xwd grabs it after the daemon has stopped.
constexpr const char* kStaticText
    = "printf 'voxtrel device push\\n0123456789 ABCDEFGHIJ\\nthe quick brown fox\\n'; sleep 600";

std::string video_xml(const std::string& codec, int width, int height)
{
    std::string x = "<video><codec>" + codec + "</codec><framerate>" + std::to_string(static_cast<int>(kFrameRate))
        + "</framerate><bitrate>3000</bitrate>";
    // Width alone decides: at 0 both size elements are left out and the pictures come in the
    // captured size, so a height must accompany any width given.
    if (width > 0) {
        x += "<width>" + std::to_string(width) + "</width><height>" + std::to_string(height) + "</height>";
    }
    return x + "</video>";
}

std::string udp_xml(int vport, int aport)
{
    // Both ports are written even when a pusher has one stream. Callers then pass the captured
    // port plus 10 for the stream they do not listen to.
    return "<mode>UDP</mode><ip>127.0.0.1</ip><vport>" + std::to_string(vport) + "</vport><aport>"
        + std::to_string(aport) + "</aport>";
}

std::string pusher_xml(const std::string& src, const std::string& transfer, const std::string& media)
{
    return "<pusher><src>" + src + "</src><transfer>" + transfer + "</transfer>" + media + "</pusher>";
}

std::string config_xml(const std::string& pushers)
{
    // The tests look for messages in the log, so it must be enabled, and the small reconnect
    // interval lets a rebuilt pusher show up within their waits.
    return "<config><log_enable>1</log_enable><log_level>1</log_level><reconn_interval>1</reconn_interval>"
        + pushers + "</config>";
}

// The packets of one stream, however they travelled.
std::vector<RtpPacket> video_of(const std::vector<RtpPacket>& packets)
{
    std::vector<RtpPacket> v;
    for (const auto& p : packets) {
        // Channel 0 and negative values are kept as the video stream; higher RTSP channels are
        // dropped so that nothing else mixes with the pictures.
        if (p.channel <= 0) {
            v.push_back(p);
        }
    }
    // A picture is whole only at its marker: what follows the last one was
    // cut short by the stop (its parameter sets out, its slices not).
    while (!v.empty() && !v.back().marker()) {
        v.pop_back();
    }
    return v;
}

// Pictures per second, from when the last packet of each picture arrived;
// the first second (encoder start-up) is left out.
double measured_rate(const std::vector<RtpPacket>& packets)
{
    std::vector<std::chrono::steady_clock::time_point> ends;
    for (const auto& f : ev::split_at_markers(packets)) {
        ends.push_back(f.back().at);
    }
    if (ends.size() < 3) {
        return 0;
    }
    // When no picture is a second later than the first, this is end() and n is 0, so the check
    // below returns before the iterator is dereferenced.
    const auto from = std::find_if(ends.begin(), ends.end(), [&](auto t) { return t - ends.front() >= 1s; });
    const auto n = ends.end() - from;
    if (n < 3) {
        return 0;
    }
    const double span = std::chrono::duration<double>(ends.back() - *from).count();
    // n pictures enclose n - 1 intervals: 101 pictures over 4 s give 100 / 4 = 25. Dividing n
    // instead would overstate the rate.
    return span > 0 ? static_cast<double>(n - 1) / span : 0;
}

// The first packet that came `span` or more after the first one.
std::vector<RtpPacket>::const_iterator first_after(const std::vector<RtpPacket>& packets,
    std::chrono::milliseconds span)
{
    // With no packets the predicate never runs, so front() is not touched and end() comes back;
    // callers must check for end() before they dereference.
    return std::find_if(packets.begin(), packets.end(),
        [&](const RtpPacket& p) { return p.at - packets.front().at >= span; });
}

// What ffmpeg rebuilds from RTP/JPEG sent to it as described by an SDP,
// written as Motion-JPEG.
std::string rebuild_jpeg(const std::vector<RtpPacket>& packets, const std::string& dir)
{
    const int port = vxtest::free_port(true);
    const std::string sdp = dir + "/jpeg.sdp";
    const std::string out = dir + "/received.mjpeg";
    // 26 is the static RTP payload type of JPEG, and its clock is 90 kHz.
    vxtest::write_file(sdp, vxtest::rtp_sdp("video", port, 26, "JPEG/90000"));
    vxtest::Child::Options opts;
    opts.stderr_path = dir + "/jpeg_rx.log";
    // The whitelist is needed because ffmpeg opens a local SDP file that leads it on to udp and
    // rtp. Copying the stream avoids a second encoding, so size and content are judged on what was
    // sent, and flushing each packet makes the file grow steadily, which the polling below relies
    // on.
    vxtest::Child rx({ "ffmpeg", "-nostdin", "-v", "error", "-y", "-protocol_whitelist", "file,udp,rtp", "-i", sdp,
                         "-map", "0:v", "-c:v", "copy", "-flush_packets", "1", "-f", "mjpeg", out },
        opts);
    // UDP datagrams sent before ffmpeg has bound the port would be lost. An empty path tells the
    // caller that nothing was rebuilt.
    if (!vxtest::wait_until([&] { return vxtest::udp_port_in_use(port); }, 10s)) {
        return "";
    }
    // The pause between datagrams keeps a burst of several seconds of video from overrunning the
    // receiver's socket buffer.
    vxtest::send_datagrams(port, packets, 200us);
    // ffmpeg writes each picture as it completes: stop once the file stops
    // growing.
    size_t last = 0;
    int unchanged = 0;
    vxtest::wait_until(
        [&] {
            // A missing file counts as size 0, which equals the initial value of last, so an
            // output that never appears also ends the wait after 15 polls instead of using up the
            // whole 10 s.
            const size_t now = std::filesystem::exists(out) ? std::filesystem::file_size(out) : 0;
            unchanged = now == last ? unchanged + 1 : 0;
            last = now;
            return unchanged >= 15;
        },
        10s);
    // On SIGINT ffmpeg closes its output in order; the harder stop follows only if it has not
    // ended after 2 s.
    rx.signal(SIGINT);
    if (!rx.wait_for(2s)) {
        rx.stop(1s);
    }
    return out;
}

// The received stream as a file ffmpeg reads, and its format.
struct Received {
    std::string path;
    std::string format;
};

Received received_file(const std::vector<RtpPacket>& packets, const std::string& codec, const std::string& dir)
{
    // RTP/JPEG leaves the JPEG headers out of the payload, so ffmpeg has to rebuild them from a
    // live session, while H.264 can be put back together from the packets directly.
    if (codec == "JPEG") {
        return { rebuild_jpeg(packets, dir), "mjpeg" };
    }
    const auto es = vxtest::depacketize_h26x(packets, false);
    const std::string path = dir + "/received.h264";
    vxtest::write_file(path, std::string(es.begin(), es.end()));
    return { path, "h264" };
}

// PSNR (dB, average over Y, U, V) of the last received picture against an
// xwd grab scaled to the same size; -1 when the comparison did not run.
double last_picture_psnr(const Received& r, const std::string& xwd, int width, int height, const std::string& dir)
{
    const std::string last = dir + "/last.png";
    // With -update 1 each decoded picture overwrites the same file, so the last one of the stream
    // is left.
    if (!vxtest::ffmpeg("-f " + r.format + " -i '" + r.path + "' -update 1 -f image2 '" + last + "'")) {
        return -1;
    }
    // The grab is scaled to the received size and both sides become yuv444p, since the psnr filter
    // needs inputs of equal size and format. ffmpeg prints the average on stderr, hence the
    // redirection.
    const std::string out = vxtest::shell("ffmpeg -hide_banner -nostdin -i '" + last + "' -i '" + xwd
        + "' -lavfi '[1:v]scale=" + std::to_string(width) + ":" + std::to_string(height)
        + ":flags=bicubic,format=yuv444p[b];[0:v]format=yuv444p[a];[a][b]psnr' -f null - 2>&1");
    std::smatch m;
    static const std::regex kAverage(R"(average:([0-9.]+|inf))");
    if (!std::regex_search(out, m, kAverage)) {
        return -1;
    }
    // Identical pictures give "inf"; 99 stands for it so that the caller can compare plain
    // numbers.
    return m[1].str() == "inf" ? 99.0 : std::atof(m[1].str().c_str());
}

// Unix sockets a process holds: its connections to the X server, when it
// talks to nothing else over them.
int unix_sockets_of(pid_t pid)
{
    std::set<std::string> inodes;
    // This table lists the Unix sockets of the whole network namespace, not just those of the
    // process, so it only tells which inodes are Unix sockets. The links in the fd directory below
    // tell which of them the process holds.
    const std::string table = vxtest::read_file("/proc/" + std::to_string(pid) + "/net/unix");
    std::istringstream in(table);
    std::string line;
    // The first line holds the column titles.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string f;
        // The inode is the seventh column, so after seven reads f holds it. The path that may
        // follow is not read.
        for (int i = 0; i < 7 && fields >> f; ++i) {
        }
        inodes.insert(f);
    }
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        // A descriptor may be closed between the listing and this read; the error code keeps that
        // from throwing, and such an entry is not counted.
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        static const std::regex kSocket(R"(socket:\[(\d+)\])");
        std::smatch m;
        if (!ec && std::regex_match(target, m, kSocket) && inodes.count(m[1].str())) {
            ++n;
        }
    }
    return n;
}

// One X server and one xterm serve all tests of a suite. They are static because gtest creates a
// new fixture object for each test, and a reason found during suite set-up is kept in skip_ for
// SetUp to act on.
class DevicePushTest : public vxtest::DaemonFixture {
protected:
    static void SetUpTestSuite()
    {
        for (const char* tool : { "Xvfb", "xdpyinfo", "xterm", "xwd", "xwininfo", "xsetroot" }) {
            if (!vxtest::have_tool(tool)) {
                skip_ = std::string(tool) + " is not installed";
                return;
            }
        }
        server_ = new vxtest::XServer(kScreenWidth, kScreenHeight, 24);
        if (!server_->ok()) {
            skip_ = "Xvfb did not start on any free display number";
            return;
        }
        // The pushers' configuration names no display, so the daemon has to find it through the
        // environment it inherits from the test process.
        setenv("DISPLAY", server_->display().c_str(), 1);
        // A coloured root window makes a black capture differ clearly from the grab.
        vxtest::run({ "xsetroot", "-display", server_->display(), "-solid", "steelblue" }, 5s);
        // The geometry is in character cells: 60 columns by 16 rows, placed at x 40 and y 30. The
        // window's size in pixels thus depends on the font and has to be asked from the server.
        term_ = new vxtest::Xterm(server_->display(), kWindowTitle, "60x16+40+30", kStaticText);
    }
    static void TearDownTestSuite()
    {
        // The xterm is a client of the X server and goes first. Both pointers may be null after a
        // skipped set-up, which delete accepts, and they are reset because a derived suite runs
        // set-up and tear-down again.
        delete term_;
        term_ = nullptr;
        delete server_;
        server_ = nullptr;
        unsetenv("DISPLAY");
    }
    void SetUp() override
    {
        // This must come before term_ is used, because the pointer is still null when suite set-up
        // gave up early.
        if (!skip_.empty()) {
            GTEST_SKIP() << skip_;
        }
        ASSERT_NE(term_->id(), 0u) << "the xterm did not show up";
        DaemonFixture::SetUp();
    }

    // xwd's grab of the screen or of the window.
    std::string grab(bool window)
    {
        const std::string path = dir.file("grab.xwd");
        std::vector<std::string> argv { "xwd", "-display", server_->display(), "-silent", "-out", path };
        if (window) {
            // Without its borders the grab covers the inside of the window only, so no border
            // pixels shift the comparison.
            argv.insert(argv.end(), { "-id", std::to_string(term_->id()), "-nobdrs" });
        } else {
            argv.push_back("-root");
        }
        // An empty path means that xwd failed, and callers must check for it.
        return vxtest::run(argv, 10s).status == 0 ? path : "";
    }

    static std::string skip_;
    static vxtest::XServer* server_;
    static vxtest::Xterm* term_;
};

std::string DevicePushTest::skip_;
vxtest::XServer* DevicePushTest::server_ = nullptr;
vxtest::Xterm* DevicePushTest::term_ = nullptr;

// ---------------------------------------------------------------- pictures

struct PictureCase {
    const char* name;
    // True pushes the xterm's window, false the whole screen.
    bool window;
    const char* codec;
    // True publishes to the recording RTSP server, false sends plain RTP over UDP.
    bool rtsp;
    int width; // configured; 0: the captured size
    int height;
};

// Without this overload gtest would print the parameter as raw bytes.
void PrintTo(const PictureCase& c, std::ostream* os) { *os << c.name; }

// As a suite of its own this runs the inherited suite set-up again and so gets its own X server
// and xterm.
class DevicePictureTest : public DevicePushTest, public ::testing::WithParamInterface<PictureCase> { };

// The stream is recorded first and the reference is grabbed after the daemon has stopped. That
// works only because neither the root window nor the xterm's text changes in between.
TEST_P(DevicePictureTest, PicturesShowWhatIsOnTheDisplayAtTheRateAndSize)
{
    const PictureCase& c = GetParam();
    int width = c.width;
    int height = c.height;
    // With no configured size the expected one comes from the display: the window's geometry as
    // the X server reports it, or the full 640x480 screen.
    if (width == 0) {
        const auto g = c.window ? vxtest::window_geometry(server_->display(), term_->id())
                                : vxtest::WindowGeometry { 0, 0, kScreenWidth, kScreenHeight };
        width = g.width;
        height = g.height;
    }
    const std::string src = c.window ? std::string("window=") + kWindowTitle : "screenlive";
    // The configured values go in, not the local width and height, which may already hold the
    // captured size; passing those would turn the captured-size cases into configured ones.
    const std::string media = video_xml(c.codec, c.width, c.height);
    std::vector<RtpPacket> packets;
    {
        // The receivers are declared before the daemon, so at the end of the block the daemon is
        // destroyed first and never outlives what it sends to.
        std::unique_ptr<vxtest::RecordingRtspServer> rtsp;
        std::unique_ptr<vxtest::UdpCapture> udp;
        std::string transfer;
        if (c.rtsp) {
            rtsp = std::make_unique<vxtest::RecordingRtspServer>(vxtest::free_port());
            transfer = "<mode>RTSP</mode><rtspurl>" + rtsp->url() + "</rtspurl>";
        } else {
            const int vport = vxtest::free_port(true);
            udp = std::make_unique<vxtest::UdpCapture>(vport);
            transfer = udp_xml(vport, vport + 10);
        }
        auto d = start(config_xml(pusher_xml(src, transfer, media)));
        std::this_thread::sleep_for(kPushTime);
        EXPECT_EQ(d->stop(SIGTERM), 0);
        // Packets are copied after the stop, when the stream is complete, and before the receivers
        // go out of scope.
        packets = video_of(rtsp ? rtsp->packets() : udp->packets());
        if (rtsp) {
            EXPECT_NE(rtsp->announced_sdp().find(std::string(c.codec) == "JPEG" ? "JPEG/90000" : "H264/90000"),
                std::string::npos)
                << rtsp->announced_sdp();
        }
    }
    ASSERT_GT(packets.size(), 10u) << log();
    // The tolerance of 10 percent accepts 22.5 to 27.5 pictures a second.
    EXPECT_NEAR(measured_rate(packets), kFrameRate, kFrameRate * 0.1);

    const std::string xwd = grab(c.window);
    ASSERT_FALSE(xwd.empty());
    const Received r = received_file(packets, c.codec, dir.path());
    const auto probe = ev::probe_pictures(r.path, r.format, width, height);
    EXPECT_GE(probe.frames, 50) << probe.other_output;
    EXPECT_EQ(probe.wrong_size, 0) << "expected " << width << "x" << height;
    EXPECT_EQ(probe.other_output, "");
    EXPECT_GT(last_picture_psnr(r, xwd, width, height, dir.path()), kMinPsnr);
}

// The four cases pair each source with each codec, each source with each transport and each codec
// with each transport. H.264 goes out in the captured size and JPEG scaled to 320x240. The names
// become part of the test names, so they must be unique and purely alphanumeric.
INSTANTIATE_TEST_SUITE_P(Devices, DevicePictureTest,
    ::testing::Values(PictureCase { "ScreenH264PlainRtpCapturedSize", false, "H264", false, 0, 0 },
        PictureCase { "ScreenJpegRtsp", false, "JPEG", true, 320, 240 },
        PictureCase { "WindowH264RtspCapturedSize", true, "H264", true, 0, 0 },
        PictureCase { "WindowJpegPlainRtp", true, "JPEG", false, 320, 240 }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DevicePushTest, AWindowThatMovesAndChangesSizeKeepsStreamingAtTheConfiguredSize)
{
    // The xterm moves and resizes itself with the window-manipulation
    // escapes while it is pushed.
    vxtest::Xterm mover(server_->display(), "vxmover", "40x10+10+10",
        "printf 'moving\\n'; sleep 1.5; printf '\\033[3;200;150t'; sleep 0.5; printf '\\033[8;14;50t'; "
        "sleep 0.5; printf '\\033[3;20;260t\\033[8;8;30t'; sleep 600");
    ASSERT_NE(mover.id(), 0u);
    // In the script, escape 3 moves the window to x;y and escape 8 sets rows;columns. It goes to
    // 200,150 after 1.5 s, becomes 50 columns by 14 rows, then moves to 20,260 and shrinks to 30
    // by 8, all within the push time.
    const auto before = vxtest::window_geometry(server_->display(), mover.id());
    const int vport = vxtest::free_port(true);
    vxtest::UdpCapture udp(vport);
    auto d = start(config_xml(pusher_xml("window=vxmover", udp_xml(vport, vport + 10), video_xml("JPEG", 320, 240))));
    std::this_thread::sleep_for(kPushTime);
    const auto after = vxtest::window_geometry(server_->display(), mover.id());
    EXPECT_NE(before.x, after.x) << "the window did not move: the test proves nothing";
    EXPECT_NE(before.width, after.width);
    EXPECT_TRUE(vxtest::pid_alive(d->pid()));
    EXPECT_EQ(out().find("end pusher"), std::string::npos) << out();
    EXPECT_EQ(d->stop(SIGTERM), 0);

    const auto packets = udp.packets();
    ASSERT_FALSE(packets.empty());
    // Of the 5 s pushed, more than 4 s must lie between the first and last packet. Had the capture
    // ended at the first move, the span would be far shorter.
    EXPECT_GT(packets.back().at - packets.front().at, 4s) << "pictures stopped while the window changed";
    const Received r = received_file(packets, "JPEG", dir.path());
    const auto probe = ev::probe_pictures(r.path, r.format, 320, 240);
    EXPECT_GE(probe.frames, 50);
    // Every picture keeps the configured 320x240, whatever size the window had at the time.
    EXPECT_EQ(probe.wrong_size, 0);
}

TEST_F(DevicePushTest, AWindowThatIsClosedRebuildsItsPusher)
{
    // Held by pointer so that the window can be closed in the middle of the test.
    auto closer = std::make_unique<vxtest::Xterm>(server_->display(), "vxcloser", "40x10+10+300", kStaticText);
    ASSERT_NE(closer->id(), 0u);
    const int vport = vxtest::free_port(true);
    vxtest::UdpCapture udp(vport);
    auto d = start(
        config_xml(pusher_xml("window=vxcloser", udp_xml(vport, vport + 10), video_xml("JPEG", 320, 240))));
    // Packets must flow before the window goes, so that a running capture fails and not the first
    // search for the window.
    ASSERT_TRUE(vxtest::wait_until([&] { return udp.count() > 20; }, 10s)) << log();
    closer.reset();
    EXPECT_TRUE(vxtest::wait_until([&] { return log().find("rtsp_pusher_reconn, enter") != std::string::npos; }, 10s))
        << log();
    EXPECT_NE(log().find("rtsp_media_device_thread, capture failed"), std::string::npos) << log();
    // The window is gone for good: the rebuilt pusher cannot find it, and
    // says so.
    EXPECT_TRUE(vxtest::wait_until(
        [&] { return log().find("rtsp_media_device_window_init, init window capture failed") != std::string::npos; },
        10s))
        << log();
    EXPECT_EQ(d->stop(SIGTERM), 0);
}

TEST_F(DevicePushTest, TheWindowListShowsTheWindow)
{
    const auto r = vxtest::run({ VOXTREL_BIN, "-l", "window" }, 10s);
    // The listing ends with status 255 even when it prints its names, so the output has to be
    // checked as well.
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("Available window name : "), std::string::npos) << r.out;
    // The line end is part of the match, so a longer title that merely begins with this one does
    // not count.
    EXPECT_NE(r.out.find(std::string(kWindowTitle) + "\r\n"), std::string::npos) << r.out;
}

TEST_F(DevicePushTest, TwoPushersOnOneScreenShareOneGrab)
{
    const int v1 = vxtest::free_port(true);
    const int v2 = vxtest::free_port(true);
    vxtest::UdpCapture a(v1);
    vxtest::UdpCapture b(v2);
    const std::string media = video_xml("H264", 320, 240);
    // The two sources are spelled differently, screenlive and screenlive0, yet both must end up on
    // the same grab.
    auto d = start(config_xml(
        pusher_xml("screenlive", udp_xml(v1, v1 + 10), media) + pusher_xml("screenlive0", udp_xml(v2, v2 + 10), media)));
    // Both pushers must be sending before the sockets are counted; otherwise a second connection
    // might not have been opened yet.
    ASSERT_TRUE(vxtest::wait_until([&] { return a.count() > 10 && b.count() > 10; }, 10s)) << log();
    EXPECT_EQ(unix_sockets_of(d->pid()), 1) << "one connection to the X server for both pushers";
    EXPECT_EQ(d->stop(SIGTERM), 0);
}

TEST_F(DevicePushTest, ScreenVideoGoesWithSilenceWhenAudioIsConfiguredWithoutASoundDevice)
{
    const int vport = vxtest::free_port(true);
    const int aport = vxtest::free_port(true);
    vxtest::UdpCapture video(vport);
    vxtest::UdpCapture audio(aport);
    auto d = start(config_xml(pusher_xml("screenlive", udp_xml(vport, aport),
        video_xml("H264", 320, 240) + "<audio><codec>G711U</codec></audio>")));
    std::this_thread::sleep_for(kPushTime);
    EXPECT_EQ(d->stop(SIGTERM), 0);
    EXPECT_GT(video.count(), 50u);
    const auto packets = audio.packets();
    ASSERT_GT(packets.size(), 10u) << log();
    for (const auto& p : packets) {
        // Payload type 0 is the static number of G.711 mu-law, which codes each sample in one
        // byte, so 1024 bytes are 1024 samples.
        ASSERT_EQ(p.pt(), 0);
        ASSERT_EQ(p.payload_size(), 1024u) << "one frame of 1024 samples";
    }
    // Paced: 8000 / 1024 frames a second once the short queue is full.
    const auto settled = first_after(packets, 1s);
    ASSERT_NE(settled, packets.end());
    const double span = std::chrono::duration<double>(packets.back().at - settled->at).count();
    // 8000 / 1024 is 7.8125 frames a second, give or take 0.78. The count is reduced by one
    // because the span runs from the first settled packet to the last.
    EXPECT_NEAR(static_cast<double>(packets.end() - settled - 1) / span, 8000.0 / 1024, 8000.0 / 1024 * 0.1);
}

// ---------------------------------------------------------------- sound

struct SoundCase {
    const char* name;
    const char* codec;
    int samplerate;
    int channels;
    int pt;
    std::string rtpmap;
    // Kept apart from samplerate because the two can differ: G.722 samples at 16000 Hz, but its
    // RTP clock is defined as 8000.
    int rtp_clock;
    std::string fmtp;
};

void PrintTo(const SoundCase& c, std::ostream* os) { *os << c.name; }

// Each test gets its own tone server, because some of them kill or freeze it. It is started before
// the daemon fixture, and the daemon records from it through ALSA's default device.
class DeviceSoundFixture : public vxtest::DaemonFixture {
protected:
    void SetUp() override
    {
        if (!vxtest::have_tool("pulseaudio") || !vxtest::have_tool("pactl")) {
            GTEST_SKIP() << "pulseaudio and pactl are needed to serve the tone";
        }
        tone = std::make_unique<vxtest::ToneServer>();
        ASSERT_TRUE(tone->ready()) << tone->log();
        DaemonFixture::SetUp();
    }
    void TearDown() override { tone.reset(); }

    std::unique_ptr<vxtest::ToneServer> tone;
};

class DeviceSoundTest : public DeviceSoundFixture, public ::testing::WithParamInterface<SoundCase> { };

std::string audio_xml(const SoundCase& c)
{
    return "<audio><codec>" + std::string(c.codec) + "</codec><samplerate>" + std::to_string(c.samplerate)
        + "</samplerate><channels>" + std::to_string(c.channels) + "</channels></audio>";
}

TEST_P(DeviceSoundTest, TheToneArrivesWholePacedByTheDevice)
{
    const SoundCase& c = GetParam();
    const int rx_port = vxtest::free_port(true);
    TempDir rx;
    // The decoder listens on rx_port while the daemon sends to aport. The capture in between notes
    // packets and arrival times and is given rx_port to pass them on, so one run serves both the
    // timing and the sound checks.
    vxtest::SdpAudioReceiver receiver(rx.path(), vxtest::rtp_sdp("audio", rx_port, c.pt, c.rtpmap, c.fmtp));
    ASSERT_TRUE(receiver.wait_listening(rx_port)) << receiver.log();
    const int aport = vxtest::free_port(true);
    vxtest::UdpCapture audio(aport, rx_port);
    auto d = start(config_xml(pusher_xml("audiodevice=default", udp_xml(aport + 10, aport), audio_xml(c))));
    std::this_thread::sleep_for(kPushTime + 1s);
    EXPECT_EQ(d->stop(SIGTERM), 0);

    const auto packets = audio.packets();
    // G.726 goes in frames of half a second.
    ASSERT_GE(packets.size(), 5u) << log();
    // The RTP clock runs with the wall clock: the device sets the pace.
    const auto settled = first_after(packets, 1s);
    ASSERT_NE(settled, packets.end());
    const double wall = std::chrono::duration<double>(packets.back().at - settled->at).count();
    // Timestamps divided by the RTP clock give seconds of media: an advance of 192000 at 48000 is
    // 4 s, which should have taken 4 s of wall time as well. The first second is left out so that
    // start-up does not distort the ratio.
    const double media = static_cast<double>(packets.back().ts() - settled->ts()) / c.rtp_clock;
    EXPECT_NEAR(media / wall, 1.0, 0.05);

    const auto pcm = receiver.finish(rx_port, packets.back().ssrc());
    ASSERT_TRUE(pcm.has_value()) << receiver.log();
    EXPECT_GT(pcm->seconds(), 2.5);
    const auto report = vxtest::analyse_tone(*pcm, 0, vxtest::kToneServerHz, 0.5);
    EXPECT_NEAR(report.peak_hz, vxtest::kToneServerHz, 10.0);
    // A sine's RMS is its amplitude divided by the square root of 2; 32768 scales it to 16-bit
    // samples. The limits of half and double allow about 6 dB either way.
    const double source_rms = vxtest::kToneServerAmplitude / std::sqrt(2.0) * 32768.0;
    EXPECT_GT(report.rms, source_rms / 2) << "the tone lost its level";
    EXPECT_LT(report.rms, source_rms * 2);
    // A gap or a glitch leaves a 100 ms window with little of the tone.
    EXPECT_GE(report.min_fraction, 0.9) << "mean " << report.mean_fraction;
}

// The string ends at config= on purpose: the case that uses it appends the AAC configuration in
// hex. Sizes of 13 and 3 bits make a 16-bit header for each access unit.
const std::string kAacFmtp = "streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
                             "indexdeltalength=3;config=";

// Types 0, 8 and 9 are the static numbers of PCMU, PCMA and G.722; the other codecs use 97 from
// the dynamic range and are identified by their rtpmap.
INSTANTIATE_TEST_SUITE_P(Codecs, DeviceSoundTest,
    ::testing::Values(SoundCase { "G711A", "G711A", 8000, 1, 8, "PCMA/8000", 8000, "" },
        SoundCase { "G711U", "G711U", 8000, 1, 0, "PCMU/8000", 8000, "" },
        SoundCase { "G726", "G726", 8000, 1, 97, "G726-16/8000", 8000, "" },
        SoundCase { "AacStereo48k", "AAC", 48000, 2, 97, "MPEG4-GENERIC/48000/2", 48000,
            kAacFmtp + vxtest::aac_lc_config_hex(48000, 2) },
        SoundCase { "G722", "G722", 16000, 1, 9, "G722/8000", 8000, "" },
        SoundCase { "Opus", "OPUS", 48000, 2, 97, "opus/48000/2", 48000, "" }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceSoundFixture, ASoundServerThatDiesRebuildsThePusherWhichComesBackWithIt)
{
    const int aport = vxtest::free_port(true);
    vxtest::UdpCapture audio(aport);
    const SoundCase c { "G711U", "G711U", 8000, 1, 0, "PCMU/8000", 8000, "" };
    auto d = start(config_xml(pusher_xml("audiodevice=default", udp_xml(aport + 10, aport), audio_xml(c))));
    ASSERT_TRUE(vxtest::wait_until([&] { return audio.count() > 20; }, 10s)) << log();
    tone->kill();
    EXPECT_TRUE(vxtest::wait_until([&] { return log().find("rtsp_pusher_reconn, enter") != std::string::npos; }, 10s))
        << log();
    // Checked without waiting, since the failed capture is expected in the log before the
    // reconnect it causes.
    EXPECT_NE(log().find("rtsp_media_device_thread, capture failed"), std::string::npos) << log();
    ASSERT_TRUE(tone->restart()) << tone->log();
    // The baseline is taken after the restart, so packets sent before the server died cannot
    // satisfy the wait below.
    const size_t before = audio.count();
    EXPECT_TRUE(vxtest::wait_until([&] { return audio.count() > before + 20; }, 15s))
        << "the pusher did not come back with the sound server\n" << log();
    EXPECT_EQ(d->stop(SIGTERM), 0);
}

// A sound server that hangs (stopped, its socket still open) leaves the
// capture's reads and even the closing of its PCM waiting inside the
// client library: the capture fails after its time-out, the status says
// so, the pusher is built again, and the daemon still stops at once.
TEST_F(DeviceSoundFixture, ASoundServerThatHangsFailsTheCaptureAndTheDaemonStillStops)
{
    const int aport = vxtest::free_port(true);
    vxtest::UdpCapture audio(aport);
    const int status_port = vxtest::free_port();
    const SoundCase c { "G711U", "G711U", 8000, 1, 0, "PCMU/8000", 8000, "" };
    auto d = start(config_xml("<status><enable>1</enable><port>" + std::to_string(status_port) + "</port></status>"
        + pusher_xml("audiodevice=default", udp_xml(aport + 10, aport), audio_xml(c))));
    ASSERT_TRUE(vxtest::wait_until([&] { return audio.count() > 20; }, 10s)) << log();
    tone->freeze();
    // Declared outside the lambda so that the last page fetched is still there for the failure
    // message and the check that follows.
    std::string page;
    EXPECT_TRUE(vxtest::wait_until(
        [&] {
            page = vxtest::http_get(status_port, "GET /status HTTP/1.1", 2s).body;
            // All three must hold on the same page: a reconnect counted, a failure recorded and a
            // state other than streaming. An empty or failed answer reads as 0 reconnects, so
            // polling goes on.
            return std::atoi(vxtest::json_field(page, "reconnects").c_str()) >= 1
                && vxtest::json_field(page, "last_failure") != "null" && vxtest::json_field(page, "state") != "streaming";
        },
        12s))
        << page << "\n" << log();
    EXPECT_NE(vxtest::json_field(page, "last_failure").find("audio capture device default failed"), std::string::npos)
        << page;
    // Built again after its pause: a new attempt has begun.
    EXPECT_TRUE(vxtest::wait_until(
        [&] { return log().find("rtsp_pusher_reconn, enter") != std::string::npos; }, 10s)) << log();
    // This leaves time for the new attempt to run into the server, which is still frozen, so the
    // stop below meets a rebuilt pusher and not just the failed one.
    std::this_thread::sleep_for(2s);
    const auto asked = std::chrono::steady_clock::now();
    // The limit of 10 s is longer than the 3 s demanded below, so a slow stop can be measured and
    // reported as such.
    EXPECT_EQ(d->stop(SIGTERM, 10s), 0) << log();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s) << log();
    // A stopped process does not act on an ordinary termination signal until it is continued, so
    // the server is thawed before tear-down. The checks since the freeze are all EXPECTs, which do
    // not leave the test early and so let it get here.
    tone->thaw();
}

// Stopped while the capture still waits for the hung server's samples: the
// stop does not wait for the server either.
TEST_F(DeviceSoundFixture, TheDaemonStopsAtOnceWhileItsSoundServerHangs)
{
    const int aport = vxtest::free_port(true);
    vxtest::UdpCapture audio(aport);
    const SoundCase c { "G711U", "G711U", 8000, 1, 0, "PCMU/8000", 8000, "" };
    auto d = start(config_xml(pusher_xml("audiodevice=default", udp_xml(aport + 10, aport), audio_xml(c))));
    ASSERT_TRUE(vxtest::wait_until([&] { return audio.count() > 20; }, 10s)) << log();
    tone->freeze();
    // Half a second lets the samples already under way run out, yet the stop still comes before
    // the capture gives up; the test above covers the time after that.
    std::this_thread::sleep_for(500ms);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(d->stop(SIGTERM, 10s), 0) << log();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s) << log();
    tone->thaw();
}

} // namespace
