// Screen and window capture against a real X server (Xvfb on a free display
// number): pictures compared with what xwd grabs of the same area, frame
// rate, the window-name match, moving, resizing and closing the window,
// refusal of a depth without pixel format, an unopenable display, sharing,
// and the window listing of "voxtrel -l window".

#include "capture/screen_capture.h"
#include "capture/window_capture.h"
#include "capture/x11_windows.h"
#include "support/log_capture.h"
#include "support/test_util.h"
#include "support/x11_session.h"

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace {

using namespace std::chrono_literals;
using vxtest::Child;
using vxtest::run;
using vxtest::wait_until;

constexpr int kH264 = 1;
constexpr int kJpeg = 3;

// Points the default display elsewhere for its life.
class DisplayOverride {
public:
    // The environment belongs to the whole process, so this also reaches child programs started
    // during its life, and captures opened in it use the other server.
    explicit DisplayOverride(const std::string& display)
    {
        const char* now = std::getenv("DISPLAY");
        saved_ = now != nullptr ? now : "";
        setenv("DISPLAY", display.c_str(), 1);
    }
    ~DisplayOverride() { setenv("DISPLAY", saved_.c_str(), 1); }
    DisplayOverride(const DisplayOverride&) = delete;
    DisplayOverride& operator=(const DisplayOverride&) = delete;

private:
    std::string saved_;
};

// An xterm titled `title` that shows fixed text (or the clock when `ticking`).
class Xterm : public vxtest::Xterm {
public:
    // The terminal has 80 columns and 24 rows and is placed at (100,50). Fixed text lets a picture
    // be compared with a grab taken later, but that shell ends after 60 s and the comparison has
    // to be over by then. The ticking one changes about five times a second, so the content keeps
    // moving.
    Xterm(const std::string& display, const std::string& title, bool ticking = false)
        : vxtest::Xterm(display, title, "80x24+100+50",
            ticking ? "while true; do date; sleep 0.2; done"
                    : "printf 'voxtrel window grab\\n0123456789 ABCDEFGHIJ\\n'; sleep 60")
    {
    }
};

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb; // RGB24, tightly packed
};

// Encoded output of a capture, and when each picture arrived.
class Sink {
public:
    // Keeps every call as a unit of its own, so bytes sent without a time, such as parameter sets,
    // stay separate from the picture. Only timed calls enter times_, so units() can hold more
    // entries than pictures() counts.
    static void onFrame(uint8_t* data, int size, int timed, void* user)
    {
        auto* self = static_cast<Sink*>(user);
        std::lock_guard<std::mutex> guard(self->lock_);
        self->units_.emplace_back(data, data + size);
        if (timed != 0) {
            self->times_.push_back(std::chrono::steady_clock::now());
        }
    }
    std::vector<std::vector<uint8_t>> units()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return units_;
    }
    size_t pictures()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return times_.size();
    }
    int picturesBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to)
    {
        std::lock_guard<std::mutex> guard(lock_);
        int n = 0;
        for (const auto t : times_) {
            // The start is included and the end is not, so a picture exactly on the border of two
            // adjoining spans counts in one of them.
            n += t >= from && t < to ? 1 : 0;
        }
        return n;
    }

private:
    std::mutex lock_;
    std::vector<std::vector<uint8_t>> units_;
    std::vector<std::chrono::steady_clock::time_point> times_;
};

Picture to_rgb(const AVFrame* f)
{
    Picture p{f->width, f->height, std::vector<uint8_t>(static_cast<size_t>(f->width) * f->height * 3)};
    SwsContext* sws = sws_getContext(f->width, f->height, static_cast<AVPixelFormat>(f->format), f->width, f->height,
        AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr);
    // The converter writes whole blocks: rows get room beyond the width.
    uint8_t* dst[4] = {};
    int dstLines[4] = {};
    // Rows are padded to a multiple of 64 bytes: a picture 100 wide has 300 bytes per row in p.rgb
    // but 320 here. The rows are therefore copied one at a time below, leaving the padding out.
    av_image_alloc(dst, dstLines, f->width, f->height, AV_PIX_FMT_RGB24, 64);
    sws_scale(sws, f->data, f->linesize, 0, f->height, dst, dstLines);
    for (int y = 0; y < f->height; ++y) {
        std::memcpy(&p.rgb[static_cast<size_t>(y) * f->width * 3], dst[0] + static_cast<ptrdiff_t>(y) * dstLines[0],
            static_cast<size_t>(f->width) * 3);
    }
    av_freep(&dst[0]);
    sws_freeContext(sws);
    return p;
}

