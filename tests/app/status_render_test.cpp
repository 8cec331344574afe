// The status pages: escaping of every text that reaches them, one state
// set per pusher, and the same facts in both formats.

#include "app/status_render.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Builds small reports by hand, renders them and searches the returned text for exact fragments,
// so no pusher has to run. one_pusher gives the baseline report, a test changes the fields it is
// about, and find or count_of then checks the metrics text and the JSON made from the same report.
// Metric fragments that end in the value and a newline match the whole number, so 3 cannot pass
// for 30.
TEST(StatusRender, Escaping)
{
    struct Case {
        std::string in, label, json;
    };
    // The label form escapes only the quote, the backslash and the newline; the JSON form also
    // escapes control bytes and 0x7f. Valid UTF-8 passes through both, while each byte of a broken
    // sequence becomes its own U+FFFD (ef bf bd): the cut e2 82 gives two of them. The nul case
    // passes a length of 5 because a plain literal would end at the nul.
    const Case cases[] = {
        { "plain text", "plain text", "plain text" },
        { "a\"b", "a\\\"b", "a\\\"b" },
        { "back\\slash", "back\\\\slash", "back\\\\slash" },
        { "two\nlines", "two\\nlines", "two\\nlines" },
        { "tab\there\r", "tab\there\r", "tab\\there\\r" },
        { std::string("nul\0x", 5), std::string("nul\0x", 5), "nul\\u0000x" },
        { "\x01\x1f\x7f", "\x01\x1f\x7f", "\\u0001\\u001f\\u007f" },
        { "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac" },
        { "bad \xff\xc3 end", "bad \xef\xbf\xbd\xef\xbf\xbd end", "bad \xef\xbf\xbd\xef\xbf\xbd end" },
        { "overlong \xc0\xaf", "overlong \xef\xbf\xbd\xef\xbf\xbd", "overlong \xef\xbf\xbd\xef\xbf\xbd" },
        { "cut \xe2\x82", "cut \xef\xbf\xbd\xef\xbf\xbd", "cut \xef\xbf\xbd\xef\xbf\xbd" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(status_label_escape(c.in), c.label) << c.in;
        EXPECT_EQ(status_json_escape(c.in), c.json) << c.in;
    }
}

// Fields not set here keep their defaults, and other tests rest on that: zero counters, no name,
// no failure and no relay connection. pushers_configured is separate from the vector, so a test
// that adds a pusher raises it too.
StatusReport one_pusher(PusherState state)
{
    StatusReport r;
    r.version = "V6.5";
    r.pushers_configured = 1;
    StatusPusher p;
    p.number = 1;
    p.stats.state = state;
    p.stats.source = PusherSourceKind::File;
    r.pushers.push_back(p);
    return r;
}

// Moves on by one character after a hit, so overlapping hits count as well: "aa" is found twice in
// "aaa".
int count_of(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

TEST(StatusRender, EachStateIsOneLabelSet)
{
    struct Case {
        PusherState state;
        const char* name;
    };
    const Case cases[] = {
        { PusherState::Starting, "starting" },
        { PusherState::Connecting, "connecting" },
        { PusherState::Streaming, "streaming" },
        { PusherState::Waiting, "reconnecting" },
        { PusherState::Ended, "ended" },
        { PusherState::SourceLost, "source_lost" },
        { PusherState::SourceRefused, "source_refused" },
    };
    for (const auto& c : cases) {
        const std::string m = status_render_metrics(one_pusher(c.state));
        // The open brace limits the count to samples, leaving out a TYPE line that names the
        // metric without labels. States that are not current must have a sample too.
        EXPECT_EQ(count_of(m, "voxtrel_pusher_state{"), kPusherStateCount) << c.name;
        EXPECT_EQ(count_of(m, std::string("voxtrel_pusher_state{pusher=\"1\",state=\"") + c.name + "\"} 1\n"), 1)
            << m;
        // Adds up the samples with value 1 over the whole table, so a second state left at 1
        // beside the right one makes the sum 2.
        int ones = 0;
        for (const auto& other : cases) {
            ones += count_of(m, std::string("state=\"") + other.name + "\"} 1\n");
        }
        EXPECT_EQ(ones, 1) << c.name;
        const std::string j = status_render_json(one_pusher(c.state));
        EXPECT_NE(j.find(std::string("\"state\":\"") + c.name + "\""), std::string::npos) << j;
    }
}

TEST(StatusRender, FailureSourceAndCounters)
{
    StatusReport r = one_pusher(PusherState::Waiting);
    // The reference stays valid because nothing is added to r.pushers after it is taken.
    StatusPusher& p = r.pushers[0];
    p.stats.reconnects = 3;
    p.stats.source_reconnects = 5;
    p.stats.source = PusherSourceKind::Relay;
    p.source_connected = 0;
    p.stats.media[1].packets = 42;
    // The reason holds commas, two quotes and one backslash; both formats must put a backslash
    // before each quote, double the backslash and leave the commas alone.
    std::strcpy(p.stats.last_failure, "rtp_tcp_tx, send failed, \"x\"\\y");
    const std::string m = status_render_metrics(r);
    EXPECT_NE(m.find("voxtrel_build_info{version=\"V6.5\"} 1\n"), std::string::npos) << m;
    EXPECT_NE(m.find("voxtrel_pushers_configured 1\n"), std::string::npos);
    EXPECT_NE(m.find("voxtrel_pusher_reconnects_total{pusher=\"1\"} 3\n"), std::string::npos);
    EXPECT_NE(m.find("voxtrel_pusher_last_failure_info{pusher=\"1\",reason=\"rtp_tcp_tx, send failed, \\\"x\\\"\\\\y\"} 1\n"),
        std::string::npos)
        << m;
    EXPECT_NE(m.find("voxtrel_pusher_packets_sent_total{pusher=\"1\",medium=\"audio\"} 42\n"), std::string::npos);
    EXPECT_NE(m.find("voxtrel_pusher_source_connected{pusher=\"1\"} 0\n"), std::string::npos);
    EXPECT_NE(m.find("voxtrel_pusher_source_reconnects_total{pusher=\"1\"} 5\n"), std::string::npos);
    EXPECT_NE(m.find("# TYPE voxtrel_pusher_reconnects_total counter\n"), std::string::npos);

    const std::string j = status_render_json(r);
    EXPECT_NE(j.find("\"last_failure\":\"rtp_tcp_tx, send failed, \\\"x\\\"\\\\y\""), std::string::npos) << j;
    EXPECT_NE(j.find("\"source\":\"relay\""), std::string::npos);
    // With a relay source, source_connected 0 renders as false, unlike the null of a report with
    // no relay.
    EXPECT_NE(j.find("\"source_connected\":false,\"source_reconnects\":5"), std::string::npos) << j;
    EXPECT_NE(j.find("\"audio\":{\"frames\":0,\"packets\":42,"), std::string::npos);

    // No failure yet: no info sample, null in JSON; no relay: no gauge.
    const StatusReport fresh = one_pusher(PusherState::Starting);
    EXPECT_EQ(status_render_metrics(fresh).find("voxtrel_pusher_last_failure_info{"), std::string::npos);
    EXPECT_EQ(status_render_metrics(fresh).find("voxtrel_pusher_source_connected{"), std::string::npos);
    EXPECT_EQ(status_render_metrics(fresh).find("voxtrel_pusher_source_reconnects_total{"), std::string::npos);
    EXPECT_NE(status_render_json(fresh).find("\"source_reconnects\":null"), std::string::npos);
    EXPECT_NE(status_render_json(fresh).find("\"last_failure\":null,\"source_connected\":null"), std::string::npos);
}

} // namespace

// A named pusher is labelled by its name in every sample, an unnamed one by
// its place; the JSON record carries both.
TEST(StatusRender, NamedPushersAreLabelledByName)
{
    StatusReport r = one_pusher(PusherState::Streaming);
    StatusPusher second = r.pushers[0];
    second.number = 2;
    second.name = "lobby.cam-2";
    r.pushers.push_back(second);
    r.pushers_configured = 2;
    const std::string m = status_render_metrics(r);
    EXPECT_NE(m.find("voxtrel_pusher_reconnects_total{pusher=\"1\"} 0\n"), std::string::npos) << m;
    EXPECT_NE(m.find("voxtrel_pusher_reconnects_total{pusher=\"lobby.cam-2\"} 0\n"), std::string::npos) << m;
    EXPECT_NE(m.find("voxtrel_pusher_packets_sent_total{pusher=\"lobby.cam-2\",medium=\"video\"}"), std::string::npos);
    // The place of a named pusher must not show up in a label, though the JSON below still gives
    // it as a number.
    EXPECT_EQ(m.find("pusher=\"2\""), std::string::npos) << m;

    const std::string j = status_render_json(r);
    EXPECT_NE(j.find("{\"pusher\":1,\"name\":null,"), std::string::npos) << j;
    EXPECT_NE(j.find("{\"pusher\":2,\"name\":\"lobby.cam-2\","), std::string::npos) << j;
}
