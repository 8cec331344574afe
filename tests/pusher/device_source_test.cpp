// The device source over cameras served by an in-process V4L2 stand-in and
// over ALSA PCMs that do not exist: a device that is not there fails the
// start with a line naming it, a source with two devices starts with the one
// that is there, every capture reference taken is given back once, what the
// camera delivers reaches the agent, and a camera that vanishes makes the
// source report a failure (once) and end instead of idling.

#include "capture/fake_camera.h"
#include "capture/video_capture.h"
#include "base/codec_ids.h"
#include "base/media_kind.h"
#include "pusher/media_source.h"
#include "pusher/source_devices.h"
#include "support/log_capture.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using vxtest::FakeCamera;
using vxtest::FakeNode;

namespace {

// Counts what a source hands to its agent.
class CountingSink final : public FrameSink {
public:
    bool put(int kind, const uint8_t*, size_t size, int, bool) override
    {
        if (kind == MEDIA_KIND_VIDEO && size > 0) {
            ++video;
        }
        return true;
    }
    bool crowded() const override { return false; }
    void report_failure(const char* why) override
    {
        why_ = why ? why : "";
        ++failures;
    }

    std::atomic<int> video { 0 };
    std::atomic<int> failures { 0 };
    // Read once the source's run has ended.
    std::string why_;
};

class DeviceSourceTest : public ::testing::Test {
protected:
    // From here on the capture code reaches the fake camera in place of real V4L2 devices.
    void SetUp() override { override_.emplace(camera); }
    void TearDown() override
    {
        // The order matters: the source gives back its capture first, then the references are
        // counted, and the override goes last so that the capture is still closed through the
        // fake.
        source.reset();
        EXPECT_EQ(CLVideoCapture::instanceRefs(0), 0) << "a capture reference was not given back";
        EXPECT_EQ(CLVideoCapture::instanceRefs(1), 0);
        override_.reset();
    }

    void add_cameras(int n)
    {
        // Numbers continue from the nodes already present, so a second call would not reuse a
        // name. The first node is video0 with the card name Fake Camera 0.
        for (int i = 0; i < n; ++i) {
            FakeNode node;
            node.name = "video" + std::to_string(camera.nodes.size());
            node.card = "Fake Camera " + std::to_string(camera.nodes.size());
            node.width = 160;
            node.height = 120;
            camera.nodes.push_back(node);
        }
        camera.pictures = [](uint64_t n, uint32_t, int w, int h, uint8_t* out, size_t cap) -> size_t {
            // Two bytes a pixel, 160 * 120 * 2 = 38400, but never more than the buffer holds. The
            // fill value runs from 64 to 127 with the picture number.
            const size_t len = std::min(static_cast<size_t>(w) * static_cast<size_t>(h) * 2, cap);
            std::memset(out, static_cast<int>(0x40 + n % 64), len);
            return len;
        };
    }

    // Opens and prepares the source `src` for an agent with video (and
    // audio when `audio`) configured.
    bool prepare(const char* src, bool audio = false)
    {
        media = {};
        source = make_device_source();
        const std::optional<MediaDescription> opened = source->open(src);
        if (!opened) {
            return false;
        }
        MediaRequest request { .src = src, .media = *opened };
        request.media.video_format.codec = VIDEO_CODEC_JPEG;
        request.media.video_format.framerate = 50;
        if (!audio) {
            request.media.audio = false;
        }
        const std::optional<MediaDescription> prepared = source->prepare(request);
        if (!prepared) {
            return false;
        }
        media = *prepared;
        return true;
    }

