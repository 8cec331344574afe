// The V4L2 camera driven by an in-process camera (tests/capture/fake_camera.h):
// format negotiation, the streaming loop, the frame paths per pixel format,
// failure of a stalled or vanished camera, sharing, listing; and the real
// system calls on a missing node.

#include "capture/device_list.h"
#include "capture/video_capture.h"
#include "fake_camera.h"
#include "rtp/rtp_jpeg_scan.h"
#include "support/log_capture.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

extern "C" {
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace {

using namespace std::chrono_literals;
using vxtest::FakeCamera;
using vxtest::FakeNode;
using vxtest::fourcc_of;

// The same codec numbers go to the capture, the encoder and the decoder, so units must be decoded
// with the number they were encoded with.
constexpr int kH264 = 1;
constexpr int kJpeg = 3;

struct Rgb {
    int r, g, b;
};

// The test picture: left half red, right half blue.
std::vector<uint8_t> rgb_picture(int w, int h)
{
    // The width is widened to size_t first, so the whole product is computed in size_t and not in
    // int.
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
            // At a width of 320, columns 0 to 159 are red and 160 to 319 blue; with an odd width
            // the middle column counts as blue. The levels 220 and 20 sit 70 and 80 away from the
            // limits in is_red and is_blue, which leaves room for lossy coding.
            const bool left = x < w / 2;
            p[0] = left ? 220 : 20;
            p[1] = 20;
            p[2] = left ? 20 : 220;
        }
    }
    return rgb;
}

// Converts a picture between formats (tightly packed both ways).
std::vector<uint8_t> convert(const uint8_t* in, AVPixelFormat from, int w, int h, AVPixelFormat to)
{
    // Source and target have the same size, so point sampling does no scaling; what changes is the
    // pixel layout and the chroma resolution.
    SwsContext* sws = sws_getContext(w, h, from, w, h, to, SWS_POINT, nullptr, nullptr, nullptr);
    uint8_t* src[4];
    int srcLines[4];
    // This sets pointers into the caller's buffer and copies nothing, so the input must live until
    // sws_scale is done. The final 1 is the line alignment, meaning lines without padding.
    av_image_fill_arrays(src, srcLines, in, from, w, h, 1);
    // At 320x240 this gives 153,600 bytes for YUYV (two per pixel) and 115,200 for planar or
    // semi-planar 4:2:0 (one and a half per pixel).
    std::vector<uint8_t> out(static_cast<size_t>(av_image_get_buffer_size(to, w, h, 1)));
    uint8_t* dst[4];
    int dstLines[4];
    av_image_fill_arrays(dst, dstLines, out.data(), to, w, h, 1);
    sws_scale(sws, src, srcLines, 0, h, dst, dstLines);
    sws_freeContext(sws);
    return out;
}

// The test picture as a camera delivers it in `code`.
std::vector<uint8_t> raw_picture(uint32_t code, int w, int h)
{
    const std::vector<uint8_t> rgb = rgb_picture(w, h);
    if (code == fourcc_of("YUYV")) {
        return convert(rgb.data(), AV_PIX_FMT_RGB24, w, h, AV_PIX_FMT_YUYV422);
    }
    if (code == fourcc_of("NV12")) {
        return convert(rgb.data(), AV_PIX_FMT_RGB24, w, h, AV_PIX_FMT_NV12);
    }
    // Codes other than YUYV and NV12 end up here as planar 4:2:0 with U before V, which is the
    // layout of YU12.
    std::vector<uint8_t> yuv = convert(rgb.data(), AV_PIX_FMT_RGB24, w, h, AV_PIX_FMT_YUV420P);
    if (code == fourcc_of("YV12")) { // V plane before U
        const size_t luma = static_cast<size_t>(w) * h;
        const size_t chroma = luma / 4;
        // The two chroma planes are equally long, so they can trade places in the buffer. At
        // 320x240 bytes 76,800 to 95,999 change places with bytes 96,000 to 115,199. This relies
        // on even picture sides.
        std::swap_ranges(yuv.begin() + luma, yuv.begin() + luma + chroma, yuv.begin() + luma + chroma);
    }
    return yuv;
}

