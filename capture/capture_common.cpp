/*
 * Runs capture work on threads of its own and bounds how long a caller waits for them. A loop
 * thread repeats a step, paced by a monotonic clock, until it is stopped or its finished function
 * returns true; capture_start_until_failed ties that function to a health verdict. The loop object
 * and its thread meet in a shared State, whose lock and condition variable carry the stop one way
 * and the thread's end the other. A thread that overruns its limit is detached, and shared
 * ownership keeps its state alive.
 */
#include "capture/capture_common.h"

#include "base/sys_os.h"
#include "base/thread_start.h"

#include <algorithm>
#include <chrono>

int64_t capture_frame_interval_us(double frameRate)
{
    // A NaN rate fails this comparison too, so it gives 0 and never reaches the cast. A rate of 30
    // gives 33333.
    if (!(frameRate > 0.0) || frameRate > 1000000.0) {
        return 0;
    }
    return static_cast<int64_t>(1000000.0 / frameRate);
}

int64_t CapturePacer::next(uint64_t nowMs)
{
    if (first_) {
        pause_ = interval_;
        first_ = false;
    } else {
        // The last pause is corrected by how far the measured gap missed the interval. With an
        // interval of 40000 and a pause of 40000, a gap of 50 ms gives 40000 + 40000 - 50000 =
        // 30000, which leaves 10 ms for the work.
        pause_ += interval_ - static_cast<int64_t>(nowMs - last_) * 1000;
    }
    last_ = nowMs;
    // Negative results end here as well, so lost time is not made up by a burst of captures later.
    if (pause_ < 1000) {
        pause_ = 0;
    }
    return pause_;
}

bool CaptureLoop::start(double frameRate, std::function<bool()> step, std::function<bool()> finished)
{
    if (running()) {
        return true;
    }
    // A thread that ended by itself (its device failed) is collected first.
    join_thread(thread_);
    // Fresh state each time: a thread left behind keeps the old one.
    auto state = std::make_shared<State>();
    state->step = std::move(step);
    state->finished = std::move(finished);
    state->capturing.store(true);
    state->active.store(true);
    state->loopRunning = &running_;
    state_ = state;
    // Set before the thread exists: a loop that ends at once clears the flag, and a later store
    // here would turn it on again for good.
    running_.store(true);
    const int64_t interval = capture_frame_interval_us(frameRate);
    if (!start_thread(thread_, [state, interval] { run(state, interval); })) {
        state_.reset();
        running_.store(false);
        return false;
    }
    return true;
}

void CaptureLoop::signalStop()
{
    if (!state_) {
        return;
    }
    {
        // Without the lock the store could fall between a pause's check and its sleep; the wake-up
        // would be lost and the pause would run its full length.
        std::lock_guard<std::mutex> guard(state_->wakeLock);
        state_->capturing.store(false);
    }
    state_->wake.notify_all();
}

void CaptureLoop::stop()
{
    signalStop();
    join_thread(thread_);
    if (!thread_.joinable()) {
        // What the step and finished functions hold goes now, not whenever
        // the loop starts again: its owner decides where it is let go of.
        state_.reset();
    }
}

bool CaptureLoop::stopWithin(std::chrono::milliseconds limit)
{
    signalStop();
    // On the loop's own thread only the stop is signalled, since waiting for itself could do
    // nothing but use up the limit.
    if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) {
        return true;
    }
    {
        std::unique_lock<std::mutex> guard(state_->wakeLock);
        if (!state_->wake.wait_for(guard, limit, [this] { return !state_->active.load(); })) {
            // From here on the thread touches nothing of this loop.
            state_->loopRunning = nullptr;
            // Unlocked before state_ is reset, because that reset may drop the last share and
            // destroy the mutex.
            guard.unlock();
            running_.store(false);
            thread_.detach();
            state_.reset();
            return false;
        }
    }
    thread_.join();
    state_.reset();
    return true;
}

bool CaptureLoop::State::pause(int64_t us)
{
    std::unique_lock<std::mutex> guard(wakeLock);
    return !wake.wait_for(guard, std::chrono::microseconds(us), [this] { return !capturing.load(); });
}

