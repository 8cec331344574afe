// A pusher's status record: the state it reports through a run, failure and
// end, and failure texts that never carry credentials.

#include "pusher/pusher_config.h"
#include "pusher/pusher_stats.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PusherStats, StatesThroughRunsFailuresAndTheEnd)
{
    PusherStats s;
    s.reset();
    EXPECT_EQ(s.state(), PusherState::Starting);
    s.note_frame(0, 3, 300); // a straggler before the transfer opened
    EXPECT_EQ(s.state(), PusherState::Starting);
    s.note_connecting();
    s.note_frame(0, 0, 0); // nothing reached the wire yet
    EXPECT_EQ(s.state(), PusherState::Connecting);
    s.note_frame(0, 2, 1000);
    EXPECT_EQ(s.state(), PusherState::Streaming);
    s.note_failure("rtp_tcp_tx, send failed\r\n");
    s.note_waiting();
    s.note_frame(1, 1, 10); // another lane still finishing its frame
    s.note_ended();         // and the pipeline ending after the failure
    EXPECT_EQ(s.state(), PusherState::Waiting);
    s.note_starting();
    s.note_connecting();
    s.note_frame(1, 1, 10);
    s.note_ended(); // a file that played all its passes
    EXPECT_EQ(s.state(), PusherState::Ended);
    s.note_send_error(2);
    s.note_send_error(7); // no such medium: ignored

    const PusherStatsSnapshot snap = s.snapshot();
    EXPECT_EQ(snap.reconnects, 1u);
    EXPECT_STREQ(snap.last_failure, "rtp_tcp_tx, send failed");
    EXPECT_EQ(snap.media[0].frames, 3u);
    EXPECT_EQ(snap.media[0].packets, 5u);
    EXPECT_EQ(snap.media[0].bytes, 1300u);
    EXPECT_EQ(snap.media[1].frames, 2u);
    EXPECT_EQ(snap.media[2].send_errors, 1u);
    s.reset();
    EXPECT_EQ(s.snapshot().reconnects, 0u);
    EXPECT_STREQ(s.snapshot().last_failure, "");
}

// A relay's source that goes shows as its own state over whatever its
// output does, with the time since it went; the output's own failures and
// its end still show as they are.
TEST(PusherStats, ARelaysLostSourceShowsOverItsOutputsState)
{
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        void (*output)(PusherStats&);
        bool refused;
        PusherState shown;
    };
    const Case cases[] = {
        { "streaming", [](PusherStats& s) { s.note_connecting(); s.note_frame(0, 1, 10); }, false,
            PusherState::SourceLost },
        { "starting", [](PusherStats& s) { s.note_starting(); }, true, PusherState::SourceRefused },
        { "connecting", [](PusherStats& s) { s.note_connecting(); }, false, PusherState::SourceLost },
        { "waiting", [](PusherStats& s) { s.note_waiting(); }, false, PusherState::Waiting },
        { "ended", [](PusherStats& s) { s.note_connecting(); s.note_ended(); }, false, PusherState::Ended },
    };
    for (const Case& c : cases) {
        PusherStats s;
        s.reset();
        c.output(s);
        const auto since = PusherStats::Clock::now() - 3s;
        s.note_source(true, c.refused, since, 1, "source rtsp://127.0.0.1:554/cam failed: gone");
        s.note_source(true, c.refused, since, 2, "source rtsp://127.0.0.1:554/cam failed: refused");
        const PusherStatsSnapshot snap = s.snapshot();
        EXPECT_EQ(snap.state, c.shown) << c.name;
        EXPECT_EQ(snap.source_reconnects, 3u) << c.name;
        EXPECT_STREQ(snap.last_failure, "source rtsp://127.0.0.1:554/cam failed: refused") << c.name;
        if (c.shown == PusherState::SourceLost || c.shown == PusherState::SourceRefused) {
            EXPECT_GE(snap.state_seconds, 3.0) << c.name;
            EXPECT_LT(snap.state_seconds, 30.0) << c.name;
            EXPECT_EQ(snap.streaming_seconds, 0.0) << c.name;
        }
    }
}

