/*
 * Cuts a packet capture into runs wherever silence exceeds a threshold, measures the seconds
 * between neighbouring runs, and checks those gaps against expected pauses. Each step feeds the
 * next, so n runs give n - 1 gaps.
 */
#include "support/outages.h"

#include <gtest/gtest.h>

#include <string>

namespace vxtest {

std::vector<std::vector<RtpPacket>> split_at_gaps(const std::vector<RtpPacket>& packets, std::chrono::milliseconds quiet)
{
    std::vector<std::vector<RtpPacket>> out;
    for (const RtpPacket& p : packets) {
        if (out.empty() || p.at - out.back().back().at > quiet) {
            out.emplace_back();
        }
        out.back().push_back(p);
    }
    return out;
}

std::vector<double> gaps_between(const std::vector<std::vector<RtpPacket>>& runs)
{
    std::vector<double> gaps;
    for (size_t i = 1; i < runs.size(); ++i) {
        gaps.push_back(std::chrono::duration<double>(runs[i].front().at - runs[i - 1].back().at).count());
    }
    return gaps;
}

void expect_reconnect_gaps(const std::vector<double>& gaps, const std::vector<double>& pauses, double slack)
{
    ASSERT_EQ(gaps.size(), pauses.size());
    std::string seen;
    for (double g : gaps) {
        seen += " " + std::to_string(g);
    }
    for (size_t i = 0; i < gaps.size(); ++i) {
        EXPECT_GE(gaps[i], pauses[i] - 0.5) << "gap after outage " << i + 1 << "; gaps:" << seen;
        EXPECT_LE(gaps[i], pauses.back() + slack) << "gap after outage " << i + 1 << "; gaps:" << seen;
    }
    // With pauses 1, 2, 4 and slack 6, a first gap of 2.2 s is under 1 + 1.5, so the second must
    // stay within 2 + 6 = 8 s, not just 4 + 6 = 10 s.
    if (gaps.size() > 1 && gaps[0] < pauses[0] + 1.5) {
        EXPECT_LE(gaps[1], pauses[1] + slack) << "gaps:" << seen;
    }
}

} // namespace vxtest
