#pragma once
// What every capture family (camera, sound card, screen, window) shares:
//  - InstanceTable: one object per device, shared by reference count among
//    the pushers that name the same device;
//  - CapturePacer and CaptureLoop: the capture thread, paced to the frame
//    rate, owned and joined by its object (or, stuck in a call that never
//    returns, left behind after a bounded wait);
//  - CaptureHealth: the capture's verdict that its device is gone for good,
//    which its users poll (failed()) or are told of (failure listeners),
//    both through CaptureFailures;
//  - capture_call_within: a device call (an open, a close) that may never
//    come back, run with a bounded wait.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

// Objects keyed by device index or window name. The first getInstance makes
// the object, every getInstance adds a reference, and the freeInstance that
// drops the last one destroys it. Making and destroying happen under the
// table's lock, so a device is never open twice for one key; an object's
// destructor (or anything it waits for, such as its capture thread) must not
// use the same table.
template <class Key, class T>
class InstanceTable {
public:
    // The object for `key`, made by `make` (returning std::unique_ptr<T>)
    // when there is none; null when `make` gives null.
    template <class Make>
    T* acquire(const Key& key, Make&& make)
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = entries_.find(key);
        if (it == entries_.end()) {
            std::unique_ptr<T> object = make();
            if (!object) {
                return nullptr;
            }
            it = entries_.emplace(key, Entry{std::move(object), 0}).first;
        }
        ++it->second.refs;
        return it->second.object.get();
    }

    // Drops one reference; an unknown key does nothing.
    void release(const Key& key)
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto it = entries_.find(key);
        if (it != entries_.end() && --it->second.refs <= 0) {
            entries_.erase(it);
        }
    }

    int refs(const Key& key) const
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto it = entries_.find(key);
        return it == entries_.end() ? 0 : it->second.refs;
    }

    size_t size() const
    {
        std::lock_guard<std::mutex> guard(lock_);
        return entries_.size();
    }

private:
    struct Entry {
        std::unique_ptr<T> object;
        int refs;
    };
    mutable std::mutex lock_;
    std::map<Key, Entry> entries_;
};

// The frame interval of a rate: the integer part of 1,000,000 / rate, or 0
// when the rate gives no usable interval (0, negative, above 1,000,000).
int64_t capture_frame_interval_us(double frameRate);

// Keeps the average period between captures at the frame interval: each
// pause absorbs the time the last capture and its encoding took.
class CapturePacer {
public:
    explicit CapturePacer(int64_t intervalUs) : interval_(intervalUs) {}

    // Called after each good capture with a millisecond clock reading; the
    // microseconds to sleep before the next one (0: capture again at once).
    int64_t next(uint64_t nowMs);

private:
    int64_t interval_;
    int64_t pause_ = 0;
    uint64_t last_ = 0;
    bool first_ = true;
};

// The capture thread of one object. The step grabs and processes one frame
// and returns false when it got none (the loop then waits 10 ms); the loop
// ends when stopped or when `finished` says so (the device has failed).
// Joined on stop and on destruction; a pause is cut short by stop, so stop
// takes at most one step's duration.
//
// Once the thread is joined, the step and finished functions (and what they
// hold) are let go of by the stop.
//
// A step can hang inside a driver or a library that never returns; then
// stopWithin gives up waiting and leaves the thread behind. The thread keeps
// its own share of the loop's state and of the step and finished functions,
// so whatever they hold by value lives until the thread ends, long after the
// loop and its owner are gone.
class CaptureLoop {
public:
    CaptureLoop() = default;
    ~CaptureLoop() { stop(); }
    CaptureLoop(const CaptureLoop&) = delete;
    CaptureLoop& operator=(const CaptureLoop&) = delete;

    // Starts the thread unless one runs; true when one runs afterwards.
    bool start(double frameRate, std::function<bool()> step, std::function<bool()> finished);
    void stop();
    // Stops and waits at most `limit` for the thread to end. False when it
    // did not: it is then detached, ends on its own whenever its step comes
    // back, and the loop can start a new thread at once.
    bool stopWithin(std::chrono::milliseconds limit);
    // A thread is running (it clears this as its last act).
    bool running() const { return running_.load(); }

private:
    struct State {
        std::function<bool()> step;
        std::function<bool()> finished;
        std::atomic<bool> capturing{false};
        std::atomic<bool> active{false};
        std::mutex wakeLock;
        std::condition_variable wake;
        // The loop's running flag while the loop still owns the thread;
        // null once it is left behind. Under wakeLock.
        std::atomic<bool>* loopRunning = nullptr;
        // Sleeps up to `us`; false when stop came meanwhile.
        bool pause(int64_t us);
    };
    static void run(const std::shared_ptr<State>& state, int64_t intervalUs);
    void signalStop();

    std::shared_ptr<State> state_;
    std::thread thread_;
    std::atomic<bool> running_{false};
};

// Called once when a capture fails for good, on the capture thread (or on
// the registering thread when the capture had failed already). It must only
// note the failure (set a flag, post a message): tearing the capture down
// from inside it would wait for the very thread it runs on.
using CaptureFailureCallback = void (*)(void* userData);

// A capture fails for good when its device vanishes (ENODEV) or delivers no
// frame within its time-out. Its users then rebuild what they built on it.
class CaptureHealth {
public:
    bool failed() const { return failed_.load(); }
    // Marks the failure and tells every listener, once.
    void fail();
    // Clears the verdict for a new start on a reopened device.
    void reset() { failed_.store(false); }

    // Registering a pair twice does nothing.
    void addListener(CaptureFailureCallback callback, void* userData);
    void delListener(CaptureFailureCallback callback, void* userData);

private:
    std::atomic<bool> failed_{false};
    std::mutex lock_;
    std::vector<std::pair<CaptureFailureCallback, void*>> listeners_;
};

// The failure side every capture object shows its users: the verdict and
// its listeners. The capture marks the failure in m_health.
class CaptureFailures {
public:
    bool failed() const { return m_health.failed(); }
    void addFailureCallback(CaptureFailureCallback callback, void* userData) { m_health.addListener(callback, userData); }
    void delFailureCallback(CaptureFailureCallback callback, void* userData) { m_health.delListener(callback, userData); }

protected:
    CaptureFailures() = default;
    ~CaptureFailures() = default;

    CaptureHealth m_health;
};

// Starts `loop` on `step`, paced to `frameRate`, until `health` says the
// capture has failed for good; a capture that has failed already starts no
// thread. True when a thread runs afterwards.
bool capture_start_until_failed(CaptureLoop& loop, CaptureHealth& health, double frameRate, std::function<bool()> step);

// Runs `call` on a thread of its own and waits at most `limit` for it to
// end: opening or closing a device can block inside a driver or a sound
// server's client library for as long as the server hangs. True when it
// ended in time; otherwise the thread is left behind with everything `call`
// holds (a handle it opens or closes) and finishes whenever the call comes
// back. When no thread can be made the call runs on the caller's.
bool capture_call_within(std::function<void()> call, std::chrono::milliseconds limit);
// Calls left behind that have not come back yet.
int capture_calls_left_behind();