// What the capture's encoder delivers: whole units (parameter sets joined
// to the picture they precede) and every byte.
class Sink {
public:
    static void onFrame(uint8_t* data, int size, int timed, void* user)
    {
        auto* self = static_cast<Sink*>(user);
        std::lock_guard<std::mutex> g(self->lock_);
        // Bytes are kept even when timed is 0: a call with parameter sets (timed 0) followed by
        // one with the picture (timed not 0) yields one unit holding both in order.
        self->pending_.insert(self->pending_.end(), data, data + size);
        if (timed != 0) {
            self->units_.push_back(std::move(self->pending_));
            // A vector that was moved from has an unspecified content, so it is cleared before the
            // next unit is gathered.
            self->pending_.clear();
        }
    }
    size_t count() const
    {
        std::lock_guard<std::mutex> g(lock_);
        return units_.size();
    }
    std::vector<std::vector<uint8_t>> units() const
    {
        // The caller gets a copy made under the lock, so it can walk the units while a capture
        // thread still adds to the originals.
        std::lock_guard<std::mutex> g(lock_);
        return units_;
    }

private:
    // The lock guards the pending bytes as well as the finished units. It is mutable because the
    // const readers have to take it too.
    mutable std::mutex lock_;
    std::vector<uint8_t> pending_;
    std::vector<std::vector<uint8_t>> units_;
};

// Decodes units and keeps the size and the colours at the middle of the
// left and right halves of the last picture.
struct DecodedLook {
    int width = 0;
    int height = 0;
    Rgb left{};
    Rgb right{};
    // When nothing could be decoded this stays 0 and both colours stay black, which is neither red
    // nor blue, so the colour checks fail as well.
    int pictures = 0;
};

DecodedLook decode_units(int codec, const std::vector<std::vector<uint8_t>>& units)
{
    DecodedLook look;
    CVideoDecoder decoder;
    // The lambda captures nothing and reaches the result through the user pointer. Each picture
    // overwrites the size and colours of the one before, so the last one counts.
    decoder.callback = [](AVFrame* f, void* user) {
        auto* l = static_cast<DecodedLook*>(user);
        // The context is built from the frame's own size and pixel format, because both depend on
        // what the codec and the stream bring.
        SwsContext* sws = sws_getContext(f->width, f->height, static_cast<AVPixelFormat>(f->format), f->width,
            f->height, AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr);
        std::vector<uint8_t> rgb(static_cast<size_t>(f->width) * f->height * 3);
        uint8_t* dst[4] = {rgb.data()};
        // Lines of exactly three bytes per pixel without padding are what the index arithmetic in
        // the lambda below relies on.
        int lines[4] = {f->width * 3};
        sws_scale(sws, f->data, f->linesize, 0, f->height, dst, lines);
        sws_freeContext(sws);
        auto at = [&](int x, int y) {
            const uint8_t* p = &rgb[(static_cast<size_t>(y) * f->width + x) * 3];
            return Rgb{p[0], p[1], p[2]};
        };
        l->width = f->width;
        l->height = f->height;
        l->left = at(f->width / 4, f->height / 2);
        l->right = at(f->width * 3 / 4, f->height / 2);
        ++l->pictures;
    };
    decoder.userData = &look;
    // A fatal ASSERT cannot be used in a function that returns a value. After a failed init the
    // function goes on and the caller sees the missing pictures too.
    EXPECT_TRUE(decoder.init(codec, nullptr, 0, HW_DECODE_NONE));
    for (const auto& u : units) {
        decoder.decode(u.data(), static_cast<int>(u.size()), 0);
    }
    decoder.close();
    return look;
}

// Green is not looked at. Exchanged U and V planes turn red into blue and the other way round, so
// a mix-up of the planes fails both tests.
bool is_red(const Rgb& c) { return c.r > 150 && c.b < 100; }
bool is_blue(const Rgb& c) { return c.b > 150 && c.r < 100; }

