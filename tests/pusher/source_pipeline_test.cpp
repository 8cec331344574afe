// An agent's life in one process, with a scripted source and output: what
// the source delivers leaves as RTP, a source that ends ends the agent
// without a rebuild, failures reach the agent's owner exactly once, and a
// stop ends the pipeline promptly; what a source settles once it is ready
// (pace, size, fmtp line) is what the agent sends, and a source that never
// gets ready opens no output.

#include "base/hqueue.h"
#include "base/log.h"
#include "base/sys_os.h"
#include "pusher/media_output.h"
#include "pusher/media_queue.h"
#include "pusher/media_source.h"
#include "pusher/rspua.h"
#include "pusher/source_pipeline.h"
#include "pusher/video_only_source.h"
#include "support/media_tools.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Runs a whole agent in the test process and checks the RTP packets that reach a loopback UDP port
// together with the calls its owner receives. The fixture sets up an RSPUA, start() opens the
// source and runs the pipeline on its own thread, and wait_end() returns once that thread is
// through and the source is released. Whatever a test wants different, such as another output or
// pace, must be set before start(). Counters touched by both threads are atomic, and the scripted
// source watches the running flag to know when to stop.
constexpr int kFrames = 12;

enum class Ending { Ends, Fails, RunsUntilStopped };

// Delivers small H.264 pictures (one slice NAL unit each) at its own pace.
class ScriptedSource : public pushertest::VideoOnlySource {
public:
    // The counter is held by reference and must outlive the source.
    ScriptedSource(Ending ending, std::atomic<int>& runs)
        : ending_(ending)
        , runs_(runs)
    {
    }
    const char* log_tag() const override { return "scripted_source"; }
    void run(FrameSink& sink, const std::atomic<bool>& running) override
    {
        // Counted before anything is delivered, so a count of zero proves that run() was never
        // entered.
        ++runs_;
        for (int i = 0; i < kFrames && running; ++i) {
            // A start code, then 0x41, the header of a non-IDR slice. The picture number is the
            // third byte after the start code, so the tests find it again at payload()[2].
            const uint8_t picture[] = { 0, 0, 0, 1, 0x41, 0x9A, static_cast<uint8_t>(i), 0x10, 0x20 };
            sink.put(MEDIA_KIND_VIDEO, picture, sizeof picture, 0, true);
        }
        if (ending_ == Ending::Fails) {
            sink.report_failure();
        }
        // With the other endings this loop is skipped and run() returns at once. Here the flag is
        // looked at every 5 ms, which bounds how late a stop is noticed.
        while (ending_ == Ending::RunsUntilStopped && running) {
            std::this_thread::sleep_for(5ms);
        }
    }

private:
    Ending ending_;
    std::atomic<int>& runs_;
};

// Like a relayed stream: knows what it delivers only once it is ready (or
// never, when `never_ready`).
class SettlingSource final : public ScriptedSource {
public:
    SettlingSource(bool never_ready, std::atomic<int>& runs)
        : ScriptedSource(Ending::Ends, runs)
        , never_ready_(never_ready)
    {
    }
    // Starts from the prepared description, so a field not set here, such as the codec, keeps the
    // value it was given.
    std::optional<MediaDescription> wait_ready(const MediaDescription& prepared, const std::atomic<bool>&) override
    {
        if (never_ready_) {
            return std::nullopt;
        }
        MediaDescription media = prepared;
        media.pace_framerate = 100;
        media.smooth_video_stamps = true;
        media.video_format.width = 320;
        media.video_format.height = 180;
        return media;
    }
    // Puts the asked payload type into the line, so the test can tell which one the agent passed:
    // 96 gives "a=fmtp:96 packetization-mode=1".
    std::string video_fmtp(int pt) override { return "a=fmtp:" + std::to_string(pt) + " packetization-mode=1"; }

private:
    const bool never_ready_;
};

// An output that cannot be opened.
class RefusingOutput final : public Transfer {
public:
    bool open(RSPUA&) override { return false; }
    void close(RSPUA&) override { }
};

// What the agent told its owner.
struct OwnerLog {
    std::atomic<int> failed { 0 };
    std::atomic<int> open_failed { 0 };
    std::atomic<int> opened { 0 };
};
// The owner callbacks capture nothing and reach the log of the current test through this pointer.
OwnerLog* g_owner = nullptr;

class SourcePipelineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_owner = &owner;
        rua = std::make_unique<RSPUA>();
        std::snprintf(rua->src, sizeof rua->src, "%s", "scripted");
        rua->transfer.mode = TRANSFER_UDP;
        std::snprintf(rua->transfer.ip, sizeof rua->transfer.ip, "%s", "127.0.0.1");
        rua->transfer.vport = port;
        rua->transfer.aport = port + 2;
        rua->video.codec = VIDEO_CODEC_H264;
        // Fast pictures: the test waits for 12 of them.
        rua->pace_framerate = 100;
        // exchange returns the old value: the first report finds true and counts, a second finds
        // false. A report that comes after a stop has cleared the flag is not counted either.
        rua->owner.failed = [](RSPUA* r) {
            // Like the manager: only the first report of a run counts.
            if (r->running.exchange(false)) {
                ++g_owner->failed;
            }
        };
        rua->owner.open_failed = [](RSPUA*, LogHold& hold) {
            hold.discard();
            ++g_owner->open_failed;
        };
        rua->owner.opened = [](RSPUA*) { ++g_owner->opened; };
    }

    // A failed assertion can leave a test while the pipeline still runs. The thread is joined
    // before g_owner is cleared because its callbacks use that pointer, and because destroying a
    // joinable std::thread terminates the process.
    void TearDown() override
    {
        if (thread.joinable()) {
            rua->running = false;
            thread.join();
        }
        g_owner = nullptr;
    }

    void start(Ending ending) { start(std::make_unique<ScriptedSource>(ending, runs)); }

    void start(std::unique_ptr<MediaSource> source)
    {
        rua->source = std::move(source);
        ASSERT_TRUE(open_agent_source(*rua));
        // Set before the thread exists: the source delivers only while this is true, and the
        // failure callback counts only if it finds it true.
        rua->running = true;
        thread = std::thread([this] {
            run_source_pipeline(rua.get());
            ended = true;
        });
    }

    bool wait_end(std::chrono::milliseconds timeout)
    {
        // The order matters: rua->source is not read until the pipeline function has returned, so
        // this thread does not look at the pointer while the other may change it.
        return vxtest::wait_until([&] { return ended && !rua->source; }, timeout);
    }

    // Declared before the capture, which is constructed from it.
    const int port = vxtest::free_port(true);
    vxtest::UdpCapture cap { port };
    OwnerLog owner;
    std::atomic<int> runs { 0 };
    std::atomic<bool> ended { false };
    // Members are destroyed in reverse order, so the agent and its source go before the counters
    // they refer to.
    std::unique_ptr<RSPUA> rua;
    std::thread thread;
};