// Decodes the units in order with FFmpeg's decoder; the last picture.
Picture decode_last(int codec, const std::vector<std::vector<uint8_t>>& units)
{
    const AVCodec* dec = avcodec_find_decoder(codec == kH264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_MJPEG);
    AVCodecContext* ctx = avcodec_alloc_context3(dec);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    Picture last;
    // If the decoder does not open, last stays empty, and psnr scores an empty picture as 0, so
    // the test fails instead of passing on nothing.
    if (avcodec_open2(ctx, dec, nullptr) == 0) {
        auto drain = [&] {
            while (avcodec_receive_frame(ctx, frame) == 0) {
                last = to_rgb(frame);
            }
        };
        for (const auto& u : units) {
            // Allocates the data with the zeroed padding that FFmpeg's decoders need behind the
            // input, which the vector does not have.
            av_new_packet(pkt, static_cast<int>(u.size()));
            std::memcpy(pkt->data, u.data(), u.size());
            avcodec_send_packet(ctx, pkt);
            av_packet_unref(pkt);
            // Taken after each packet, so the decoder has room for the next one. Frames come out
            // in display order, and each replaces the one before.
            drain();
        }
        // An empty packet switches the decoder to draining. Without it, pictures it still holds
        // back would be lost, and last would be an earlier one.
        avcodec_send_packet(ctx, nullptr);
        drain();
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return last;
}

// Reads the big-endian numbers of the xwd header. It does not check the range: at + 4 must not
// exceed the size of the string, which read_xwd ensures before its first call.
uint32_t be32(const std::string& s, size_t at)
{
    const auto* b = reinterpret_cast<const uint8_t*>(s.data() + at);
    return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

int channel(uint32_t pixel, uint32_t mask)
{
    // The loop below looks for the lowest set bit and would find none in an empty mask.
    if (mask == 0) {
        return 0;
    }
    int shift = 0;
    while (((mask >> shift) & 1u) == 0) {
        ++shift;
    }
    const uint32_t max = mask >> shift;
    // Stretches the channel to 0..255, so 16-bit and 24-bit screens compare on one scale. With the
    // mask 0xF800 the shift is 11 and the maximum 31: a field of 31 gives 255 and one of 16 gives
    // 131. The bits of the mask must be adjacent.
    return static_cast<int>(((pixel & mask) >> shift) * 255u / max);
}

// Reads an xwd dump of a TrueColor drawable (16, 24 or 32 bits per pixel).
Picture read_xwd(const std::string& path)
{
    const std::string s = vxtest::read_file(path);
    Picture p;
    // The fields read below end at byte 80. A missing or broken dump gives an empty picture, which
    // fails the comparison that follows.
    if (s.size() < 100) {
        return p;
    }
    const uint32_t headerSize = be32(s, 0);
    const int width = static_cast<int>(be32(s, 16));
    const int height = static_cast<int>(be32(s, 20));
    const bool msbFirst = be32(s, 28) != 0;
    const int bpp = static_cast<int>(be32(s, 44));
    const size_t bytesPerLine = be32(s, 48);
    const uint32_t masks[3] = {be32(s, 56), be32(s, 60), be32(s, 64)};
    // The colour table lies between the header and the pixels, with 12 bytes per entry. It is
    // skipped even for TrueColor, where the masks give the colours.
    const size_t data = headerSize + static_cast<size_t>(be32(s, 76)) * 12;
    const int bytes = bpp / 8;
    // Pixels of less than 16 bits are not handled, and a dump that ends early is refused before
    // the loops index into it.
    if (bytes < 2 || s.size() < data + bytesPerLine * height) {
        return p;
    }
    p = {width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 3)};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const auto* px = reinterpret_cast<const uint8_t*>(s.data() + data + bytesPerLine * y + x * bytes);
            uint32_t v = 0;
            for (int i = 0; i < bytes; ++i) {
                // Builds the pixel from its lowest byte up, whatever the order in the file. The
                // bytes 12 34 of a 16-bit pixel give 0x1234 when the highest byte comes first and
                // 0x3412 otherwise.
                v |= uint32_t{px[msbFirst ? bytes - 1 - i : i]} << (8 * i);
            }
            for (int c = 0; c < 3; ++c) {
                p.rgb[(static_cast<size_t>(y) * width + x) * 3 + c] = static_cast<uint8_t>(channel(v, masks[c]));
            }
        }
    }
    return p;
}

