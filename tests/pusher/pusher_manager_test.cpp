// The pusher manager's cycle in one process, with scripted sources and
// outputs: an agent that fails is torn down and rebuilt after the pause, an
// output or source that cannot open is tried again (its failure logged once),
// only the failed pusher of two is rebuilt, and a stop ends everything
// promptly with every source and output released; a rebuild queued for a
// pusher that a reload replaced is dropped.

#include "base/hqueue.h"
#include "base/log.h"
#include "pusher/media_output.h"
#include "pusher/media_lane.h"
#include "pusher/media_source.h"
#include "pusher/pusher_config.h"
#include "pusher/agent_slots.h"
#include "pusher/pusher_manager.h"
#include "pusher/rspua.h"
#include "support/log_capture.h"
#include "support/media_tools.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// What each scripted source does, by the pusher it belongs to (its source
// text is "scripted:N") and the number of the build.
struct Script {
    // Builds whose prepare fails (1-based build numbers below this fail).
    std::atomic<int> unprepared_builds { 0 };
    // Builds whose run fails after a few frames (below this number).
    std::atomic<int> failing_builds { 0 };
    std::atomic<int> builds { 0 };
    std::atomic<int> runs { 0 };
    std::atomic<int> alive { 0 };
    // Output opens refused (opens below this number fail).
    std::atomic<int> refused_opens { 0 };
    std::atomic<int> opens { 0 };
    std::atomic<int> outputs_alive { 0 };
};
Script g_script[2];

int pusher_of(const char* src) { return std::strcmp(src, "scripted:1") == 0 ? 1 : 0; }

class ScriptedSource final : public MediaSource {
public:
    explicit ScriptedSource(Script& s)
        : s_(s)
        , build_(++s.builds)
    {
        ++s_.alive;
    }
    ~ScriptedSource() override { --s_.alive; }
    std::optional<MediaDescription> open(const char*) override
    {
        MediaDescription media;
        media.video = true;
        return media;
    }
    std::optional<MediaDescription> prepare(const MediaRequest& request) override
    {
        if (build_ < s_.unprepared_builds) {
            log_print(LL_ERROR, "%s, not ready yet\r\n", "scripted_source");
            return std::nullopt;
        }
        return request.media;
    }
    std::string video_fmtp(int) override { return {}; }
    std::string audio_fmtp(int) override { return {}; }
    QueuePlan queue_plan() const override { return { kLiveQueueUnits, HQ_GET_WAIT }; }
    const char* log_tag() const override { return "scripted_source"; }
    void run(FrameSink& sink, const std::atomic<bool>& running) override
    {
        ++s_.runs;
        const bool fails = build_ < s_.failing_builds;
        for (int i = 0; running; ++i) {
            const uint8_t picture[] = { 0, 0, 0, 1, 0x41, 0x9A, static_cast<uint8_t>(build_), 0x10 };
            sink.put(MEDIA_KIND_VIDEO, picture, sizeof picture, 0, true);
            if (fails && i == 5) {
                sink.report_failure();
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
    }

private:
    Script& s_;
    const int build_;
};

// Plain UDP, except for the opens the script refuses.
class ScriptedOutput final : public Transfer {
public:
    explicit ScriptedOutput(Script& s)
        : s_(s)
        , udp_(make_udp_transfer())
    {
        ++s_.outputs_alive;
    }
    ~ScriptedOutput() override { --s_.outputs_alive; }
    bool open(RSPUA& rua) override
    {
        if (++s_.opens < s_.refused_opens) {
            log_print(LL_ERROR, "%s, receiver not there\r\n", "scripted_output");
            return false;
        }
        return udp_->open(rua);
    }
    void close(RSPUA& rua) override { udp_->close(rua); }

private:
    Script& s_;
    std::unique_ptr<Transfer> udp_;
};

std::unique_ptr<MediaSource> make_scripted_source(const PusherConfig& config)
{
    return std::make_unique<ScriptedSource>(g_script[pusher_of(config.src)]);
}

std::unique_ptr<Transfer> make_scripted_output(const PusherConfig& config)
{
    return std::make_unique<ScriptedOutput>(g_script[pusher_of(config.src)]);
}

class PusherManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (Script& s : g_script) {
            s.unprepared_builds = s.failing_builds = s.builds = s.runs = 0;
            s.refused_opens = s.opens = 0;
        }
        rtsp_pusher_set_parts({ make_scripted_source, make_scripted_output });
        PusherSettings& st = pusher_settings();
        st.reconn_interval = 1;
        st.loop_nums = 1;
        st.pushers = nullptr;
    }

    void TearDown() override
    {
        if (started_) {
            rtsp_pusher_stop();
        }
        rtsp_pusher_set_parts({});
    }

