// The bound on lines a peer can trigger: a burst, then a few a second, the
// lines left out counted and told; each place counts on its own.

#include "base/log.h"
#include "base/log_limit.h"
#include "support/log_capture.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

using vxtest::count_of;

namespace {

TEST(LogSite, ABurstThenAFewLinesASecondAndTheCountOfWhatWasLeftOut)
{
    LogSite site;
    const int64_t t0 = 1'000'000;
    for (int i = 0; i < kLogSiteBurst; ++i) {
        EXPECT_EQ(site.admit(t0), 0) << "line " << i << " of the burst";
    }
    for (int i = 0; i < 500; ++i) {
        EXPECT_EQ(site.admit(t0 + i % 100), -1) << "flood line " << i;
    }
    // A steady flood gets one line in every 1/kLogSiteLinesPerSecond s,
    // each with the count of the lines left out since the last one.
    const int64_t cost = 1000 / kLogSiteLinesPerSecond;
    EXPECT_EQ(site.admit(t0 + cost), 500);
    EXPECT_EQ(site.admit(t0 + cost + 1), -1);
    EXPECT_EQ(site.admit(t0 + 2 * cost), 1);
    int written = 0;
    for (int64_t t = t0 + 2 * cost + 1; t < t0 + 2 * cost + 10'000; t += 3) {
        written += site.admit(t) >= 0 ? 1 : 0;
    }
    EXPECT_GE(written, 10 * kLogSiteLinesPerSecond - 1);
    EXPECT_LE(written, 10 * kLogSiteLinesPerSecond + 1);
    // After a quiet while the place has its whole burst again.
    const int64_t later = t0 + 100'000;
    EXPECT_GT(site.admit(later), 0) << "the last count is told with the next line";
    for (int i = 1; i < kLogSiteBurst; ++i) {
        EXPECT_EQ(site.admit(later), 0);
    }
    EXPECT_EQ(site.admit(later), -1);
}

void peer_fault(int seq) { LOG_LIMITED(LL_WARN, "%s, prev seq[%d], cur seq[%d]!!!\r\n", "fault_site", seq, seq + 2); }
void other_fault(int n) { LOG_LIMITED(LL_ERROR, "%s, bad thing %d\r\n", "other_site", n); }
void quiet_fault(int n) { LOG_LIMITED(LL_WARN, "%s, quiet %d\r\n", "quiet_site", n); }

TEST(LogLimited, AFloodOfChangingLinesIsBoundedPerPlaceAndTheCountIsLogged)
{
    vxtest::LogCapture log;
    log_print(LL_INFO, "%s, start-up line\r\n", "test");
    for (int i = 0; i < 20000; ++i) {
        peer_fault(i);
        other_fault(i);
    }
    // Each place keeps its own budget.
    std::string text = log.text();
    EXPECT_GE(count_of(text, "fault_site, prev seq["), kLogSiteBurst);
    EXPECT_LE(count_of(text, "fault_site, prev seq["), kLogSiteBurst + 3) << text;
    EXPECT_GE(count_of(text, "other_site, bad thing"), kLogSiteBurst);
    EXPECT_LE(count_of(text, "other_site, bad thing"), kLogSiteBurst + 3);
    EXPECT_NE(text.find("start-up line"), std::string::npos);
    // An ERROR that is left out is still the thread's last error.
    EXPECT_STREQ(log_thread_last_error(), "other_site, bad thing 19999");

    std::this_thread::sleep_for(std::chrono::milliseconds(2 * 1000 / kLogSiteLinesPerSecond));
    peer_fault(-1);
    other_fault(-1);
    text = log.text();
    // The count rides on the place's next line, ahead of its line end.
    const std::string next = "[WARN] fault_site, prev seq[-1], cur seq[1]!!! (";
    const size_t at = text.find(next);
    ASSERT_NE(at, std::string::npos) << text;
    size_t used = 0;
    const int left_out = std::stoi(text.substr(at + next.size()), &used);
    EXPECT_GE(left_out, 20000 - kLogSiteBurst - 3);
    EXPECT_EQ(text.substr(at + next.size() + used, 26), " similar lines left out)\r\n");
    EXPECT_NE(text.find("[ERROR] other_site, bad thing -1 ("), std::string::npos);
    EXPECT_STREQ(log_thread_last_error(), "other_site, bad thing -1") << "the last error without the count";
}

TEST(LogLimited, LinesBelowTheLevelAreNotCounted)
{
    vxtest::LogCapture log;
    log_set_level(LL_ERROR);
    for (int i = 0; i < 100; ++i) {
        quiet_fault(i);
    }
    log_set_level(LL_TRACE);
    quiet_fault(1000);
    const std::string text = log.text();
    EXPECT_EQ(text.find("left out"), std::string::npos) << text;
    EXPECT_NE(text.find("quiet_site, quiet 1000"), std::string::npos);
}

} // namespace
