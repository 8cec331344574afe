// The parts every capture family shares: pacing, the capture thread, the
// shared-instance table and the failure verdict.

#include "capture/capture_common.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(CaptureFramework, FrameIntervalFromRate)
{
    // Fractions are cut off, not rounded: 1,000,000 / 15 is 66,666.67 and gives 66666. A rate of
    // zero or below gives 0, and so does one above a million, where less than a whole microsecond
    // is left.
    const struct {
        double rate;
        int64_t interval;
    } cases[] = {
        {15.0, 66666}, {25.0, 40000}, {29.97, 33366}, {0.0, 0}, {-5.0, 0}, {2000000.0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(capture_frame_interval_us(c.rate), c.interval) << c.rate;
    }
}

TEST(CaptureFramework, PauseAbsorbsTheTimeSpentCapturing)
{
    // Clock readings (ms) after successive captures and the pause each gives.
    const struct {
        uint64_t nowMs;
        int64_t pause;
    } steps[] = {
        {5000, 66666},  // first capture: one interval
        {5087, 46332},  // 66,666 + 66,666 - 87,000
        {5200, 0},      // 46,332 + 66,666 - 113,000 < 1000: no pause, and forgotten
        {5266, 0},      // from 0 again: 66,666 - 66,000 = 666, below 1000
        {5300, 32666},  // 0 + 66,666 - 34,000
    };
    // One pacer serves all the readings, because each pause builds on the one before; the order of
    // the steps matters.
    CapturePacer pacer(capture_frame_interval_us(15.0));
    for (const auto& s : steps) {
        // The last step shows that a remainder below 1000 is dropped: had the 666 been carried
        // over, the pause at 5300 would be 33332, not 32666.
        EXPECT_EQ(pacer.next(s.nowMs), s.pause) << s.nowMs;
    }
}

TEST(CaptureFramework, LoopIsPacedAndStopsPromptlyEvenInALongPause)
{
    CaptureLoop loop;
    std::atomic<int> steps{0};
    // 0.5 frames per second: every pause is two seconds long.
    ASSERT_TRUE(loop.start(0.5, [&] { return ++steps, true; }, [] { return false; }));
    EXPECT_TRUE(loop.start(0.5, [] { return true; }, [] { return false; })) << "a second start keeps the thread";
    // Long enough for the first step to run, so that stop() meets the thread inside its two-second
    // pause.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(loop.running());
    const auto t0 = std::chrono::steady_clock::now();
    loop.stop();
    // Waiting the pause out would take about 1.8 s, so the bound holds only if stop() interrupts
    // it.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_FALSE(loop.running());
    EXPECT_EQ(steps.load(), 1);
}

TEST(CaptureFramework, LoopEndsByItselfWhenFinishedAndCanStartAgain)
{
    CaptureLoop loop;
    std::atomic<bool> done{false};
    std::atomic<int> steps{0};
    // The fifth step sets the flag before it returns, so the finish check that follows sees it and
    // no sixth step runs.
    ASSERT_TRUE(loop.start(1000.0, [&] { return ++steps >= 5 ? (done = true, true) : false; },
        [&] { return done.load(); }));
    // The deadline turns a loop that never ends into a failed check.
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (loop.running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(loop.running());
    EXPECT_EQ(steps.load(), 5); // four failed steps, each followed by a short wait, then the last
    done = false;
    // No stop() comes before this start: a thread that ended by itself must not block a new one.
    ASSERT_TRUE(loop.start(1000.0, [&] { return ++steps, true; }, [] { return false; }));
    EXPECT_TRUE(loop.running());
    // The step uses counters declared after the loop, which are destroyed before it, so the thread
    // has to end here.
    loop.stop();
}

struct Counted {
    explicit Counted(int& alive) : alive(alive) { ++alive; }
    ~Counted() { --alive; }
    int& alive;
};

TEST(CaptureFramework, InstanceTableSharesByKeyAndDeletesWithTheLastReference)
{
    // Declared before the table, since objects still in the table at its destruction count down
    // through this reference.
    int alive = 0;
    InstanceTable<std::string, Counted> table;
    auto make = [&] { return std::make_unique<Counted>(alive); };
    Counted* a = table.acquire("cam", make);
    Counted* b = table.acquire("cam", make);
    Counted* other = table.acquire("other", make);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, other);
    EXPECT_EQ(table.refs("cam"), 2);
    // Three acquires made two objects: the second "cam" did not call the factory.
    EXPECT_EQ(alive, 2);
    table.release("cam");
    EXPECT_EQ(table.refs("cam"), 1);
    EXPECT_EQ(alive, 2);
    table.release("cam");
    table.release("cam"); // nothing left: no effect
    table.release("none");
    EXPECT_EQ(table.refs("cam"), 0);
    EXPECT_EQ(alive, 1);
    EXPECT_EQ(table.acquire("null", [] { return std::unique_ptr<Counted>(); }), nullptr);
    // Only "other" is left; a factory that returns null leaves no entry behind.
    EXPECT_EQ(table.size(), 1u);
    table.release("other");
    EXPECT_EQ(alive, 0);
}

TEST(CaptureFramework, FailureIsToldOnceToEveryListenerAlsoToLateOnes)
{
    CaptureHealth health;
    int first = 0;
    int late = 0;
    int removed = 0;
    auto count = [](void* n) { ++*static_cast<int*>(n); };
    health.addListener(count, &first);
    health.addListener(count, &first); // listed once
    // The same function with another user pointer is a separate listener, so removing this one
    // leaves the first in place.
    health.addListener(count, &removed);
    health.delListener(count, &removed);
    EXPECT_FALSE(health.failed());
    health.fail();
    health.fail();
    // The failure has already happened, so this listener is told while it is being added.
    health.addListener(count, &late);
    EXPECT_TRUE(health.failed());
    EXPECT_EQ(first, 1);
    EXPECT_EQ(late, 1);
    EXPECT_EQ(removed, 0);
}

// What the step holds (here a token standing for a device handle) is let go
// of by the stop that joins the thread, not whenever the loop is started
// again, so that its owner can hand it on to be closed elsewhere.
TEST(CaptureFramework, AJoinedLoopLetsGoOfWhatItsStepHolds)
{
    for (const bool bounded : { false, true }) {
        auto token = std::make_shared<int>(0);
        CaptureLoop loop;
        ASSERT_TRUE(loop.start(100.0, [token] { return true; }, [token] { return false; }));
        EXPECT_GT(token.use_count(), 1);
        if (bounded) {
            EXPECT_TRUE(loop.stopWithin(1000ms));
        } else {
            loop.stop();
        }
        EXPECT_EQ(token.use_count(), 1) << (bounded ? "stopWithin" : "stop");
    }
}

// A call that does not come back in time is left behind with what it holds,
// which goes on that thread once the call returns.
TEST(CaptureFramework, ACallThatHangsIsLeftBehindWithWhatItHolds)
{
    EXPECT_TRUE(capture_call_within([] {}, 1000ms));
    std::atomic<bool> release { false };
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    const auto t0 = std::chrono::steady_clock::now();
    const int before = capture_calls_left_behind();
    EXPECT_FALSE(capture_call_within(
        [&release, held] {
            while (!release) {
                std::this_thread::sleep_for(5ms);
            }
        },
        200ms));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    held.reset();
    EXPECT_FALSE(watch.expired()) << "the call still holds it";
    EXPECT_EQ(capture_calls_left_behind(), before + 1);
    release = true;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while ((!watch.expired() || capture_calls_left_behind() != before) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(capture_calls_left_behind(), before);
}

} // namespace