// Encoded pictures of the test picture, as a compressing camera sends them.
std::vector<std::vector<uint8_t>> encoded_pictures(int codec, int w, int h, int count)
{
    CVideoEncoder encoder;
    // The initialisation goes by position, so the order must follow the declaration of the struct.
    // The size stands in it twice with the same values, so no scaling is asked for.
    VideoEncodeParam p{w, h, AV_PIX_FMT_RGB24, 0, codec, w, h, 25.0, 0};
    EXPECT_TRUE(encoder.init(&p));
    Sink sink;
    encoder.addCallback(&Sink::onFrame, &sink);
    std::vector<uint8_t> rgb = rgb_picture(w, h);
    for (int i = 0; i < count; ++i) {
        encoder.encodeBuffer(rgb.data());
    }
    // A null frame is FFmpeg's way to drain an encoder. It has to come before the callback is
    // removed, so that units released by it still reach the sink.
    encoder.encode(nullptr);
    encoder.delCallback(&Sink::onFrame, &sink);
    return sink.units();
}

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit)
{
    return vxtest::wait_until(cond, limit);
}

// Tests in this fixture work on capture index 0 and steer it through the fake camera, which is put
// in place of the system's device layer before each test. Tests change the nodes, the mode and the
// pictures; the capture under test sees them through the normal calls.
class V4l2CaptureTest : public testing::Test {
protected:
    // The override is built here and not with the fixture, and the optional lets it be removed at
    // a chosen moment before the fixture is destroyed.
    void SetUp() override { override_.emplace(camera); }
    void TearDown() override
    {
        // Every reference this test took, then the fake goes.
        while (CLVideoCapture::instanceRefs(0) > 0) {
            CLVideoCapture::getInstance(0)->freeInstance(0); // the reference just taken
            CLVideoCapture::getInstance(0)->freeInstance(0); // and one left over
        }
        override_.reset();
    }

    // One camera named video0 serving the test picture in whatever format
    // it negotiated (or `encoded` frames in turn for a compressed one).
    FakeNode& addCamera(std::vector<uint32_t> formats)
    {
        FakeNode node;
        // The number is the count of nodes so far, so the first camera after a clear is video0
        // again.
        node.name = "video" + std::to_string(camera.nodes.size());
        node.formats = std::move(formats);
        camera.nodes.push_back(node);
        // The callback looks at the fixture's pictures when a frame is wanted, not now. A test may
        // therefore fill `encoded` after adding the camera, as long as it does so before the
        // capture starts.
        camera.pictures = [this](uint64_t n, uint32_t code, int w, int h, uint8_t* out, size_t cap) -> size_t {
            const std::vector<uint8_t>& pic = picture(n, code, w, h);
            // A picture longer than the buffer is cut to its capacity, so the copy never writes
            // past the end; the returned length is what was really copied.
            const size_t len = std::min(pic.size(), cap);
            std::copy_n(pic.begin(), len, out);
            return len;
        };
        // The reference points into the node list and dies when the list is cleared, so tests that
        // loop over cases take a new one each round.
        return camera.nodes.back();
    }

    const std::vector<uint8_t>& picture(uint64_t n, uint32_t code, int w, int h)
    {
        if (!encoded.empty()) {
            // Encoded pictures go round: with ten of them, frame 12 is picture 2. They take
            // precedence over the raw picture.
            return encoded[n % encoded.size()];
        }
        // The raw picture is made once for the first format and size asked for and is then reused.
        // A test that changes either must clear it, or the camera would deliver the old layout.
        if (raw.empty()) {
            raw = raw_picture(code, w, h);
        }
        return raw;
    }

    // Starts camera 0 with `sink` and waits for `frames` units.
    CLVideoCapture* run(int codec, int width, int height, Sink& sink, size_t frames)
    {
        CLVideoCapture* cap = CLVideoCapture::getInstance(0);
        EXPECT_NE(cap, nullptr);
        // The null check comes first, so a missing object is not called. On failure the pointer is
        // still returned, because the caller holds a reference that it has to give back.
        if (cap == nullptr || !cap->initCapture(codec, width, height, 0, 100.0)) {
            ADD_FAILURE() << "initCapture failed";
            return cap;
        }
        // The sink is attached before the start so that it also gets the first frame; the
        // pass-through test compares from frame 0 on.
        cap->addCallback(&Sink::onFrame, &sink);
        EXPECT_TRUE(cap->startCapture());
        EXPECT_TRUE(wait_for([&] { return sink.count() >= frames; }, 10s)) << sink.count();
        // The sink is detached but the capture keeps running, with one reference that the caller
        // must release through freeInstance. The sink may hold more units than were waited for.
        cap->delCallback(&Sink::onFrame, &sink);
        return cap;
    }

