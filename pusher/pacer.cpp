#include "pusher/pacer.h"

#include <cerrno>
#include <ctime>

uint64_t pacer_now_us()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000ULL + static_cast<uint64_t>(ts.tv_nsec) / 1000ULL;
}

void pacer_sleep_us(int64_t us)
{
    if (us <= 0) {
        return;
    }
    timespec ts { static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000L };
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void FramePacer::after_frame(uint64_t interval_us)
{
    // Pauses shorter than this are not worth a system call; the debt is
    // forgiven instead, which also stops a late sender from bursting.
    constexpr int64_t kMinPauseUs = 1000;

    const uint64_t now = pacer_now_us();
    if (last_us_ == 0) {
        debt_us_ = static_cast<int64_t>(interval_us);
        last_us_ = now;
        pacer_sleep_us(debt_us_);
        return;
    }
    debt_us_ += static_cast<int64_t>(interval_us) - static_cast<int64_t>(now - last_us_);
    last_us_ = now;
    if (debt_us_ >= kMinPauseUs) {
        pacer_sleep_us(debt_us_);
    } else {
        debt_us_ = 0;
    }
}
