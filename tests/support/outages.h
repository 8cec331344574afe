#pragma once
// What a target got across outages of the daemon's source: the stretches of
// output, the gaps between them, and whether the gaps follow the daemon's
// growing reconnect pauses.

#include "support/media_tools.h"

#include <chrono>
#include <vector>

namespace vxtest {

// The packets cut where nothing arrived for longer than `quiet`: one run
// per stretch of output.
std::vector<std::vector<RtpPacket>> split_at_gaps(const std::vector<RtpPacket>& packets, std::chrono::milliseconds quiet);

// Seconds from the end of each run to the start of the next.
std::vector<double> gaps_between(const std::vector<std::vector<RtpPacket>>& runs);

// A gap is the pause plus the restart of the peer and the new session. A
// peer slower to come back than the pause costs one more attempt, which
// moves the pauses on early: a gap is never shorter than its place in the
// sequence gives, and never longer than the last pause plus `slack`. On a
// quiet run (the first gap is its own pause) the second is its own too.
void expect_reconnect_gaps(const std::vector<double>& gaps, const std::vector<double>& pauses, double slack = 6.0);

} // namespace vxtest