// Different sizes or an empty picture give 0, below every limit, so callers need no separate check
// to fail. An error of 4 in every value gives 36.1 dB and passes kMinPsnr, an error of 5 gives
// 34.2 dB and does not.
double psnr(const Picture& a, const Picture& b)
{
    if (a.width != b.width || a.height != b.height || a.rgb.empty()) {
        return 0.0;
    }
    double sum = 0.0;
    for (size_t i = 0; i < a.rgb.size(); ++i) {
        const double d = static_cast<double>(a.rgb[i]) - b.rgb[i];
        sum += d * d;
    }
    const double mse = sum / static_cast<double>(a.rgb.size());
    // Equal pictures have no error to divide by; 99 stands for a perfect match.
    return mse == 0.0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// On this content (a flat background and some xterm text) the decoded
// pictures come out at 45 to 55 dB against xwd's grab with either codec at
// its default quality; 35 dB leaves room for encoder settings. Pictures read
// wrongly fall far below: a black strip of four columns at the right edge of
// the window already gives 21 dB, swapped colour channels or a wrong stride
// less than 15 dB.
constexpr double kMinPsnr = 35.0;

// A separate client of the test, moving and resizing windows and making
// windows as a client program would.
class TestClient {
public:
    // Connects to the display named by DISPLAY at this moment, so the suite must have set it.
    // xcb_connect returns an object even after a failure, which is why ok() asks for the error
    // state.
    TestClient() : conn_(xcb_connect(nullptr, nullptr)) {}
    ~TestClient() { xcb_disconnect(conn_); }
    bool ok() const { return xcb_connection_has_error(conn_) == 0; }

    void configure(uint32_t window, int x, int y, int w, int h)
    {
        // The server takes the values in the order of the mask bits, from the lowest up, so this
        // order must match x, y, width, height. Negative positions survive the cast, since the
        // server reads the low 16 bits as a signed number.
        const uint32_t values[] = {static_cast<uint32_t>(x), static_cast<uint32_t>(y), static_cast<uint32_t>(w),
            static_cast<uint32_t>(h)};
        xcb_configure_window(conn_, window,
            XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
        // xcb only buffers requests, so without this the window would not move. The call does not
        // wait for the result.
        xcb_flush(conn_);
    }

    // A mapped input-only window (it has no depth) named `name`.
    uint32_t inputOnlyWindow(const std::string& name)
    {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
        const uint32_t id = xcb_generate_id(conn_);
        // Depth and border have to be 0 for an input-only window. The window lasts as long as this
        // connection, so the client must outlive the test that looks for it.
        xcb_create_window(conn_, 0, id, screen->root, 10, 10, 64, 64, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
            XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
            static_cast<uint32_t>(name.size()), name.data());
        xcb_map_window(conn_, id);
        // The answer arrives only after the server has handled all earlier requests of this
        // connection, so the window exists, has its name and is mapped before the capture looks
        // for it through another connection.
        free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); // round trip
        return id;
    }

private:
    xcb_connection_t* conn_;
};

// One X server serves the whole suite, and DISPLAY points to it, because the captures open the
// default display. Tests that need another server switch with a DisplayOverride, which puts this
// one back.
class X11CaptureTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Only records the reason here; SetUp then skips each test with it.
        if (!vxtest::have_tool("Xvfb") || !vxtest::have_tool("xdpyinfo") || !vxtest::have_tool("xterm")
            || !vxtest::have_tool("xwd") || !vxtest::have_tool("xwininfo")) {
            skipReason_ = "Xvfb, xdpyinfo, xterm, xwd or xwininfo is not installed";
            return;
        }
        server_ = new vxtest::XServer(1280, 720, 24);
        if (!server_->ok()) {
            skipReason_ = "Xvfb did not start on any free display number";
            return;
        }
        setenv("DISPLAY", server_->display().c_str(), 1);
        // The result is not checked: the pictures are compared with a grab of the same screen, so
        // the tests hold with another background too.
        run({"xsetroot", "-display", server_->display(), "-solid", "#3060c0"}, 5000ms);
    }
    static void TearDownTestSuite()
    {
        // Deleting is fine when the tools were missing and no server was made, as the pointer is
        // then null.
        delete server_;
        server_ = nullptr;
        unsetenv("DISPLAY");
    }
    void SetUp() override
    {
        if (!skipReason_.empty()) {
            GTEST_SKIP() << skipReason_;
        }
    }
    // Needs a running server, so it may be used only in tests that SetUp has not skipped.
    static const std::string& display() { return server_->display(); }

    // Grabs what the arguments in `what` select, on the suite's server unless `on` names another.
    // The dump is read before the temporary directory goes at the end of the function. If xwd
    // fails, the short or absent dump leads to an empty picture.
    static Picture xwd(const std::vector<std::string>& what, const std::string& on = "")
    {
        vxtest::TempDir dir;
        std::vector<std::string> argv{"xwd", "-display", on.empty() ? display() : on, "-silent", "-out",
            dir.file("grab.xwd")};
        argv.insert(argv.end(), what.begin(), what.end());
        run(argv, 10000ms);
        return read_xwd(dir.file("grab.xwd"));
    }

    static vxtest::XServer* server_;
    static std::string skipReason_;
};