    // Members are destroyed in reverse order, so the camera, declared before the override,
    // outlives it.
    FakeCamera camera;
    std::vector<std::vector<uint8_t>> encoded;
    std::vector<uint8_t> raw;

private:
    std::optional<V4l2DeviceOverride> override_;
};

TEST_F(V4l2CaptureTest, FormatNegotiation)
{
    const struct {
        const char* name;
        std::vector<uint32_t> formats;
        bool rejectAll;
        // Zero leaves the size to the camera; otherwise this is the wanted size, which the driver
        // may lower. Asking for 1280x720 from a node limited to 640x480 ends at 640x480.
        int askW, askH;
        bool ok;
        int srcFormat;
        int width, height;
        // One call is enough when the driver's first answer is a usable format, even if it is not
        // the one asked for. The two failing cases run through 13 calls before the set-up gives
        // up.
        int sFmtCalls;
        // The log shows a format code as a little-endian number: the letters YUYV are the bytes 59
        // 55 59 56, which read as 0x56595559.
        const char* logged;
    } cases[] = {
        {"YUYV only: its answer to YU12 is accepted", {fourcc_of("YUYV")}, false, 0, 0, true, VIDEO_FMT_YUYV, 640,
            480, 1, "desired_format = 0x56595559"},
        {"YV12 is planar 4:2:0", {fourcc_of("YV12")}, false, 320, 240, true, VIDEO_FMT_YUV420P, 320, 240, 1, ""},
        {"H.264 camera", {fourcc_of("H264")}, false, 320, 240, true, VIDEO_FMT_H264, 320, 240, 1, ""},
        {"driver lowers the size", {fourcc_of("NV12")}, false, 1280, 720, true, VIDEO_FMT_NV12, 640, 480, 1,
            "The V4L2 driver changed the video from 1280x720 to 640x480"},
        {"rejects everything", {fourcc_of("YUYV")}, true, 0, 0, false, VIDEO_FMT_NONE, 0, 0, 13,
            "Cannot find a proper format"},
        {"only unsupported formats", {fourcc_of("GREY")}, false, 0, 0, false, VIDEO_FMT_NONE, 0, 0, 13,
            "desired_format = 0x00000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vxtest::LogCapture log;
        camera.nodes.clear();
        FakeNode& node = addCamera(c.formats);
        node.rejectAll = c.rejectAll;
        node.maxWidth = 640;
        node.maxHeight = 480;
        // The camera's counters run on across the cases, so each case is judged by the difference
        // from here.
        const int opensBefore = camera.opens();
        const int sFmtBefore = camera.sFmtCalls();
        CLVideoCapture* cap = CLVideoCapture::getInstance(0);
        ASSERT_NE(cap, nullptr);
        EXPECT_EQ(cap->initCapture(kH264, c.askW, c.askH, 0, 25.0), c.ok);
        EXPECT_GT(camera.opens(), opensBefore);
        EXPECT_EQ(camera.sFmtCalls() - sFmtBefore, c.sFmtCalls);
        if (c.ok) {
            EXPECT_EQ(cap->getSourceFormat(), c.srcFormat);
            EXPECT_EQ(cap->getWidth(), c.width);
            EXPECT_EQ(cap->getHeight(), c.height);
            // The four buffers are mapped and the stream is on after initCapture alone;
            // startCapture is not called in this test.
            EXPECT_EQ(camera.mapped(), 4);
            EXPECT_TRUE(camera.streamingOn());
        } else {
            // Nothing of the failed set-up stays open or mapped.
            EXPECT_EQ(camera.openFds(), 0);
            EXPECT_EQ(camera.mapped(), 0);
        }
        EXPECT_TRUE(log.has(c.logged)) << log.text();
        // The reference from getInstance has to be returned after a failed set-up as well. It is
        // the last one, so the next case begins with a new object and negotiates afresh.
        cap->freeInstance(0);
        EXPECT_EQ(camera.openFds(), 0);
        EXPECT_EQ(camera.mapped(), 0);
    }
}

TEST_F(V4l2CaptureTest, SetUpFailuresReleaseEverything)
{
    const struct {
        const char* name;
        uint32_t grant;
        // At two bytes per YUYV pixel, 1000 bytes hold 500 pixels, far less than a picture.
        size_t bufferSize;
    } cases[] = {
        {"one buffer granted", 1, 0},
        {"buffers too small for a picture", 4, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vxtest::LogCapture log;
        camera.nodes.clear();
        FakeNode& node = addCamera({fourcc_of("YUYV")});
        node.grant = c.grant;
        node.bufferSize = c.bufferSize;
        CLVideoCapture* cap = CLVideoCapture::getInstance(0);
        EXPECT_FALSE(cap->initCapture(kH264, 0, 0, 0, 25.0));
        EXPECT_TRUE(log.has("Insufficient buffer memory"));
        // Checked ahead of freeInstance, so it is initCapture itself that must close and unmap on
        // failure, not the later release of the object.
        EXPECT_EQ(camera.openFds(), 0);
        EXPECT_EQ(camera.mapped(), 0);
        cap->freeInstance(0);
    }
}

TEST_F(V4l2CaptureTest, EveryDequeuedBufferIsQueuedAgain)
{
    addCamera({fourcc_of("YUYV")});
    camera.nodes[0].width = 160;
    camera.nodes[0].height = 120;
    camera.eagainNext(3); // woken without a frame: not an error
    Sink sink;
    CLVideoCapture* cap = run(kH264, 0, 0, sink, 1);
    ASSERT_NE(cap, nullptr);
    // The set-up maps four buffers, so a loop that did not queue them again would run dry after
    // four frames. A hundred frames mean about 25 rounds through them.
    EXPECT_TRUE(wait_for([&] { return camera.dequeued() >= 100; }, 20s));
    // The capture thread is still running, and may hold the one buffer it is working on at this
    // moment.
    EXPECT_LE(camera.outstanding(), 1);
    cap->freeInstance(0);
    EXPECT_EQ(camera.outstanding(), 0);
    EXPECT_EQ(camera.mapped(), 0);
    EXPECT_EQ(camera.openFds(), 0);
    EXPECT_GE(camera.dequeued(), 100u);
}

TEST_F(V4l2CaptureTest, PicturesKeepTheirColours)
{
    const struct {
        const char* fourcc;
        int askW, askH;   // 0: the camera's size
        int outW, outH;   // size of the pictures sent
    } cases[] = {
        {"YUYV", 0, 0, 320, 240},
        {"YU12", 0, 0, 320, 240},
        {"YV12", 0, 0, 320, 240},
        {"NV12", 0, 0, 320, 240},
        {"YUYV", 1280, 720, 1280, 720}, // the camera gives 640x480, the encoder scales
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fourcc) + " " + std::to_string(c.askW));
        camera.nodes.clear();
        // Without this the camera would go on sending the bytes of the previous case's format and
        // size.
        raw.clear();
        FakeNode& node = addCamera({fourcc_of(c.fourcc)});
        node.width = c.askW != 0 ? 640 : 320;
        node.height = c.askW != 0 ? 480 : 240;
        node.maxWidth = 640;
        node.maxHeight = 480;
        Sink sink;
        CLVideoCapture* cap = run(kH264, c.askW, c.askH, sink, 8);
        ASSERT_NE(cap, nullptr);
        cap->freeInstance(0);
        // The capture has been released by now, and the sink detached before that, so the units no
        // longer change.
        const DecodedLook look = decode_units(kH264, sink.units());
        EXPECT_GT(look.pictures, 0);
        EXPECT_EQ(look.width, c.outW);
        EXPECT_EQ(look.height, c.outH);
        EXPECT_TRUE(is_red(look.left)) << look.left.r << "," << look.left.g << "," << look.left.b;
        EXPECT_TRUE(is_blue(look.right)) << look.right.r << "," << look.right.g << "," << look.right.b;
    }
}