TEST_F(SourcePipelineTest, WhatTheSourceDeliversLeavesAsRtpAndAnEndedSourceEndsTheAgent)
{
    start(Ending::Ends);
    ASSERT_TRUE(wait_end(5s));
    // The pipeline may be over before the last datagrams have been received, so the packets get a
    // wait of their own.
    ASSERT_TRUE(vxtest::wait_until([&] { return cap.count() >= kFrames; }, 2s)) << cap.count();
    const auto packets = cap.packets();
    ASSERT_EQ(packets.size(), static_cast<size_t>(kFrames));
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].pt(), 96);
        // Each picture fits in one packet, which is therefore also its last and carries the
        // marker.
        EXPECT_TRUE(packets[i].marker());
        EXPECT_EQ(packets[i].payload()[2], i) << "in order, each picture whole";
        if (i > 0) {
            // The cast keeps the difference right across the wrap: from 65535 to 0 it is still 1.
            EXPECT_EQ(static_cast<uint16_t>(packets[i].seq() - packets[i - 1].seq()), 1);
        }
    }
    EXPECT_EQ(owner.opened, 1);
    EXPECT_EQ(owner.failed, 0) << "a source that ends is not rebuilt";
    EXPECT_EQ(runs, 1);
}

TEST_F(SourcePipelineTest, AnOutputThatCannotOpenIsReportedOnceAndTheSourceNeverRuns)
{
    rua->output = std::make_unique<RefusingOutput>();
    start(Ending::Ends);
    ASSERT_TRUE(wait_end(5s));
    EXPECT_EQ(owner.open_failed, 1);
    // A refused open reaches the owner through both callbacks, once each.
    EXPECT_EQ(owner.failed, 1);
    EXPECT_EQ(owner.opened, 0);
    EXPECT_EQ(runs, 0);
    EXPECT_FALSE(rua->output) << "the output is released with the pipeline";
}

TEST_F(SourcePipelineTest, ASourceThatFailsAsksForOneRebuild)
{
    start(Ending::Fails);
    ASSERT_TRUE(wait_end(5s));
    EXPECT_EQ(owner.failed, 1);
}

TEST_F(SourcePipelineTest, AStopEndsARunningPipelinePromptly)
{
    start(Ending::RunsUntilStopped);
    // Once all 12 packets are here the source has nothing left to deliver, so the stop meets it in
    // its idle loop.
    ASSERT_TRUE(vxtest::wait_until([&] { return cap.count() >= kFrames; }, 5s));
    const auto asked = std::chrono::steady_clock::now();
    rua->running = false;
    ASSERT_TRUE(wait_end(3s));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    EXPECT_EQ(owner.failed, 0);
}

TEST_F(SourcePipelineTest, WhatASourceSettlesWhenReadyIsWhatTheAgentSends)
{
    // Replaces the 100 from SetUp, so the 100 checked below can come only from the source.
    rua->pace_framerate = 0; // the source sets the pace once it is ready
    start(std::make_unique<SettlingSource>(false, runs));
    ASSERT_TRUE(wait_end(5s));
    ASSERT_TRUE(vxtest::wait_until([&] { return cap.count() >= kFrames; }, 2s)) << cap.count();
    EXPECT_EQ(cap.packets().front().pt(), 96);
    EXPECT_EQ(rua->pace_framerate, 100);
    EXPECT_TRUE(rua->smooth_video_stamps);
    EXPECT_EQ(rua->video.width, 320);
    EXPECT_EQ(rua->video.height, 180);
    EXPECT_EQ(rua->video.codec, VIDEO_CODEC_H264) << "what the source left alone stays";
    EXPECT_EQ(rua->video_fmtp, "a=fmtp:96 packetization-mode=1") << "asked for the payload type of its codec";
    EXPECT_EQ(owner.opened, 1);
    EXPECT_EQ(runs, 1);
}

TEST_F(SourcePipelineTest, ASourceThatNeverGetsReadyOpensNoOutputAndIsNotRebuilt)
{
    start(std::make_unique<SettlingSource>(true, runs));
    ASSERT_TRUE(wait_end(5s));
    // The agent ends with every owner counter at zero: not getting ready counts neither as an
    // opened output nor as a failure.
    EXPECT_EQ(owner.opened, 0);
    EXPECT_EQ(owner.open_failed, 0);
    EXPECT_EQ(owner.failed, 0);
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(cap.count(), 0u);
}

} // namespace