vxtest::XServer* X11CaptureTest::server_ = nullptr;
std::string X11CaptureTest::skipReason_;

// Runs a started capture until `pictures` were encoded (bounded).
template <class Capture>
bool collect(Capture* cap, Sink& sink, size_t pictures)
{
    // Attached before the start, because a decoder needs the parameter sets that may come with the
    // first output.
    cap->addCallback(&Sink::onFrame, &sink);
    const bool started = cap->startCapture();
    const bool got = started && wait_until([&] { return sink.pictures() >= pictures; }, 10000ms);
    // Also runs when the start failed or the time ran out. The sink is removed only after the
    // stop, and the caller reads it when nothing is added any more.
    cap->stopCapture();
    cap->delCallback(&Sink::onFrame, &sink);
    return got;
}

// Covers both ways of fetching the picture with both codecs. The content stands still, so it does
// not matter that the reference is grabbed after the capture has ended.
TEST_F(X11CaptureTest, ScreenPicturesMatchWhatXwdGrabs)
{
    const Xterm term(display(), "screenterm");
    struct Case {
        int codec;
        bool shm;
    };
    for (const Case c : {Case{kH264, true}, Case{kJpeg, true}, Case{kH264, false}, Case{kJpeg, false}}) {
        SCOPED_TRACE(testing::Message() << "codec " << c.codec << " shm " << c.shm);
        CLScreenCapture* cap = CLScreenCapture::getInstance(0);
        ASSERT_NE(cap, nullptr);
        // Has to be chosen before initCapture, and usingShm() then tells whether the wish was met.
        cap->setUseShm(c.shm);
        ASSERT_TRUE(cap->initCapture(c.codec, 0, 0, 4000, 10.0));
        EXPECT_EQ(cap->usingShm(), c.shm);
        EXPECT_EQ(cap->getWidth(), 1280);
        EXPECT_EQ(cap->getHeight(), 720);
        EXPECT_EQ(cap->getPixelFormat(), AV_PIX_FMT_BGR0); // 24-bit depth, 32 bits per pixel
        Sink sink;
        ASSERT_TRUE(collect(cap, sink, 5));
        cap->freeInstance(0);
        const Picture got = decode_last(c.codec, sink.units());
        const Picture want = xwd({"-root"});
        // Makes sure the reference itself is usable, so that a failed grab is not taken for a bad
        // capture.
        ASSERT_EQ(want.width, 1280);
        EXPECT_GT(psnr(got, want), kMinPsnr);
    }
}