TEST_F(V4l2CaptureTest, CompressedFramesPassThroughOrAreTranscoded)
{
    const struct {
        const char* fourcc;
        int sourceCodec;
        int target;
        bool passThrough;
    } cases[] = {
        {"MJPG", kJpeg, kJpeg, true},
        {"H264", kH264, kH264, true},
        {"MJPG", kJpeg, kH264, false},
        {"H264", kH264, kJpeg, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fourcc) + " -> " + std::to_string(c.target));
        camera.nodes.clear();
        addCamera({fourcc_of(c.fourcc)});
        // The fake sends these in turn from its first frame on, so they must be in place before
        // run starts the capture.
        encoded = encoded_pictures(c.sourceCodec, 320, 240, 10);
        ASSERT_FALSE(encoded.empty());
        Sink sink;
        CLVideoCapture* cap = run(c.target, 0, 0, sink, 6);
        ASSERT_NE(cap, nullptr);
        // Asked while the capture is still held, since freeInstance below gives up the last
        // reference and the object with it.
        EXPECT_EQ(cap->needDecode(), !c.passThrough);
        EXPECT_EQ(cap->needEncode(), !c.passThrough);
        cap->freeInstance(0);
        const auto units = sink.units();
        ASSERT_GE(units.size(), 6u);
        if (c.passThrough) {
            for (size_t i = 0; i < 6; ++i) {
                // The comparison is byte for byte: passing through must neither lose, repeat nor
                // alter a frame, and parameter sets must stay joined to their picture.
                EXPECT_EQ(units[i], encoded[i % encoded.size()]) << i;
            }
        } else {
            EXPECT_NE(units[0], encoded[0]);
            // Decoding with the target codec shows that the units really are in that format, and
            // the colours show that the picture survived both steps.
            const DecodedLook look = decode_units(c.target, units);
            EXPECT_TRUE(is_red(look.left) && is_blue(look.right));
        }
    }
}

