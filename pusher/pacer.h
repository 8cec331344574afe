#pragma once
// Paces a sender at a nominal interval per frame. Lateness is paid back by
// shortening the next pauses; lateness that piles up beyond a pause is
// dropped instead of being made good with a burst.

#include <cstdint>

class FramePacer {
public:
    // Call after each paced frame with the time that frame covers.
    void after_frame(uint64_t interval_us);
    void reset()
    {
        last_us_ = 0;
        debt_us_ = 0;
    }

private:
    uint64_t last_us_ = 0;
    int64_t debt_us_ = 0;
};

// Monotonic microseconds.
uint64_t pacer_now_us();
void pacer_sleep_us(int64_t us);