// Uses a server of its own, since the test takes it down at the end. Sixteen bits per pixel go
// another way through the format choice and through channel().
TEST_F(X11CaptureTest, SixteenBitScreenIsGrabbedAndItsServerLossFailsTheCapture)
{
    auto other = std::make_unique<vxtest::XServer>(1280, 720, 16);
    ASSERT_TRUE(other->ok());
    // Must be in place before initCapture, which opens the default display. Being declared after
    // the server, it also puts DISPLAY back first.
    const DisplayOverride onOther(other->display());
    run({"xsetroot", "-display", other->display(), "-solid", "#3060c0"}, 5000ms);
    vxtest::LogCapture log;
    CLScreenCapture* cap = CLScreenCapture::getInstance(0);
    ASSERT_TRUE(cap->initCapture(kJpeg, 0, 0, 0, 10.0));
    EXPECT_EQ(cap->getPixelFormat(), AV_PIX_FMT_RGB565LE);
    std::atomic<int> told{0};
    // Without a capture list the lambda converts to a plain function pointer. It is kept in a
    // variable because the same pointer and user value are needed to remove it.
    const CaptureFailureCallback listener = [](void* user) { ++*static_cast<std::atomic<int>*>(user); };
    cap->addFailureCallback(listener, &told);
    Sink sink;
    cap->addCallback(&Sink::onFrame, &sink);
    ASSERT_TRUE(cap->startCapture());
    EXPECT_TRUE(wait_until([&] { return sink.pictures() >= 3; }, 10000ms));
    // The reference is taken while the server still runs.
    const Picture want = xwd({"-root"}, other->display());
    EXPECT_GT(psnr(decode_last(kJpeg, sink.units()), want), kMinPsnr);

    other.reset(); // the server goes away under the capture
    // Waits for the end of the thread too, so that told is final when it is read on the next line.
    EXPECT_TRUE(wait_until([&] { return cap->failed() && !cap->isCapturing(); }, 3000ms));
    EXPECT_EQ(told.load(), 1);
    EXPECT_TRUE(log.has("capture, screen 0 is gone"));
    cap->delCallback(&Sink::onFrame, &sink);
    cap->delFailureCallback(listener, &told);
    cap->freeInstance(0);
}

// The window is found by its title and must be the very xterm started here. The depth is 24 as for
// the screen, but a window gives BGRA where the screen gives BGR0.
TEST_F(X11CaptureTest, WindowPicturesMatchWhatXwdGrabs)
{
    const Xterm term(display(), "peerwin");
    for (const int codec : {kH264, kJpeg}) {
        SCOPED_TRACE(codec);
        CLWindowCapture* cap = CLWindowCapture::getInstance("peerwin");
        ASSERT_NE(cap, nullptr);
        ASSERT_TRUE(cap->initCapture(codec, 0, 0, 4000, 10.0));
        EXPECT_EQ(cap->getWindow(), term.id());
        EXPECT_EQ(cap->getPixelFormat(), AV_PIX_FMT_BGRA);
        Sink sink;
        ASSERT_TRUE(collect(cap, sink, 5));
        cap->freeInstance("peerwin");
        const Picture got = decode_last(codec, sink.units());
        // -nobdrs leaves the window border out of the grab, since the capture covers only the
        // inside; with the border the sizes would differ and psnr would give 0.
        const Picture want = xwd({"-id", std::to_string(term.id()), "-nobdrs"});
        ASSERT_GT(want.width, 0);
        EXPECT_EQ(got.width, want.width);
        EXPECT_GT(psnr(got, want), kMinPsnr);
    }
}