// A camera whose JPEG has optimised Huffman tables (or a sampling RTP/JPEG
// has no type for), with JPEG wanted at its size: from its first frame on
// every frame is made a baseline JPEG of the same size, said once.
TEST_F(V4l2CaptureTest, JpegRtpJpegCannotCarryIsReencodedAtTheSameSize)
{
    for (const char* options : {"-pix_fmt yuvj420p -huffman optimal", "-pix_fmt yuvj422p -huffman default"}) {
        SCOPED_TRACE(options);
        vxtest::TempDir dir;
        const std::vector<uint8_t> rgb = rgb_picture(320, 240);
        vxtest::write_file(dir.file("in.rgb"), std::string(rgb.begin(), rgb.end()));
        ASSERT_EQ(vxtest::run({"sh", "-c", "ffmpeg -v error -y -f rawvideo -pix_fmt rgb24 -s 320x240 -i '"
                                               + dir.file("in.rgb") + "' -c:v mjpeg " + options + " -f image2 '"
                                               + dir.file("p.jpg") + "'"},
                      60s)
                      .status,
            0);
        const std::string jpeg = vxtest::read_file(dir.file("p.jpg"));
        // The premise of the test: if RTP/JPEG could carry ffmpeg's picture as it is, there would
        // be no reason to re-encode and the checks below would say nothing.
        ASSERT_NE(rtp_jpeg_check(reinterpret_cast<const uint8_t*>(jpeg.data()), static_cast<int>(jpeg.size())).fit,
            RtpJpegFit::Carried);
        vxtest::LogCapture log;
        camera.nodes.clear();
        FakeNode& node = addCamera({fourcc_of("MJPG")});
        node.width = 320;
        node.height = 240;
        // With a single entry the camera repeats the same picture for all frames.
        encoded = {std::vector<uint8_t>(jpeg.begin(), jpeg.end())};
        Sink sink;
        CLVideoCapture* cap = run(kJpeg, 0, 0, sink, 6);
        ASSERT_NE(cap, nullptr);
        // Source and target are both JPEG, a pair that otherwise passes through with both answers
        // false; here the content of the frames makes the difference.
        EXPECT_TRUE(cap->needDecode());
        EXPECT_TRUE(cap->needEncode());
        cap->freeInstance(0);
        const auto units = sink.units();
        ASSERT_GE(units.size(), 6u);
        // The first unit counts too, so no frame may slip through unchanged before the capture
        // notices what the camera sends.
        for (const auto& u : units) {
            EXPECT_EQ(rtp_jpeg_check(u.data(), static_cast<int>(u.size())).fit, RtpJpegFit::Carried);
        }
        const DecodedLook look = decode_units(kJpeg, units);
        EXPECT_EQ(look.width, 320);
        EXPECT_EQ(look.height, 240);
        EXPECT_TRUE(is_red(look.left) && is_blue(look.right));
        const std::string text = log.text();
        const std::string said = "re-encoding them to baseline jpeg at 320x240";
        EXPECT_NE(text.find(said), std::string::npos) << text;
        // First and last occurrence coincide when the text is there once. They would also coincide
        // if it were missing, which is why the check before this one is needed.
        EXPECT_EQ(text.find(said), text.rfind(said)) << "said once";
    }
}

