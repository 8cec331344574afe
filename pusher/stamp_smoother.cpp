#include "pusher/stamp_smoother.h"

#include <algorithm>

namespace {

// How fast the interval estimate follows the measured one, and how much of
// the distance to the arrival one picture's stamp takes back; both small,
// so that one burst barely moves them.
constexpr double kIntervalGain = 1.0 / 16;
constexpr double kPullGain = 1.0 / 256;

} // namespace

void StampSmoother::restart(int64_t at)
{
    stamp_ = at;
    count_ = 0;
    next_ = 0;
    interval_ = 0;
}

uint32_t StampSmoother::stamp(uint32_t arrival)
{
    if (!started_) {
        started_ = true;
        arrival_ = arrival;
        restart(arrival_);
    } else {
        // The clock wraps: the step since the last arrival is what counts.
        // A step back is the wall clock set back; the stamps carry on.
        arrival_ += std::max<int32_t>(0, static_cast<int32_t>(arrival - last_arrival_));
        const int64_t predicted = stamp_ + static_cast<int64_t>(interval_);
        if (arrival_ - predicted > kRestartGap) {
            restart(arrival_);
        } else {
            int64_t next = arrival_;
            if (interval_ > 0) {
                next = predicted + static_cast<int64_t>(static_cast<double>(arrival_ - predicted) * kPullGain);
            }
            next = std::clamp(next, arrival_ - kMaxDrift, arrival_ + kMaxDrift);
            stamp_ = std::max(next, stamp_ + 1);
        }
    }
    last_arrival_ = arrival;

    arrivals_[next_] = arrival_;
    next_ = (next_ + 1) % kWindow;
    count_ = std::min(count_ + 1, kWindow);
    if (count_ >= kMinPictures) {
        const int64_t oldest = arrivals_[count_ == kWindow ? next_ : 0];
        const double measured = static_cast<double>(arrival_ - oldest) / static_cast<double>(count_ - 1);
        interval_ = interval_ > 0 ? interval_ + (measured - interval_) * kIntervalGain : measured;
    }
    return static_cast<uint32_t>(stamp_);
}
