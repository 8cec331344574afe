// The status endpoint of the real daemon: scraped while a file is pushed to
// a recording RTSP server and after that server has gone, read with a real
// Prometheus text parser, its JSON checked against a small schema; never a
// credential in either; nothing listening unless configured.

#include "support/daemon_fixture.h"
#include "support/http_get.h"
#include "support/media_tools.h"
#include "support/play_server.h"
#include "support/rtsp_test_server.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr const char* kSecrets[] = { "alice", "s3cretpw", "bob", "hunter22", "carol", "pw4relay" };

// Reads /metrics with prometheus_client's parser and prints one line per
// sample the test looks at: "name|pusher|medium-or-state|value" (state
// lines only for the state a pusher is in; the failure reason as its own
// line "reason|pusher|text").
constexpr const char* kMetricsReader = R"PY(
import sys
from prometheus_client.parser import text_string_to_metric_families
text = open(sys.argv[1], encoding="utf-8").read()
names = set()
for family in text_string_to_metric_families(text):
    names.add(family.name)
    for s in family.samples:
        l = s.labels
        p = l.get("pusher", "-")
        if s.name == "voxtrel_pusher_state":
            assert s.value in (0.0, 1.0), s
            if s.value == 1.0:
                print("state|%s|%s|1" % (p, l["state"]))
        elif s.name == "voxtrel_pusher_last_failure_info":
            print("reason|%s|%s" % (p, l["reason"]))
        elif s.name in ("voxtrel_pusher_packets_sent_total", "voxtrel_pusher_frames_sent_total"):
            print("%s|%s|%s|%d" % (s.name, p, l["medium"], s.value))
        elif s.name in ("voxtrel_pusher_reconnects_total", "voxtrel_pusher_source_connected",
                        "voxtrel_pusher_source_reconnects_total",
                        "voxtrel_pushers_configured"):
            print("%s|%s|-|%d" % (s.name, p, s.value))
        elif s.name == "voxtrel_build_info":
            print("build|-|%s|1" % l["version"])
for n in ("voxtrel_build_info", "voxtrel_pusher_state", "voxtrel_pusher_reconnects",
          "voxtrel_pusher_bytes_sent", "voxtrel_pusher_send_errors", "voxtrel_uptime_seconds"):
    assert n in names, n
print("parsed")
)PY";

// The JSON page against its schema; prints "ok" and each pusher's state.
constexpr const char* kStatusSchema = R"PY(
import json, sys
doc = json.load(open(sys.argv[1], encoding="utf-8"))
def need(obj, key, kinds):
    assert key in obj, key
    assert isinstance(obj[key], kinds) and not (isinstance(obj[key], bool) and bool not in kinds), (key, obj[key])
    return obj[key]
need(doc, "version", (str,))
need(doc, "uptime_seconds", (int, float))
assert need(doc, "pushers_configured", (int,)) == len(need(doc, "pushers", (list,)))
states = {"starting", "connecting", "streaming", "reconnecting", "ended", "source_lost", "source_refused"}
for p in doc["pushers"]:
    need(p, "pusher", (int,))
    assert need(p, "source", (str,)) in {"file", "device", "relay", "unknown"}
    assert need(p, "state", (str,)) in states
    need(p, "state_seconds", (int, float))
    need(p, "uptime_seconds", (int, float))
    need(p, "reconnects", (int,))
    assert p["last_failure"] is None or isinstance(p["last_failure"], str)
    assert p["source_connected"] is None or isinstance(p["source_connected"], bool)
    assert (p["source_reconnects"] is None) == (p["source"] != "relay"), p
    assert p["source_reconnects"] is None or p["source_reconnects"] >= 0
    for m in ("video", "audio", "metadata"):
        c = need(need(p, "media", (dict,)), m, (dict,))
        for k in ("frames", "packets", "bytes", "send_errors"):
            assert need(c, k, (int,)) >= 0
    print("pusher|%d|%s|%s|%s" % (p["pusher"], p["source"], p["state"], p["source_connected"]))
print("ok")
)PY";

using vxtest::http_get;
using vxtest::HttpAnswer;