// The user pointer must be a std::atomic<int>, as the count is raised by the capture while the
// test thread reads it. Counting instead of setting a flag reveals a second notice.
void count_failure(void* user) { static_cast<std::atomic<int>*>(user)->fetch_add(1); }

TEST_F(V4l2CaptureTest, StalledOrVanishedCameraFailsVisibly)
{
    const struct {
        const char* name;
        FakeCamera::Mode mode;
        const char* logged;
    } cases[] = {
        {"stalled", FakeCamera::Mode::Stall, "no frame within the time-out"},
        {"vanished", FakeCamera::Mode::Vanish, "No such device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vxtest::LogCapture log;
        camera.nodes.clear();
        // The previous case left the camera stalled, and frames must flow again before run can
        // collect its two units.
        camera.setMode(FakeCamera::Mode::Deliver);
        addCamera({fourcc_of("YUYV")});
        camera.nodes[0].width = 160;
        camera.nodes[0].height = 120;
        Sink sink;
        CLVideoCapture* cap = run(kH264, 0, 0, sink, 2);
        ASSERT_NE(cap, nullptr);
        // With 500 ms the stalled case is decided well inside the 3 s allowed below. It is set
        // once frames flow, so it does not bear on the start.
        cap->setFrameTimeout(500);
        std::atomic<int> told{0};
        cap->addFailureCallback(&count_failure, &told);
        EXPECT_FALSE(cap->failed());
        camera.setMode(c.mode);
        EXPECT_TRUE(wait_for([&] { return told.load() > 0; }, 3s));
        EXPECT_TRUE(cap->failed());
        // The failure may be told while the thread is still on its way out, so its end gets a wait
        // of its own.
        EXPECT_TRUE(wait_for([&] { return !cap->isCapturing(); }, 1s)) << "the thread ends by itself";
        // Read after the thread has ended, when it can add no further notice.
        EXPECT_EQ(told.load(), 1);
        EXPECT_TRUE(log.has(c.logged)) << log.text();
        // The counter lives for one round of the loop, so the listener has to be gone before the
        // counter is.
        cap->delFailureCallback(&count_failure, &told);
        const auto t0 = std::chrono::steady_clock::now();
        cap->freeInstance(0);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
        EXPECT_EQ(camera.openFds(), 0);
        EXPECT_EQ(camera.mapped(), 0);
    }
}

TEST_F(V4l2CaptureTest, StopIsPromptWhileTheCameraStalls)
{
    addCamera({fourcc_of("YUYV")});
    camera.nodes[0].width = 160;
    camera.nodes[0].height = 120;
    Sink sink;
    CLVideoCapture* cap = run(kH264, 0, 0, sink, 1);
    camera.setMode(FakeCamera::Mode::Stall); // default time-out of 2 s
    // Gives the capture thread time to use up what is under way and settle into waiting for a
    // frame that does not come.
    std::this_thread::sleep_for(300ms);
    const auto t0 = std::chrono::steady_clock::now();
    cap->freeInstance(0);
    // About 1.7 s of the 2 s time-out are left when the stop is asked for, so staying under 1 s
    // shows that the stop interrupts the wait and does not sit it out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_EQ(camera.openFds(), 0);
}

TEST_F(V4l2CaptureTest, InstancesAreSharedPerIndex)
{
    addCamera({fourcc_of("YUYV")});
    camera.nodes[0].width = 160;
    camera.nodes[0].height = 120;
    EXPECT_EQ(CLVideoCapture::getInstance(8), nullptr);
    EXPECT_EQ(CLVideoCapture::getInstance(-1), nullptr);
    Sink sink;
    CLVideoCapture* first = run(kH264, 0, 0, sink, 1);
    CLVideoCapture* second = CLVideoCapture::getInstance(0);
    EXPECT_EQ(first, second);
    EXPECT_EQ(CLVideoCapture::instanceRefs(0), 2);
    // The second initCapture reports success yet changes nothing: the width stays 160 although
    // 1280 is asked for. Users who join a running capture must read the real settings back.
    EXPECT_TRUE(second->initCapture(kJpeg, 1280, 720, 5000, 5.0)) << "the first settings stay";
    EXPECT_EQ(second->getWidth(), 160);
    first->freeInstance(0);
    EXPECT_EQ(CLVideoCapture::instanceRefs(0), 1);
    EXPECT_TRUE(second->isCapturing());
    const uint64_t before = camera.dequeued();
    // A growing count proves that frames still move after the first user has left; isCapturing
    // alone would not show that.
    EXPECT_TRUE(wait_for([&] { return camera.dequeued() > before; }, 3s));
    // Two users were served through a single open descriptor.
    EXPECT_EQ(camera.openFds(), 1);
    second->freeInstance(0);
    EXPECT_EQ(CLVideoCapture::instanceRefs(0), 0);
    EXPECT_EQ(camera.openFds(), 0);
    EXPECT_EQ(camera.mapped(), 0);
}

TEST_F(V4l2CaptureTest, EnumerationSkipsNodesThatCannotStream)
{
    FakeNode meta;
    meta.name = "video0";
    meta.card = "Metadata node";
    meta.streaming = false;
    camera.nodes.push_back(meta);
    for (const char* card : {"Front Cam", "Back Cam"}) {
        FakeNode n;
        n.name = "video" + std::to_string(camera.nodes.size());
        n.card = card;
        camera.nodes.push_back(n);
    }
    EXPECT_EQ(CLVideoCapture::getDeviceNums(), 2);
    char path[64];
    // Indexes count the usable cameras, not the nodes: video0 cannot stream, so index 0 is video1
    // and index 1 is video2. Three nodes therefore leave index 2 without a device.
    ASSERT_TRUE(CLVideoCapture::getDeviceName(1, path, sizeof(path)));
    EXPECT_STREQ(path, "/dev/video2");
    EXPECT_FALSE(CLVideoCapture::getDeviceName(2, path, sizeof(path)));

    const struct {
        const char* name;
        // Names are matched without regard to case. The metadata node is not found by its name
        // either, since it was skipped when indexes were given out.
        int index;
    } names[] = {{"front cam", 0}, {"BACK CAM", 1}, {"Metadata node", -1}, {"Side Cam", -1}, {"", -1}};
    for (const auto& n : names) {
        EXPECT_EQ(CLVideoCapture::getDeviceIndex(n.name), n.index) << n.name;
    }
    {
        vxtest::LogCapture log;
        CLVideoCapture::getDeviceIndex("Side Cam");
        EXPECT_TRUE(log.has("Side Cam")) << "the failure names the device";
    }

    testing::internal::CaptureStdout();
    video_capture_list_devices();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
        "\r\nAvailable video capture device : \r\n\r\n"
        "index : 0, name : Front Cam\r\n"
        "index : 1, name : Back Cam\r\n");
    // Counting, naming and listing open nodes to question them, and none of that may leave a
    // descriptor behind.
    EXPECT_EQ(camera.openFds(), 0);
}

TEST(V4l2SystemDevice, OpeningAMissingNodeFails)
{
    vxtest::LogCapture log;
    vxtest::TempDir dir;
    const std::string path = dir.file("video0");
    // The temporary directory is new and empty, so the node is missing on any host, whether or not
    // it has cameras.
    const V4l2Fd fd = v4l2_open_device(v4l2_system_device(), path.c_str());
    EXPECT_FALSE(fd.valid());
    EXPECT_TRUE(log.has("v4l2_open_device, open device(" + path + ") failed. No such file or directory"))
        << log.text();
}

TEST(V4l2SystemDevice, ANodeThatIsNoCameraIsRejected)
{
    vxtest::LogCapture log;
    // This node exists and can be opened, so the failure comes one step later, at the capability
    // query, which a device without V4L2 does not answer. The result must be invalid even though
    // the open worked.
    const V4l2Fd fd = v4l2_open_device(v4l2_system_device(), "/dev/null");
    EXPECT_FALSE(fd.valid());
    EXPECT_TRUE(log.has("v4l2_open_device, /dev/null, ioctl(VIDIOC_QUERYCAP) failed."));
}

} // namespace
