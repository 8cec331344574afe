// The stamps of pictures stamped by their arrival: a bursty camera's become
// even, a steady camera's stay as they were, and the stamps never go back,
// never stray beyond the bound and start again after an outage.

#include "pusher/stamp_smoother.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr int64_t kMs = 90; // ticks of the 90 kHz clock

struct Stamped {
    std::vector<int64_t> arrivals; // unwrapped
    std::vector<int64_t> stamps;   // unwrapped from what came out
};

// Feeds arrivals (offsets in ticks from `base`, which may be near the wrap)
// and unwraps the stamps that come out.
Stamped smooth(const std::vector<int64_t>& arrivals, uint32_t base)
{
    StampSmoother s;
    Stamped run;
    uint32_t last = 0;
    int64_t unwrapped = 0;
    for (size_t i = 0; i < arrivals.size(); ++i) {
        const uint32_t out = s.stamp(base + static_cast<uint32_t>(arrivals[i]));
        unwrapped = i == 0 ? arrivals[0] : unwrapped + static_cast<int32_t>(out - last);
        last = out;
        run.arrivals.push_back(arrivals[i]);
        run.stamps.push_back(unwrapped);
    }
    return run;
}

// `burst` pictures 1 ms apart every `period` ms, for `seconds`.
std::vector<int64_t> bursts(int burst, int period, int seconds)
{
    std::vector<int64_t> a;
    for (int64_t t = 0; t < seconds * 1000; t += period) {
        for (int k = 0; k < burst; ++k) {
            a.push_back((t + k) * kMs);
        }
    }
    return a;
}

void expect_sane(const Stamped& run)
{
    for (size_t i = 1; i < run.stamps.size(); ++i) {
        ASSERT_GT(run.stamps[i], run.stamps[i - 1]) << "picture " << i;
        ASSERT_LE(std::abs(run.stamps[i] - run.arrivals[i]), StampSmoother::kMaxDrift) << "picture " << i;
    }
}

// The spread of the steps between stamps from picture `from` on, in ms.
std::pair<double, double> step_range(const Stamped& run, size_t from)
{
    double lo = 1e9;
    double hi = 0;
    for (size_t i = from + 1; i < run.stamps.size(); ++i) {
        const double step = static_cast<double>(run.stamps[i] - run.stamps[i - 1]) / kMs;
        lo = std::min(lo, step);
        hi = std::max(hi, step);
    }
    return { lo, hi };
}

TEST(StampSmoother, ABurstyCameraGetsEvenStamps)
{
    const struct {
        const char* name;
        int burst;
        int period;
        double step; // ms
    } cases[] = {
        { "8 pictures every 250 ms", 8, 250, 31.25 },
        { "5 pictures every 200 ms", 5, 200, 40.0 },
        { "2 pictures every 80 ms", 2, 80, 40.0 },
    };
    for (const auto& c : cases) {
        for (const uint32_t base : { 1000u, 0xFFFFFFFFu - 90000u * 5 }) {
            SCOPED_TRACE(std::string(c.name) + (base > 1000 ? ", across the wrap" : ""));
            const Stamped run = smooth(bursts(c.burst, c.period, 30), base);
            expect_sane(run);
            // After the first three seconds every step is within 2 ms of
            // the camera's mean interval.
            const auto [lo, hi] = step_range(run, static_cast<size_t>(3000 / c.period * c.burst));
            EXPECT_NEAR(lo, c.step, 2.0);
            EXPECT_NEAR(hi, c.step, 2.0);
        }
    }
}

TEST(StampSmoother, ASteadyCameraKeepsItsRateAndStaysNearItsArrivals)
{
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> jitter(-5, 5);
    std::vector<int64_t> a;
    for (int i = 0; i < 2000; ++i) {
        a.push_back((i * 40 + jitter(rng) + 5) * kMs);
    }
    const Stamped run = smooth(a, 77);
    expect_sane(run);
    const auto [lo, hi] = step_range(run, 100);
    EXPECT_GT(lo, 38.0);
    EXPECT_LT(hi, 42.0);
    // No drift builds up over 80 s.
    EXPECT_LT(std::abs(run.stamps.back() - run.arrivals.back()), 20 * kMs);
}

TEST(StampSmoother, AfterAnOutageTheStampsStartAgainAtTheArrival)
{
    std::vector<int64_t> a = bursts(8, 250, 10);
    const int64_t resume = a.back() + 5000 * kMs;
    for (const int64_t t : bursts(8, 250, 10)) {
        a.push_back(resume + t);
    }
    const Stamped run = smooth(a, 5);
    expect_sane(run);
    const size_t first = a.size() / 2;
    EXPECT_EQ(run.stamps[first], run.arrivals[first]);
}

TEST(StampSmoother, TheClockSetBackDoesNotTurnTheStampsBack)
{
    StampSmoother s;
    uint32_t last = s.stamp(500000);
    for (int i = 1; i < 100; ++i) {
        // The wall clock goes back 10 s at picture 50.
        const uint32_t arrival = 500000 + static_cast<uint32_t>(i * 40 * kMs) - (i >= 50 ? 900000u : 0u);
        const uint32_t out = s.stamp(arrival);
        EXPECT_GT(static_cast<int32_t>(out - last), 0) << i;
        last = out;
    }
}

} // namespace