    // Adds pusher n (0 or 1), sending to its own capture port.
    void add_pusher(int n) { add_pusher(n, pusher_settings()); }

    void add_pusher(int n, PusherSettings& to)
    {
        auto* p = static_cast<PusherConfig*>(std::calloc(1, sizeof(PusherConfig)));
        std::snprintf(p->src, sizeof p->src, "scripted:%d", n);
        p->transfer.mode = TRANSFER_UDP;
        std::snprintf(p->transfer.ip, sizeof p->transfer.ip, "%s", "127.0.0.1");
        p->transfer.vport = caps_[n].port;
        p->flags = PUSHER_FLAG_VIDEO;
        p->video.codec = VIDEO_CODEC_H264;
        p->video.framerate = 100;
        PusherConfig** tail = &to.pushers;
        while (*tail) {
            tail = &(*tail)->next;
        }
        *tail = p;
    }

    void start()
    {
        ASSERT_TRUE(rtsp_pusher_start1());
        started_ = true;
    }

    void stop()
    {
        rtsp_pusher_stop();
        started_ = false;
    }

    // Pictures of `build` that reached pusher n's capture.
    size_t pictures_of(int n, int build)
    {
        size_t count = 0;
        for (const auto& p : caps_[n].cap->packets()) {
            if (p.payload_size() > 2 && p.payload()[2] == build) {
                ++count;
            }
        }
        return count;
    }

    struct Capture {
        int port = vxtest::free_port(true);
        std::unique_ptr<vxtest::UdpCapture> cap = std::make_unique<vxtest::UdpCapture>(port);
    };
    Capture caps_[2];
    vxtest::LogCapture log_;
    bool started_ = false;
};

TEST_F(PusherManagerTest, AFailedAgentIsRebuiltAfterThePauseAndAStopReleasesEverything)
{
    g_script[0].failing_builds = 3; // builds 1 and 2 fail after a few frames
    add_pusher(0);
    start();
    ASSERT_TRUE(vxtest::wait_until([] { return g_script[0].runs >= 3; }, 6s)) << g_script[0].runs;
    ASSERT_TRUE(vxtest::wait_until([&] { return pictures_of(0, 3) >= 5; }, 3s));
    EXPECT_GE(pictures_of(0, 1), 1u);
    EXPECT_GE(pictures_of(0, 2), 1u);
    EXPECT_EQ(g_script[0].builds, 3) << "one build per failure, none while one runs";
    EXPECT_EQ(g_script[0].alive, 1) << "a failed agent's source goes with it";

    const auto asked = std::chrono::steady_clock::now();
    stop();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
    EXPECT_EQ(g_script[0].alive, 0);
    EXPECT_EQ(g_script[0].outputs_alive, 0);
    EXPECT_TRUE(log_.has("rtsp_pusher_reconn, enter"));
}

struct RetryCase {
    const char* name;
    int refused_opens; // opens below this number fail
    int unprepared_builds;
    const char* reason;
};

class PusherRetryTest : public PusherManagerTest, public ::testing::WithParamInterface<RetryCase> { };

TEST_P(PusherRetryTest, APusherThatCannotStartIsTriedAgainAndItsFailureLoggedOnce)
{
    const RetryCase& c = GetParam();
    g_script[0].refused_opens = c.refused_opens;
    g_script[0].unprepared_builds = c.unprepared_builds;
    add_pusher(0);
    start();
    ASSERT_TRUE(vxtest::wait_until([&] { return pictures_of(0, g_script[0].builds) >= 3; }, 8s));
    EXPECT_EQ(g_script[0].builds, 3) << "tried again once per pause until it works";
    stop();
    const std::string text = log_.text();
    size_t told = 0;
    for (size_t at = text.find(c.reason); at != std::string::npos; at = text.find(c.reason, at + 1)) {
        ++told;
    }
    EXPECT_EQ(told, 1u) << text;
    EXPECT_TRUE(log_.has("pusher 1 failed, trying again every 1 s")) << text;
    EXPECT_TRUE(log_.has("pusher 1 is up again")) << text;
    EXPECT_EQ(g_script[0].alive, 0);
    EXPECT_EQ(g_script[0].outputs_alive, 0);
}