class StatusTest : public vxtest::DaemonFixture {
protected:
    // Runs `script` on `text` with python3; its output, or "" on failure.
    std::string python(const char* script, const std::string& text)
    {
        const std::string py = dir.file("check.py");
        const std::string in = dir.file("page.txt");
        vxtest::write_file(py, script);
        vxtest::write_file(in, text);
        // The Debian interpreter: the packaged parser is installed for it.
        const auto r = vxtest::run({ "/usr/bin/python3", py, in }, 20s);
        EXPECT_EQ(r.status, 0) << text;
        return r.status == 0 ? r.out : "";
    }

    // The metrics page as "name|pusher|key" -> value lines; also remembers
    // every page read for the credential check.
    std::map<std::string, std::string> scrape()
    {
        const HttpAnswer a = http_get(status_port, "GET /metrics HTTP/1.1");
        EXPECT_EQ(a.status_line, "HTTP/1.1 200 OK");
        pages += a.body;
        std::map<std::string, std::string> out;
        std::istringstream lines(python(kMetricsReader, a.body));
        for (std::string line; std::getline(lines, line);) {
            const size_t last = line.rfind('|');
            if (line.rfind("reason|", 0) == 0) {
                out[line.substr(0, line.find('|', 7))] = line.substr(line.find('|', 7) + 1);
            } else if (last != std::string::npos) {
                out[line.substr(0, last)] = line.substr(last + 1);
            } else {
                out[line] = "";
            }
        }
        return out;
    }

    static long number(const std::map<std::string, std::string>& m, const std::string& key)
    {
        const auto it = m.find(key);
        return it == m.end() ? -1 : std::stol(it->second);
    }

    std::string clip()
    {
        const std::string path = dir.file("clip.mp4");
        EXPECT_TRUE(vxtest::ffmpeg("-f lavfi -i testsrc2=size=160x120:rate=25 -frames:v 25 -g 25 -c:v libx264 "
                                   "-pix_fmt yuv420p '"
            + path + "'"));
        return path;
    }

    int status_port = vxtest::free_port();
    std::string pages;
};

