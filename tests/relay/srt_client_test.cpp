// The SRT client on its own: the options of its URL, what it logs of them,
// and how it ends a call that does not succeed (libsrt on loopback only).

#include "relay/client_srt.h"
#include "relay/srt_options.h"

#include "support/listener_recorder.h"
#include "support/log_capture.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

using Recorder = vxtest::ListenerRecorder;

TEST(SrtOptions, ParsedAndRefused)
{
    struct Case {
        const char* path;
        bool ok;
        const char* bad; // the option named when refused
        SrtOptions want;
    };
    const std::string long_id(300, 'x');
    const std::vector<Case> cases {
        { "", true, nullptr, {} },
        { "/live", true, nullptr, {} },
        { "?streamid=live/cam1", true, nullptr, { "live/cam1", "", -1, -1 } },
        { "?streamid=%23%21%3A%3A", true, nullptr, { "#!::", "", -1, -1 } },
        { "?latency=200&pbkeylen=32&passphrase=0123456789abc", true, nullptr, { "", "0123456789abc", 32, 200 } },
        { "?pbkeylen=16", true, nullptr, { "", "", 16, -1 } },
        { "?pbkeylen=24&latency=0", true, nullptr, { "", "", 24, 0 } },
        { "?pbkeylen=17", false, "pbkeylen", {} },
        { "?pbkeylen=sixteen", false, "pbkeylen", {} },
        { "?pbkeylen=", false, "pbkeylen", {} },
        { "?latency=fast", false, "latency", {} },
        { "?latency=120ms", false, "latency", {} },
        { "?latency=-5", false, "latency", {} },
        { "?latency=99999999999999", false, "latency", {} },
        { "?passphrase=short", false, "passphrase", {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        SrtOptions got;
        const char* bad = nullptr;
        ASSERT_EQ(srt_parse_options(c.path, got, &bad), c.ok);
        if (!c.ok) {
            EXPECT_STREQ(bad, c.bad);
            continue;
        }
        EXPECT_EQ(got.stream_id, c.want.stream_id);
        EXPECT_EQ(got.passphrase, c.want.passphrase);
        EXPECT_EQ(got.pbkeylen, c.want.pbkeylen);
        EXPECT_EQ(got.latency_ms, c.want.latency_ms);
    }

    SrtOptions got;
    ASSERT_TRUE(srt_parse_options(("?streamid=" + long_id).c_str(), got));
    EXPECT_EQ(got.stream_id, long_id.substr(0, 255));
}

// A refused option stops the start: no thread, no event, and the reason in
// the log.
TEST(SrtClient, AnInvalidOptionRefusesTheStart)
{
    vxtest::LogCapture log;
    Recorder rec;
    const int port = vxtest::free_port(true);
    for (const char* query : { "?pbkeylen=20", "?latency=abc", "?passphrase=tooshort" }) {
        SCOPED_TRACE(query);
        auto client = make_srt_client(rec, {});
        EXPECT_FALSE(client->start(("srt://127.0.0.1:" + std::to_string(port) + query).c_str(), "", ""));
    }
    EXPECT_TRUE(rec.events().empty());
    EXPECT_TRUE(log.has("srt_start, invalid pbkeylen"));
    EXPECT_TRUE(log.has("srt_start, invalid latency"));
}

// The start line names the source; the passphrase and the user's password
// stay out of the log, and the stream id is shown without control
// characters.
TEST(SrtClient, TheStartLineHoldsNoSecrets)
{
    vxtest::LogCapture log;
    Recorder rec;
    const int port = vxtest::free_port(true);
    {
        auto client = make_srt_client(rec, {});
        ASSERT_TRUE(client->start(("srt://bob:hunter22@127.0.0.1:" + std::to_string(port)
                                      + "?streamid=cam%0d%0a%1b[2Jone&passphrase=secret-words-here")
                                      .c_str(),
            "", ""));
    }
    const std::string text = log.text();
    EXPECT_NE(text.find("streamid=cam[2Jone"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret-words-here"), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter22"), std::string::npos) << text;
}

TEST(SrtClient, NoListenerEndsInConnectFailed)
{
    Recorder rec;
    auto client = make_srt_client(rec, {});
    ASSERT_TRUE(client->start(("srt://127.0.0.1:" + std::to_string(vxtest::free_port(true))).c_str(), "", ""));
    // libsrt gives up after its connect time-out of 3 s.
    ASSERT_TRUE(rec.wait_event(RELAY_EVT_SRT_CONNECT_FAILED, 15s));
    client.reset();
    EXPECT_EQ(rec.events(), (std::vector<int> { RELAY_EVT_SRT_CONNECTING, RELAY_EVT_SRT_CONNECT_FAILED }));
}

TEST(SrtClient, StoppingDuringTheConnectReturnsPromptly)
{
    Recorder rec;
    auto client = make_srt_client(rec, {});
    ASSERT_TRUE(client->start(("srt://127.0.0.1:" + std::to_string(vxtest::free_port(true))).c_str(), "", ""));
    ASSERT_TRUE(rec.wait_event(RELAY_EVT_SRT_CONNECTING, 5s));
    std::this_thread::sleep_for(300ms);
    const auto begin = std::chrono::steady_clock::now();
    client.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
}

} // namespace
