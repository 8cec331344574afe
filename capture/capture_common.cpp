#include "capture/capture_common.h"

#include "base/sys_os.h"
#include "base/thread_start.h"

#include <algorithm>
#include <chrono>

int64_t capture_frame_interval_us(double frameRate)
{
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
        pause_ += interval_ - static_cast<int64_t>(nowMs - last_) * 1000;
    }
    last_ = nowMs;
    if (pause_ < 1000) {
        pause_ = 0;
    }
    return pause_;
}

bool CaptureLoop::start(double frameRate, std::function<bool()> step, std::function<bool()> finished)
{
    if (active_.load()) {
        return true;
    }
    // A thread that ended by itself (its device failed) is collected first.
    join_thread(thread_);
    step_ = std::move(step);
    finished_ = std::move(finished);
    capturing_.store(true);
    active_.store(true);
    const int64_t interval = capture_frame_interval_us(frameRate);
    if (!start_thread(thread_, [this, interval] { run(interval); })) {
        capturing_.store(false);
        active_.store(false);
        return false;
    }
    return true;
}

void CaptureLoop::stop()
{
    {
        std::lock_guard<std::mutex> guard(wakeLock_);
        capturing_.store(false);
    }
    wake_.notify_all();
    join_thread(thread_);
}

bool CaptureLoop::pause(int64_t us)
{
    std::unique_lock<std::mutex> guard(wakeLock_);
    return !wake_.wait_for(guard, std::chrono::microseconds(us), [this] { return !capturing_.load(); });
}

void CaptureLoop::run(int64_t intervalUs)
{
    CapturePacer pacer(intervalUs);
    while (capturing_.load() && !finished_()) {
        if (!step_()) {
            pause(10000);
            continue;
        }
        if (intervalUs <= 0) {
            continue;
        }
        // The monotonic clock: a wall-clock step must not stretch a pause.
        const int64_t us = pacer.next(sys_os_get_mono_ms());
        if (us > 0) {
            pause(us);
        }
    }
    active_.store(false);
}

void CaptureHealth::fail()
{
    std::lock_guard<std::mutex> guard(lock_);
    if (failed_.exchange(true)) {
        return;
    }
    for (const auto& [callback, userData] : listeners_) {
        callback(userData);
    }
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