TEST(PusherStats, ASourceThatComesBackStreamsAfresh)
{
    using namespace std::chrono_literals;
    PusherStats s;
    s.reset();
    s.note_connecting();
    s.note_frame(0, 1, 10);
    s.note_source(true, false, PusherStats::Clock::now() - 10s, 1, "source x failed: gone");
    s.note_source(false, false, {}, 0, nullptr);
    const PusherStatsSnapshot snap = s.snapshot();
    EXPECT_EQ(snap.state, PusherState::Streaming);
    EXPECT_LT(snap.state_seconds, 5.0);
    EXPECT_EQ(snap.source_reconnects, 1u);
    EXPECT_STREQ(snap.last_failure, "source x failed: gone");
    s.reset();
    EXPECT_EQ(s.snapshot().source_reconnects, 0u);
    EXPECT_EQ(s.snapshot().state, PusherState::Starting);
}

TEST(PusherStats, FailureTextsLoseCredentialsAndLineEnds)
{
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        { "rtsp start failed. rtsp://alice:s3cret@127.0.0.1:554/live", "rtsp start failed. rtsp://127.0.0.1:554/live" },
        { "src(rtmp://bob:pw@host/app/key), mode(2)", "src(rtmp://host/app/key), mode(2)" },
        { "a http://u:p@x/ and rtsps://v:q@y:1/z", "a http://x/ and rtsps://y:1/z" },
        { "srt://h:9000?streamid=a&passphrase=topsecret1", "srt://h:9000?streamid=a&passphrase=***" },
        { "no url here\r\nsecond line", "no url here" },
        { "", "" },
    };
    for (const auto& c : cases) {
        char out[kFailureReasonBytes];
        pusher_stats_clean_reason(c.in.c_str(), out, sizeof(out));
        EXPECT_EQ(std::string(out), c.out) << c.in;
    }
    char tiny[8];
    pusher_stats_clean_reason("rtsp://user:pass@h/x", tiny, sizeof(tiny));
    EXPECT_STREQ(tiny, "rtsp://");
}

TEST(PusherStats, SlotsFollowTheConfiguration)
{
    pusher_stats_reset_all(5);
    EXPECT_EQ(pusher_stats_configured(), 5);
    pusher_stats_reset_all(kMaxPushers + 3);
    EXPECT_EQ(pusher_stats_configured(), kMaxPushers);
    EXPECT_NE(pusher_stats_at(0), nullptr);
    EXPECT_NE(pusher_stats_at(kMaxPushers - 1), nullptr);
    EXPECT_EQ(pusher_stats_at(kMaxPushers), nullptr);
    EXPECT_EQ(pusher_stats_at(-1), nullptr);
}

// A reload that swaps two pushers, or replaces one, must not mix their
// histories: a kept pusher takes its record along, a new one starts afresh.
TEST(PusherStats, AReloadMovesAKeptPushersRecordAndGivesANewOneAFreshRecord)
{
    pusher_stats_reset_all(2);
    PusherStats* first = pusher_stats_at(0);
    PusherStats* second = pusher_stats_at(1);
    first->note_frame(0, 3, 300);
    second->note_frame(0, 5, 500);
    second->note_waiting();

    const int swapped[] = { 1, 0 };
    pusher_stats_relayout(swapped, 2, 2);
    EXPECT_EQ(pusher_stats_at(0), second);
    EXPECT_EQ(pusher_stats_at(1), first);
    EXPECT_EQ(pusher_stats_at(0)->snapshot().media[0].packets, 5u);
    EXPECT_EQ(pusher_stats_at(0)->snapshot().reconnects, 1u);

    // The pusher in slot 1 is replaced; the one in slot 0 moves to slot 1.
    const int replaced[] = { -1, 0 };
    pusher_stats_relayout(replaced, 2, 2);
    EXPECT_EQ(pusher_stats_at(1), second);
    EXPECT_EQ(pusher_stats_at(0), first);
    EXPECT_EQ(pusher_stats_at(0)->snapshot().media[0].packets, 0u);
    EXPECT_EQ(pusher_stats_at(1)->snapshot().media[0].packets, 5u);

    const int one_left[] = { 1 };
    pusher_stats_relayout(one_left, 1, 1);
    EXPECT_EQ(pusher_stats_configured(), 1);
    EXPECT_EQ(pusher_stats_at(0), second);
    EXPECT_EQ(pusher_stats_at(1)->snapshot().media[0].frames, 0u);
}

} // namespace