    FakeCamera camera;
    // What the source said it delivers.
    MediaDescription media;
    // Declared after the camera and the agent, so that it is destroyed before them even if
    // TearDown did not reset it.
    std::unique_ptr<MediaSource> source;

private:
    std::optional<V4l2DeviceOverride> override_;
};

TEST_F(DeviceSourceTest, AMissingDeviceFailsTheStartNamingIt)
{
    // Two cameras make 0 and 1 the valid indexes, so 3 is out of range. The number of sound
    // devices depends on the machine, which is why the last expected line stops before it.
    add_cameras(2);
    const struct {
        const char* src;
        const char* logged;
    } cases[] = {
        { "videodevice3", "rtsp_media_device_video_init, index=3, device nums=2" },
        { "videodevice=Front Door", "rtsp_media_device_video_init, video device Front Door not found" },
        { "audiodevice=nosuchpcm", "rtsp_media_device_audio_init, audio device nosuchpcm not found" },
        { "audiodevice7", "rtsp_media_device_audio_init, index=7, device nums=" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.src);
        // A new capture for each case, so a line logged by an earlier one cannot satisfy the
        // check.
        vxtest::LogCapture log;
        EXPECT_FALSE(prepare(c.src, true));
        EXPECT_TRUE(log.has(c.logged)) << log.text();
        source.reset();
        // A start that failed must not keep a reference either.
        EXPECT_EQ(CLVideoCapture::instanceRefs(0), 0);
    }
}

TEST_F(DeviceSourceTest, ACameraByNameOrIndexStartsAndHoldsOneReference)
{
    add_cameras(2);
    const struct {
        const char* src;
        int index;
    } cases[] = {
        { "videodevice1", 1 },
        { "videodevice=%22fake camera 1%22", 1 },
        // The sound card is not there: the camera still starts.
        { "videodevice+audiodevice=nosuchpcm", 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.src);
        ASSERT_TRUE(prepare(c.src, true));
        EXPECT_TRUE(media.video);
        EXPECT_FALSE(media.audio);
        EXPECT_EQ(CLVideoCapture::instanceRefs(c.index), 1);
        // The captured size, since none was configured.
        EXPECT_EQ(media.video_format.width, 160);
        EXPECT_EQ(media.video_format.height, 120);
        source.reset();
        EXPECT_EQ(CLVideoCapture::instanceRefs(c.index), 0);
    }
}

TEST_F(DeviceSourceTest, TwoAgentsOnOneCameraShareItsCapture)
{
    add_cameras(1);
    ASSERT_TRUE(prepare("videodevice"));
    auto second = make_device_source();
    const std::optional<MediaDescription> opened = second->open("videodevice0");
    ASSERT_TRUE(opened);
    MediaRequest request { .src = "videodevice0", .media = *opened };
    request.media.video_format.codec = VIDEO_CODEC_JPEG;
    ASSERT_TRUE(second->prepare(request));
    EXPECT_EQ(CLVideoCapture::instanceRefs(0), 2);
    EXPECT_EQ(camera.openFds(), 1) << "one device open for both";
    second.reset();
    EXPECT_EQ(CLVideoCapture::instanceRefs(0), 1);
}

TEST_F(DeviceSourceTest, PicturesReachTheAgentAndAVanishedCameraEndsTheRunWithOneReport)
{
    add_cameras(1);
    ASSERT_TRUE(prepare("videodevice"));
    CountingSink sink;
    std::atomic<bool> running { true };
    std::atomic<bool> ended { false };
    std::thread runner([&] {
        source->run(sink, running);
        ended = true;
    });
    EXPECT_TRUE(vxtest::wait_until([&] { return sink.video >= 5; }, 5s)) << sink.video;
    EXPECT_FALSE(ended);
    camera.setMode(FakeCamera::Mode::Vanish);
    const bool ended_by_itself = vxtest::wait_until([&] { return ended.load(); }, 3s);
    running = false;
    runner.join();
    EXPECT_TRUE(ended_by_itself) << "the source idles on a dead camera";
    EXPECT_EQ(sink.failures, 1);
    // In the capture's words, which name the device.
    EXPECT_NE(sink.why_.find("video capture device 0 failed"), std::string::npos) << sink.why_;
    EXPECT_EQ(CLVideoCapture::instanceRefs(0), 0) << "released before the agent is rebuilt";
}

TEST_F(DeviceSourceTest, AStopEndsTheRunPromptlyWithoutAReport)
{
    add_cameras(1);
    ASSERT_TRUE(prepare("videodevice"));
    CountingSink sink;
    std::atomic<bool> running { true };
    std::thread runner([&] { source->run(sink, running); });
    EXPECT_TRUE(vxtest::wait_until([&] { return sink.video >= 2; }, 5s));
    // Taken just before the flag is cleared, so the second allowed covers noticing the flag,
    // releasing the camera and leaving the thread.
    const auto t0 = std::chrono::steady_clock::now();
    running = false;
    runner.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    // A requested stop is not a failure; a report here could make the agent start again.
    EXPECT_EQ(sink.failures, 0);
    EXPECT_EQ(CLVideoCapture::instanceRefs(0), 0);
}

} // namespace