void CaptureLoop::run(const std::shared_ptr<State>& state, int64_t intervalUs)
{
    CapturePacer pacer(intervalUs);
    while (state->capturing.load() && !state->finished()) {
        if (!state->step()) {
            // A failed step skips the pacer, so its time and this wait count towards the gap
            // measured at the next good capture.
            state->pause(10000);
            continue;
        }
        if (intervalUs <= 0) {
            continue;
        }
        // The monotonic clock: a wall-clock step must not stretch a pause.
        const int64_t us = pacer.next(sys_os_get_mono_ms());
        if (us > 0) {
            state->pause(us);
        }
    }
    {
        // Under the lock, so a bounded stop waiting for the end sees it.
        std::lock_guard<std::mutex> guard(state->wakeLock);
        state->active.store(false);
        if (state->loopRunning != nullptr) {
            state->loopRunning->store(false);
        }
    }
    state->wake.notify_all();
}

void CaptureHealth::fail()
{
    std::lock_guard<std::mutex> guard(lock_);
    // Only the first failure since a reset gets past this. The callbacks run with lock_ held, so a
    // listener must not add or remove listeners here.
    if (failed_.exchange(true)) {
        return;
    }
    for (const auto& [callback, userData] : listeners_) {
        callback(userData);
    }
}

bool capture_start_until_failed(CaptureLoop& loop, CaptureHealth& health, double frameRate, std::function<bool()> step)
{
    if (health.failed()) {
        return false;
    }
    // The verdict is held by reference: `health` must outlive the thread, even one that was left
    // behind.
    return loop.start(frameRate, std::move(step), [&health] { return health.failed(); });
}

void CaptureHealth::addListener(CaptureFailureCallback callback, void* userData)
{
    if (callback == nullptr) {
        return;
    }
    bool failedAlready = false;
    {
        // Read under the lock that fail() holds, so exactly one of the two
        // tells this listener.
        std::lock_guard<std::mutex> guard(lock_);
        const auto entry = std::make_pair(callback, userData);
        if (std::find(listeners_.begin(), listeners_.end(), entry) != listeners_.end()) {
            return;
        }
        listeners_.push_back(entry);
        failedAlready = failed_.load();
    }
    if (failedAlready) {
        callback(userData);
    }
}

void CaptureHealth::delListener(CaptureFailureCallback callback, void* userData)
{
    std::lock_guard<std::mutex> guard(lock_);
    std::erase(listeners_, std::make_pair(callback, userData));
}

namespace {

std::atomic<int> g_calls_left_behind { 0 };

struct BoundedCall {
    std::function<void()> call;
    std::mutex lock;
    std::condition_variable done_cv;
    bool done = false;
    bool left_behind = false;
};

} // namespace

bool capture_call_within(std::function<void()> call, std::chrono::milliseconds limit)
{
    auto job = std::make_shared<BoundedCall>();
    job->call = std::move(call);
    std::thread thread;
    const bool started = start_thread(thread, [job] {
        job->call();
        // What the call held goes here, on this thread, too.
        job->call = nullptr;
        const std::lock_guard<std::mutex> guard(job->lock);
        job->done = true;
        // Undoes the count only if the caller gave up first; both sides decide under the job's
        // lock.
        if (job->left_behind) {
            g_calls_left_behind.fetch_sub(1);
        }
        job->done_cv.notify_all();
    });
    if (!started) {
        job->call();
        job->call = nullptr;
        return true;
    }
    std::unique_lock<std::mutex> guard(job->lock);
    if (job->done_cv.wait_for(guard, limit, [&job] { return job->done; })) {
        guard.unlock();
        thread.join();
        return true;
    }
    // The lock is still held and `done` is false, so the thread cannot finish before it is marked
    // and counted.
    job->left_behind = true;
    g_calls_left_behind.fetch_add(1);
    guard.unlock();
    thread.detach();
    return false;
}

int capture_calls_left_behind() { return g_calls_left_behind.load(); }