INSTANTIATE_TEST_SUITE_P(Parts, PusherRetryTest,
    ::testing::Values(RetryCase { "OutputRefused", 3, 0, "receiver not there" },
        RetryCase { "SourceNotReady", 0, 3, "not ready yet" }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PusherManagerTest, OnlyTheFailedPusherOfTwoIsRebuilt)
{
    g_script[1].failing_builds = 2; // the second pusher's first build fails
    add_pusher(0);
    add_pusher(1);
    start();
    ASSERT_TRUE(vxtest::wait_until([&] { return pictures_of(1, 2) >= 3; }, 6s));
    EXPECT_EQ(g_script[0].builds, 1);
    EXPECT_EQ(g_script[1].builds, 2);
    EXPECT_GE(pictures_of(0, 1), 50u) << "the first pusher kept sending meanwhile";
    stop();
    EXPECT_EQ(g_script[0].alive + g_script[1].alive, 0);
}

TEST_F(PusherManagerTest, AStopDuringTheReconnectPauseIsPrompt)
{
    pusher_settings().reconn_interval = 30;
    g_script[0].failing_builds = 100;
    add_pusher(0);
    start();
    ASSERT_TRUE(vxtest::wait_until([&] { return log_.has("rtsp_pusher_reconn, enter"); }, 3s));
    const auto asked = std::chrono::steady_clock::now();
    stop();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    EXPECT_EQ(g_script[0].builds, 1);
    EXPECT_EQ(g_script[0].alive, 0);
}

// A reload while a failed pusher waits for its rebuild: an unchanged one is
// rebuilt after the pause as usual; a changed one is started by the reload
// at once and the pending rebuild of its old settings is dropped.
TEST_F(PusherManagerTest, AReloadDuringTheReconnectPause)
{
    for (const bool changed : { false, true }) {
        SCOPED_TRACE(changed ? "changed" : "unchanged");
        g_script[0].builds = g_script[0].runs = 0;
        pusher_settings().reconn_interval = 2;
        g_script[0].failing_builds = 2; // the first build fails after a few frames
        add_pusher(0);
        start();
        ASSERT_TRUE(vxtest::wait_until([&] { return g_script[0].runs == 1 && g_script[0].alive == 0; }, 3s));

        PusherSettings next {};
        next.reconn_interval = 1;
        add_pusher(0, next);
        if (changed) {
            next.pushers->video.framerate = 50;
        }
        rtsp_pusher_apply_config(next);
        EXPECT_EQ(next.pushers, nullptr);
        EXPECT_EQ(g_script[0].builds, changed ? 2 : 1) << "only a changed pusher is started by the reload";
        ASSERT_TRUE(vxtest::wait_until([&] { return pictures_of(0, 2) >= 3; }, 5s));
        std::this_thread::sleep_for(2500ms); // past the pause of the first failure
        EXPECT_EQ(g_script[0].builds, 2) << "one build after the failure, not two";
        EXPECT_EQ(g_script[0].alive, 1);
        EXPECT_EQ(pusher_settings().reconn_interval, 1);
        stop();
        EXPECT_EQ(g_script[0].alive, 0);
    }
}

// A rebuild queued for a pusher that a reload replaced is dropped, even when
// the record of a later pusher takes the freed record's address: it must not
// rebuild that pusher before its own pause is over.
TEST_F(PusherManagerTest, AStaleRebuildAfterAReloadIsIgnored)
{
    pusher_settings().reconn_interval = 3;
    g_script[0].unprepared_builds = 100; // every build fails
    add_pusher(0);
    PusherConfig* const first = pusher_settings().pushers;
    start();
    ASSERT_EQ(g_script[0].builds, 1);
    // Its rebuild is queued and the task thread sits in its pause.
    ASSERT_TRUE(vxtest::wait_until([&] { return log_.has("pusher 1 failed, trying again every 3 s"); }, 2s));

    // A changed pusher in its place: the first record is freed.
    PusherSettings next {};
    next.reconn_interval = 3;
    add_pusher(0, next);
    next.pushers->video.framerate = 50;
    rtsp_pusher_apply_config(next);
    ASSERT_EQ(g_script[0].builds, 2);

    // Changed again, with a record where the first one was (a few tries:
    // the allocator hands back the freed block, but not always first).
    PusherConfig* reused = nullptr;
    std::vector<PusherConfig*> spare;
    for (int i = 0; i < 16 && !reused; ++i) {
        auto* p = static_cast<PusherConfig*>(std::calloc(1, sizeof(PusherConfig)));
        if (p == first) {
            reused = p;
        } else {
            spare.push_back(p);
        }
    }
    for (PusherConfig* p : spare) {
        std::free(p);
    }
    if (!reused) {
        GTEST_SKIP() << "the allocator gave no block at the freed record's address";
    }
    PusherSettings again {};
    again.reconn_interval = 3;
    add_pusher(0, again);
    *reused = *again.pushers;
    std::free(again.pushers);
    again.pushers = reused;
    again.pushers->video.framerate = 40;
    rtsp_pusher_apply_config(again);
    ASSERT_EQ(g_script[0].builds, 3);

    // The first failure's pause ends at 3 s: its rebuild is not taken for
    // the record now at its address.
    std::this_thread::sleep_for(4500ms);
    EXPECT_EQ(g_script[0].builds, 3) << "a rebuild queued before the reloads built the new pusher";
}

} // namespace