TEST_F(X11CaptureTest, ScreenKeepsItsFrameRate)
{
    CLScreenCapture* cap = CLScreenCapture::getInstance(0);
    ASSERT_TRUE(cap->initCapture(kH264, 320, 180, 500, 10.0));
    Sink sink;
    cap->addCallback(&Sink::onFrame, &sink);
    ASSERT_TRUE(cap->startCapture());
    // The first second lets the encoder fill its pipeline.
    const auto from = std::chrono::steady_clock::now() + 1s;
    const auto to = from + 3s;
    // The span must be over before the stop, and the extra 200 ms let the pictures captured near
    // its end come through the encoder.
    std::this_thread::sleep_until(to + 200ms);
    cap->stopCapture();
    cap->delCallback(&Sink::onFrame, &sink);
    cap->freeInstance(0);
    const int n = sink.picturesBetween(from, to);
    // Ten pictures a second for 3 s make 30; a tenth more or less is allowed for scheduling.
    EXPECT_GE(n, 27);
    EXPECT_LE(n, 33);
}

// The window stays the same and only the wanted name changes. getInstance accepts any of these
// names, as the search happens in initCapture, so a missing window shows up there and in the log.
TEST_F(X11CaptureTest, WindowIsChosenByTheNameMatchRules)
{
    const Xterm term(display(), "peerwin");
    const std::string tooLong(300, 'p');
    struct Case {
        std::string name;
        bool found;
    };
    const Case cases[] = {
        {"peerwin", true},
        {"PEERw", true},        // a prefix, in any case
        {"peerwin-two", false}, // longer than the window's name
        {"nosuchwin", false},
        {tooLong, false}, // kept to 255 bytes, compared within both lengths
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vxtest::LogCapture log;
        CLWindowCapture* cap = CLWindowCapture::getInstance(c.name.c_str());
        ASSERT_NE(cap, nullptr);
        EXPECT_LE(cap->getName().size(), 255u);
        EXPECT_EQ(cap->initCapture(kJpeg, 0, 0, 0, 10.0), c.found);
        if (c.found) {
            EXPECT_EQ(cap->getWindow(), term.id());
        } else {
            // Compares with getName(), because the name of 300 bytes is kept and logged in its
            // shortened form.
            EXPECT_TRUE(log.has("initWindow, not found window, " + std::string(cap->getName())));
        }
        cap->freeInstance(c.name.c_str());
    }
}

// A window can change between two grabs, and an area outside the window or the screen cannot be
// fetched. The capture must take that as a passing state and not as the loss of the window.
TEST_F(X11CaptureTest, MovedAndResizedWindowKeepsBeingCaptured)
{
    const Xterm term(display(), "movewin", true);
    TestClient client;
    ASSERT_TRUE(client.ok());
    CLWindowCapture* cap = CLWindowCapture::getInstance("movewin");
    ASSERT_TRUE(cap->initCapture(kH264, 0, 0, 1000, 15.0));
    const int width = cap->getWidth();
    const int height = cap->getHeight();
    Sink sink;
    cap->addCallback(&Sink::onFrame, &sink);
    ASSERT_TRUE(cap->startCapture());
    struct Place {
        int x, y, w, h;
    };
    // Larger, smaller, odd sizes, partly and wholly off the screen.
    const Place places[] = {{0, 0, 800, 600}, {300, 200, 120, 90}, {50, 40, 333, 211}, {1200, 650, 400, 300},
        {-100, -50, 300, 200}, {2000, 2000, 200, 200}, {20, 20, 640, 480}};
    for (const Place& p : places) {
        client.configure(term.id(), p.x, p.y, p.w, p.h);
        // At 15 pictures a second a grab is due about every 67 ms, so each place lasts for about
        // two of them.
        std::this_thread::sleep_for(150ms);
        EXPECT_FALSE(cap->failed());
    }
    const size_t before = sink.pictures();
    // Counted from after the last move, so old pictures cannot hide a capture that came to a halt
    // on the way.
    EXPECT_TRUE(wait_until([&] { return sink.pictures() >= before + 5; }, 5000ms));
    cap->stopCapture();
    cap->delCallback(&Sink::onFrame, &sink);
    cap->freeInstance("movewin");
    // The output keeps the size it was opened with.
    const Picture last = decode_last(kH264, sink.units());
    EXPECT_EQ(last.width, width);
    EXPECT_EQ(last.height, height);
}

