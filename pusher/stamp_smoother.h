#pragma once
// Even RTP stamps for pictures that are stamped by their arrival: a camera
// that sends in bursts (several pictures at once, then a pause) would
// otherwise give the receiver bursty stamps and jerky playback. The stamps
// follow the picture rate measured over the last pictures, are pulled
// slowly toward the arrivals, never move backwards and never stray further
// than kMaxDrift from the arrival; after a long pause they start again at
// the arrival.

#include <array>
#include <cstddef>
#include <cstdint>

class StampSmoother {
public:
    // On a 90 kHz clock: half a second either way of the arrival.
    static constexpr int64_t kMaxDrift = 45000;
    // A gap this long (2 s) is an outage, not a burst: the stamps restart.
    static constexpr int64_t kRestartGap = 180000;

    // `arrival` is the picture's arrival on the RTP clock (wrapping);
    // returns the stamp to send it with.
    uint32_t stamp(uint32_t arrival);

private:
    // Arrivals the rate is measured over: a few bursts' worth.
    static constexpr size_t kWindow = 64;
    // Pictures needed before the measured rate is trusted.
    static constexpr size_t kMinPictures = 16;

    void restart(int64_t at);

    bool started_ = false;
    uint32_t last_arrival_ = 0;
    // Unwrapped clocks, in ticks.
    int64_t arrival_ = 0;
    int64_t stamp_ = 0;
    std::array<int64_t, kWindow> arrivals_ {};
    size_t count_ = 0; // arrivals held, up to kWindow
    size_t next_ = 0;  // where the next arrival goes
    double interval_ = 0; // the smoothed picture interval, 0 while unknown
};