TEST_F(StatusTest, MetricsAndStatusFollowAPusherThroughStreamingAndFailure)
{
    const std::string path = clip();
    // The server comes up only after the daemon has started: a socket made
    // before would be inherited by the daemon and outlive the server.
    const int server_port = vxtest::free_port();
    const std::string target = "rtsp://alice:s3cretpw@127.0.0.1:" + std::to_string(server_port) + "/live";
    const int dead = vxtest::free_port(); // the relayed camera is never there
    const std::string config = "<config><log_enable>1</log_enable><log_level>2</log_level><loop_nums>-1</loop_nums>"
                               "<reconn_interval>1</reconn_interval>"
                               "<status><enable>1</enable><port>"
        + std::to_string(status_port)
        + "</port></status>"
          "<pusher><src>"
        + path + "</src><transfer><mode>RTSP</mode><rtspurl>" + target
        + "</rtspurl><user>alice</user><pass>s3cretpw</pass></transfer><video><codec>H264</codec></video></pusher>"
          "<pusher><src>rtsp://bob:hunter22@127.0.0.1:"
        + std::to_string(dead) + "/cam</src><transfer><mode>RTSP</mode><rtspurl>" + target
        + "</rtspurl></transfer><video><codec>H264</codec></video></pusher></config>";
    auto d = start(config);

    // No server yet: the pusher waits to reconnect and says why, in the
    // words of the log (not merely where it failed).
    std::map<std::string, std::string> m;
    ASSERT_TRUE(vxtest::wait_until(
        [&] { return number(m = scrape(), "voxtrel_pusher_reconnects_total|1|-") >= 1 && m.count("reason|1"); }, 10s))
        << pages;
    EXPECT_EQ(m.count("parsed"), 1u);
    EXPECT_EQ(m.count("build|-|V6.5"), 1u);
    EXPECT_EQ(number(m, "voxtrel_pushers_configured|-|-"), 2);
    EXPECT_EQ(m.count("state|1|streaming"), 0u);
    EXPECT_NE(m["reason|1"].find("127.0.0.1:" + std::to_string(server_port)), std::string::npos) << m["reason|1"];
    EXPECT_EQ(m["reason|1"].find("rtsp_transfer_open failed"), std::string::npos) << m["reason|1"];
    const std::string first_reason = m["reason|1"];

    // Streaming, and the counters grow.
    auto server = std::make_unique<vxtest::RecordingRtspServer>(server_port);
    ASSERT_TRUE(vxtest::wait_until([&] { return (m = scrape()).count("state|1|streaming"); }, 10s)) << pages;
    const long reconnects = number(m, "voxtrel_pusher_reconnects_total|1|-");
    const long packets = number(m, "voxtrel_pusher_packets_sent_total|1|video");
    EXPECT_GT(packets, 0);
    EXPECT_GT(number(m, "voxtrel_pusher_frames_sent_total|1|video"), 0);
    EXPECT_EQ(m["reason|1"], first_reason) << "the last failure stays on show";
    // The relay whose camera is not there is not connected and not streaming.
    EXPECT_EQ(number(m, "voxtrel_pusher_source_connected|2|-"), 0);
    EXPECT_EQ(m.count("state|2|streaming"), 0u);
    ASSERT_TRUE(vxtest::wait_until(
        [&] { return number(scrape(), "voxtrel_pusher_packets_sent_total|1|video") > packets; }, 5s));

    // The same facts as JSON, in its schema.
    const HttpAnswer js = http_get(status_port, "GET /status HTTP/1.1");
    EXPECT_EQ(js.status_line, "HTTP/1.1 200 OK");
    pages += js.body;
    const std::string checked = python(kStatusSchema, js.body);
    EXPECT_NE(checked.find("pusher|1|file|streaming|None"), std::string::npos) << checked;
    EXPECT_NE(checked.find("pusher|2|relay|"), std::string::npos) << checked;
    EXPECT_NE(checked.find("|False\n"), std::string::npos) << checked;

    // Other paths and methods.
    EXPECT_EQ(http_get(status_port, "GET /nothing HTTP/1.1").status_line, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(http_get(status_port, "POST /metrics HTTP/1.1").status_line, "HTTP/1.1 405 Method Not Allowed");

    // The server goes: the pusher leaves streaming, counts a reconnect and
    // says why.
    server.reset();
    ASSERT_TRUE(vxtest::wait_until(
        [&] {
            m = scrape();
            return !m.count("state|1|streaming") && number(m, "voxtrel_pusher_reconnects_total|1|-") > reconnects
                && m["reason|1"] != first_reason;
        },
        15s))
        << pages.substr(pages.size() > 4000 ? pages.size() - 4000 : 0);

    for (const char* secret : kSecrets) {
        EXPECT_EQ(pages.find(secret), std::string::npos) << secret;
    }
    EXPECT_EQ(d->stop(SIGTERM), 0);
    EXPECT_FALSE(http_get(status_port, "GET /metrics HTTP/1.1").connected) << "closed with the daemon";
}

// A file that has played its passes ends; a pusher whose file is missing
// waits to be tried again and says why.
TEST_F(StatusTest, EndedAndNeverStartedPushers)
{
    const std::string path = clip();
    vxtest::RecordingRtspServer server(vxtest::free_port());
    const std::string transfer
        = "<transfer><mode>RTSP</mode><rtspurl>" + server.url() + "</rtspurl></transfer><video><codec>H264</codec></video>";
    auto d = start("<config><loop_nums>1</loop_nums><reconn_interval>1</reconn_interval><status><enable>1</enable>"
                   "<ip>127.0.0.1</ip><port>"
        + std::to_string(status_port) + "</port></status><pusher><src>" + path + "</src>" + transfer
        + "</pusher><pusher><src>" + dir.file("missing.mp4") + "</src>" + transfer + "</pusher></config>");
    std::map<std::string, std::string> m;
    ASSERT_TRUE(vxtest::wait_until(
        [&] {
            m = scrape();
            return m.count("state|1|ended") && number(m, "voxtrel_pusher_reconnects_total|2|-") >= 2;
        },
        15s))
        << pages.substr(pages.size() > 4000 ? pages.size() - 4000 : 0);
    EXPECT_EQ(number(m, "voxtrel_pusher_reconnects_total|1|-"), 0);
    EXPECT_GT(number(m, "voxtrel_pusher_frames_sent_total|1|video"), 0);
    EXPECT_EQ(m.count("reason|1"), 0u);
    EXPECT_EQ(m.count("state|2|reconnecting") + m.count("state|2|starting"), 1u);
    EXPECT_NE(m["reason|2"].find("missing.mp4"), std::string::npos) << m["reason|2"];
    EXPECT_EQ(number(m, "voxtrel_pusher_packets_sent_total|2|video"), 0);
    EXPECT_EQ(d->stop(SIGTERM), 0);
}

// A relay shows whether its source is connected.
TEST_F(StatusTest, ARelayShowsItsSourceConnection)
{
    auto source = std::make_unique<vxtest::PlayServer>();
    ASSERT_TRUE(source->ready()) << source->log();
    vxtest::RecordingRtspServer server(vxtest::free_port());
    auto d = start("<config><reconn_interval>1</reconn_interval><status><enable>1</enable><port>"
        + std::to_string(status_port) + "</port></status><pusher><src>" + source->url("/h264aac", "carol:pw4relay@")
        + "</src><transfer><mode>RTSP</mode><rtspurl>" + server.url()
        + "</rtspurl></transfer><video><codec>H264</codec></video></pusher></config>");
    std::map<std::string, std::string> m;
    ASSERT_TRUE(vxtest::wait_until(
        [&] {
            m = scrape();
            return m.count("state|1|streaming") && number(m, "voxtrel_pusher_source_connected|1|-") == 1;
        },
        20s))
        << pages.substr(pages.size() > 4000 ? pages.size() - 4000 : 0) << log();
    source.reset();
    ASSERT_TRUE(vxtest::wait_until(
        [&] { return number(scrape(), "voxtrel_pusher_source_connected|1|-") == 0; }, 15s))
        << pages.substr(pages.size() > 4000 ? pages.size() - 4000 : 0);
    const HttpAnswer js = http_get(status_port, "GET /status HTTP/1.1");
    pages += js.body;
    EXPECT_NE(js.body.find("\"source\":\"relay\""), std::string::npos) << js.body;
    for (const char* secret : kSecrets) {
        EXPECT_EQ(pages.find(secret), std::string::npos) << secret;
    }
    EXPECT_EQ(d->stop(SIGTERM), 0);
}

// The relay's pusher as /status shows it.
struct RelayView {
    std::string state;
    double state_seconds = -1;
    long source_reconnects = -1;
    std::string source_connected;
    std::string last_failure;
};

RelayView relay_view(const std::string& json)
{
    RelayView v;
    v.state = vxtest::json_field(json, "state");
    const std::string secs = vxtest::json_field(json, "state_seconds");
    v.state_seconds = secs.empty() ? -1 : std::stod(secs);
    const std::string n = vxtest::json_field(json, "source_reconnects");
    v.source_reconnects = n.empty() || n == "null" ? -1 : std::stol(n);
    v.source_connected = vxtest::json_field(json, "source_connected");
    v.last_failure = vxtest::json_field(json, "last_failure");
    return v;
}

// A relay whose source goes while its output stays open shows the outage as
// its own state, counting the time since the source went and the source's
// failures, and says why with the source's host; it streams again when the
// source comes back.
TEST_F(StatusTest, ARelaysSourceOutageIsItsOwnStateUntilTheSourceComesBack)
{
    auto source = std::make_unique<vxtest::PlayServer>();
    ASSERT_TRUE(source->ready()) << source->log();
    const int source_port = source->port();
    vxtest::RecordingRtspServer server(vxtest::free_port());
    auto d = start("<config><reconn_interval>1</reconn_interval><status><enable>1</enable><port>"
        + std::to_string(status_port) + "</port></status><pusher><src>" + source->url("/h264aac", "carol:pw4relay@")
        + "</src><transfer><mode>RTSP</mode><rtspurl>" + server.url()
        + "</rtspurl></transfer><video><codec>H264</codec></video></pusher></config>");
    std::string js;
    RelayView v;
    const auto read = [&] {
        js = http_get(status_port, "GET /status HTTP/1.1").body;
        pages += js;
        return v = relay_view(js);
    };
    ASSERT_TRUE(vxtest::wait_until([&] { return read().state == "streaming" && v.source_connected == "true"; }, 20s))
        << js << log();
    EXPECT_EQ(v.source_reconnects, 0);

    source.reset();
    ASSERT_TRUE(vxtest::wait_until([&] { return read().state == "source_lost"; }, 15s)) << js << log();
    EXPECT_GE(v.source_reconnects, 1) << js;
    EXPECT_EQ(v.source_connected, "false");
    EXPECT_NE(v.last_failure.find("127.0.0.1:" + std::to_string(source_port)), std::string::npos) << js;
    const double first_seconds = v.state_seconds;
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(read().state, "source_lost") << js;
    EXPECT_GE(v.state_seconds, first_seconds + 1.0) << js;
    // The metrics say the same.
    std::map<std::string, std::string> m = scrape();
    EXPECT_EQ(m.count("state|1|source_lost"), 1u);
    EXPECT_GE(number(m, "voxtrel_pusher_source_reconnects_total|1|-"), 1);
    EXPECT_EQ(number(m, "voxtrel_pusher_reconnects_total|1|-"), 0) << "the output never failed";
    const long lost_reconnects = v.source_reconnects;

    source = std::make_unique<vxtest::PlayServer>(std::vector<std::string> {}, source_port);
    ASSERT_TRUE(source->ready()) << source->log();
    ASSERT_TRUE(vxtest::wait_until([&] { return read().state == "streaming"; }, 30s)) << js << log();
    EXPECT_EQ(v.source_connected, "true");
    EXPECT_GE(v.source_reconnects, lost_reconnects);
    EXPECT_LT(v.state_seconds, 10.0) << "streaming again from the source's return";
    const size_t packets = server.packets().size();
    EXPECT_TRUE(vxtest::wait_until([&] { return server.packets().size() > packets; }, 10s)) << log();
    for (const char* secret : kSecrets) {
        EXPECT_EQ(pages.find(secret), std::string::npos) << secret;
    }
    EXPECT_EQ(d->stop(SIGTERM), 0);
}

// A camera that refuses the credentials shows so in the state and the
// reason after its first attempt, with its host and without the
// credentials.
TEST_F(StatusTest, ARelayWhoseCameraRefusesTheCredentialsSaysSoAfterOneAttempt)
{
    for (const char* scheme : { "basic", "digest" }) {
        SCOPED_TRACE(scheme);
        vxtest::PlayServer source({ "--auth", scheme, "--user", "carol", "--password", "rightpw9" });
        ASSERT_TRUE(source.ready()) << source.log();
        vxtest::RecordingRtspServer server(vxtest::free_port());
        auto d = start("<config><reconn_interval>1</reconn_interval><status><enable>1</enable><port>"
            + std::to_string(status_port) + "</port></status><pusher><src>"
            + source.url("/h264aac", "carol:pw4relay@") + "</src><transfer><mode>RTSP</mode><rtspurl>" + server.url()
            + "</rtspurl></transfer><video><codec>H264</codec></video></pusher></config>");
        std::string js;
        RelayView v;
        // The proxy tries again after 2 s: one attempt has been made until then.
        ASSERT_TRUE(vxtest::wait_until(
            [&] {
                js = http_get(status_port, "GET /status HTTP/1.1").body;
                pages += js;
                v = relay_view(js);
                return v.state != "starting";
            },
            10s))
            << js << log();
        EXPECT_EQ(v.state, "source_refused") << js;
        EXPECT_EQ(v.source_reconnects, 1) << js;
        EXPECT_NE(v.last_failure.find("credentials"), std::string::npos) << js;
        EXPECT_NE(v.last_failure.find("127.0.0.1:" + std::to_string(source.port())), std::string::npos) << js;
        EXPECT_EQ(v.source_connected, "false");
        d.reset();
        for (const char* secret : { "carol", "pw4relay", "rightpw9" }) {
            EXPECT_EQ(pages.find(secret), std::string::npos) << secret;
        }
    }
}

TEST_F(StatusTest, NothingListensWithoutTheElement)
{
    ASSERT_FALSE(http_get(9120, "GET /metrics HTTP/1.1").connected) << "something else uses the default port";
    const std::string path = clip();
    vxtest::RecordingRtspServer server(vxtest::free_port());
    auto d = start("<config><loop_nums>-1</loop_nums><pusher><src>" + path
        + "</src><transfer><mode>RTSP</mode><rtspurl>" + server.url()
        + "</rtspurl></transfer><video><codec>H264</codec></video></pusher></config>");
    ASSERT_TRUE(vxtest::wait_until([&] { return server.records() >= 1; }, 10s)) << log();
    EXPECT_FALSE(http_get(9120, "GET /metrics HTTP/1.1").connected);
    EXPECT_EQ(d->stop(SIGTERM), 0);
}

} // namespace