// The counterpart of the moving test: a window that no longer exists must end the capture, with
// one call to the listener and the window's name in the log.
TEST_F(X11CaptureTest, ClosedWindowFailsTheCapture)
{
    Xterm term(display(), "closewin", true);
    vxtest::LogCapture log;
    CLWindowCapture* cap = CLWindowCapture::getInstance("closewin");
    ASSERT_TRUE(cap->initCapture(kH264, 0, 0, 1000, 15.0));
    std::atomic<int> told{0};
    const CaptureFailureCallback listener = [](void* user) { ++*static_cast<std::atomic<int>*>(user); };
    cap->addFailureCallback(listener, &told);
    Sink sink;
    cap->addCallback(&Sink::onFrame, &sink);
    ASSERT_TRUE(cap->startCapture());
    ASSERT_TRUE(wait_until([&] { return sink.pictures() >= 2; }, 5000ms));
    // Called here and not left to the destructor, since the capture has to be running when the
    // window goes.
    term.close();
    EXPECT_TRUE(wait_until([&] { return cap->failed() && !cap->isCapturing(); }, 3000ms));
    EXPECT_EQ(told.load(), 1);
    EXPECT_TRUE(log.has("capture, window closewin is gone"));
    cap->delCallback(&Sink::onFrame, &sink);
    cap->delFailureCallback(listener, &told);
    cap->freeInstance("closewin");
}

// An input-only window is found by name like any other but has depth 0 and no pixels, so
// initCapture must refuse it after the search has succeeded.
TEST_F(X11CaptureTest, DepthWithoutPixelFormatIsRefused)
{
    TestClient client;
    ASSERT_TRUE(client.ok());
    client.inputOnlyWindow("inputonly");
    vxtest::LogCapture log;
    CLWindowCapture* cap = CLWindowCapture::getInstance("inputonly");
    EXPECT_FALSE(cap->initCapture(kH264, 0, 0, 0, 10.0));
    EXPECT_TRUE(log.has("initCapture, no supported pixel format for depth 0"));
    // Without a successful initCapture the start must be refused as well, instead of running a
    // thread with nothing to grab.
    EXPECT_FALSE(cap->startCapture());
    cap->freeInstance("inputonly");
}

TEST_F(X11CaptureTest, MissingScreenAndUnopenableDisplayFailInit)
{
    EXPECT_EQ(CLScreenCapture::getDeviceNums(), 1);
    {
        vxtest::LogCapture log;
        // Screen 1 is a valid index for an object, but the server has only screen 0, so the error
        // comes from initCapture and not from getInstance.
        CLScreenCapture* cap = CLScreenCapture::getInstance(1);
        EXPECT_FALSE(cap->initCapture(kH264, 0, 0, 0, 10.0));
        EXPECT_TRUE(log.has("initCapture, The screen 1 does not exist"));
        cap->freeInstance(1);
    }
    {
        // Limited to this block, so the tests that follow find the suite's server again.
        const DisplayOverride nowhere(":1999"); // no server there
        vxtest::LogCapture log;
        EXPECT_EQ(CLScreenCapture::getDeviceNums(), 0);
        EXPECT_TRUE(log.has("getDeviceNums, Cannot open display default, error"));
        CLScreenCapture* screen = CLScreenCapture::getInstance(0);
        EXPECT_FALSE(screen->initCapture(kH264, 0, 0, 0, 10.0));
        screen->freeInstance(0);
        // No display is needed to get an object; the connection is made in initCapture, which
        // therefore has to report the failure.
        CLWindowCapture* window = CLWindowCapture::getInstance("peerwin");
        EXPECT_FALSE(window->initCapture(kH264, 0, 0, 0, 10.0));
        window->freeInstance("peerwin");
        EXPECT_TRUE(log.has("initCapture, Cannot open display default"));
        // The listing still prints its heading.
        const auto listed = run({VOXTREL_BIN, "-l", "window"}, 10000ms);
        EXPECT_EQ(listed.out, "\r\nAvailable window name : \r\n\r\n");
    }
}

// Screens are shared by index and windows by name, each with its own count of references. No
// capture is set up here, so the counting must work on bare objects too.
TEST_F(X11CaptureTest, SameScreenOrWindowSharesOneObject)
{
    CLScreenCapture* a = CLScreenCapture::getInstance(0);
    CLScreenCapture* b = CLScreenCapture::getInstance(0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(CLScreenCapture::instanceRefs(0), 2);
    // Index 8 is out of range and gives null, unlike index 1, which gives an object even on a
    // server with one screen.
    EXPECT_EQ(CLScreenCapture::getInstance(8), nullptr);
    a->freeInstance(0);
    EXPECT_EQ(CLScreenCapture::instanceRefs(0), 1);
    b->freeInstance(0);
    EXPECT_EQ(CLScreenCapture::instanceRefs(0), 0);

    CLWindowCapture* w1 = CLWindowCapture::getInstance("peerwin");
    CLWindowCapture* w2 = CLWindowCapture::getInstance("peerwin");
    EXPECT_EQ(w1, w2);
    EXPECT_EQ(CLWindowCapture::instanceRefs("peerwin"), 2);
    w1->freeInstance("peerwin");
    w2->freeInstance("peerwin");
    EXPECT_EQ(CLWindowCapture::instanceRefs("peerwin"), 0);
}

TEST_F(X11CaptureTest, ListingShowsTheClientWindows)
{
    const Xterm term(display(), "peerwin");
    const auto r = run({VOXTREL_BIN, "-l", "window"}, 10000ms);
    EXPECT_NE(r.out.find("Available window name : \r\n\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("peerwin\r\n"), std::string::npos) << r.out;
}

// The wanted name must be a prefix of the title, with case ignored, and must not be longer than
// it. The last case views only the "peer" of a longer string: a comparison that read on to a
// terminator would see "peerwin" and match.
TEST(X11WindowName, MatchIsACaseBlindPrefixWithinBothLengths)
{
    struct Case {
        std::string_view window;
        std::string_view wanted;
        bool match;
    };
    const Case cases[] = {
        {"peerwin", "peerwin", true},
        {"PeerWin - xterm", "peer", true},
        {"peer", "peerwin", false},
        {"other", "peer", false},
        // Not terminated: the bytes after the value must not count.
        {std::string_view("peerwinXYZ", 4), "peerwin", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(x11_window_name_matches(c.window, c.wanted), c.match) << c.window << " / " << c.wanted;
    }
}

// The ids are 4 bytes each and count only when the property has format 32. Of 7 bytes one whole id
// is used and 3 bytes are left over, 150 ids are cut to 100, and format 8 gives none.
TEST(X11WindowList, ClientListKeepsWholeWindowIdsUpToOneHundred)
{
    // All entries are the same id, so this also shows that repeated ids are kept.
    const std::vector<uint32_t> many(150, 0x200001);
    struct Case {
        int format;
        size_t bytes;
        size_t ids;
    };
    const Case cases[] = {{32, 12, 3}, {32, 7, 1}, {8, 12, 0}, {32, 150 * 4, 100}, {32, 0, 0}};
    for (const Case& c : cases) {
        std::vector<xcb_window_t> ids;
        x11_client_ids(c.format, many.data(), c.bytes, ids);
        EXPECT_EQ(ids.size(), c.ids) << c.format << " " << c.bytes;
    }
}

// Depth and bits per pixel together decide. With 24 and 32 the screen gets a format that ignores
// the fourth byte and the window one with alpha, while 16 and 16 give the same for both. Other
// pairs give AV_PIX_FMT_NONE, which initCapture turns into a refusal.
TEST(X11PixelFormat, DepthWithoutFormatGivesNone)
{
    struct Case {
        int depth, bpp;
        int screen, window;
    };
    const Case cases[] = {
        {24, 32, AV_PIX_FMT_BGR0, AV_PIX_FMT_BGRA},
        {16, 16, AV_PIX_FMT_RGB565LE, AV_PIX_FMT_RGB565LE},
        {1, 1, AV_PIX_FMT_NONE, AV_PIX_FMT_NONE},
        {4, 8, AV_PIX_FMT_NONE, AV_PIX_FMT_NONE},
        {0, 0, AV_PIX_FMT_NONE, AV_PIX_FMT_NONE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(x11_pix_fmt(c.depth, c.bpp, false), c.screen) << c.depth;
        EXPECT_EQ(x11_pix_fmt(c.depth, c.bpp, true), c.window) << c.depth;
    }
}

} // namespace
