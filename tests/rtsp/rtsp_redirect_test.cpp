// The RTSP client sent elsewhere by scripted servers on the loopback
// interface: a redirect answer to OPTIONS, DESCRIBE or ANNOUNCE is followed
// on a new connection (relative or absolute Location), at most three times,
// with the credentials only where the host is the same; a redirect that is
// not followed ends the session and says why.

#include "rtsp/rtsp_client.h"

#include "base/log.h"
#include "base/net_buf.h"
#include "base/sys_os.h"
#include "http/http_msg.h"
#include "rtsp/port_alloc.h"
#include "rtsp/rtsp_msg.h"
#include "rtsp/rtsp_events.h"
#include "rtsp/rtsp_script_server.h"
#include "support/log_capture.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using rtsptest::Action;
using rtsptest::Events;
using rtsptest::has;
using rtsptest::answer;
using rtsptest::Request;
using rtsptest::ScriptServer;

namespace {

constexpr const char* kSdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=cam\r\nt=0 0\r\n"
                             "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track1\r\n";

// A server that plays one video medium over interleaved TCP.
Action play_script(const Request& r) { return { rtsptest::play_answer(r, kSdp, "s1") }; }

// A server that takes a publication over interleaved TCP.
Action publish_script(const Request& r)
{
    if (r.method == "OPTIONS") {
        return { answer(r, 200, "Public: OPTIONS, ANNOUNCE, SETUP, RECORD, TEARDOWN\r\n") };
    }
    if (r.method == "SETUP") {
        return { answer(r, 200, "Transport: " + r.header("Transport") + "\r\nSession: p1\r\n") };
    }
    return { answer(r, 200, "Session: p1\r\n") };
}

// viewer:Pa55 in Basic.
constexpr const char* kBasic = "Basic dmlld2VyOlBhNTU=";

// A server that demands the Basic credentials of viewer:Pa55 for every
// request, then acts as `then`.
Action with_basic(const Request& r, const std::function<Action(const Request&)>& then)
{
    if (r.header("Authorization") != kBasic) {
        return { answer(r, 401, "WWW-Authenticate: Basic realm=\"cam\"\r\n") };
    }
    return then(r);
}

std::string redirect(const Request& r, int status, const std::string& location)
{
    return answer(r, status, "Location: " + location + "\r\n");
}

void describe_push_media(CRtspClient& c)
{
    RCUA_MEDIA& v = c.media[MEDIA_KIND_VIDEO];
    std::strcpy(v.ctl, "realvideo");
    v.pt_count = 1;
    v.pt[0] = 96;
    std::strcpy(v.lines[0], "a=rtpmap:96 H264/90000");
}

// The redirect lines are bounded per second of the monotonic clock over
// the whole process: a case that checks them starts on a second of its own.
void fresh_second()
{
    const uint64_t now = sys_os_get_mono_ms();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 - now % 1000 + 5));
}

class RtspRedirectTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(sys_buf_init(64));
        ASSERT_TRUE(rtsp_msg_buf_init(8));
        ASSERT_TRUE(http_msg_buf_init(8));
    }

    // Starts a client on `url` and returns its events once media flow or
    // the session is over.
    std::vector<int> run(const std::string& url, bool push, const char* user = "", const char* pass = "")
    {
        CRtspClient c;
        Events events;
        c.set_notify_cb(Events::cb, &events);
        if (push) {
            describe_push_media(c);
        }
        EXPECT_TRUE(c.rtsp_start(url.c_str(), user, pass, push, false));
        std::vector<int> out = events.until_any({ RTSP_EVT_CONNECT_FAILED, RTSP_EVT_CLOSED, RTSP_EVT_MEDIA_READY });
        c.rtsp_close();
        return out;
    }
};

// Every redirect code, on each request that may carry one, takes the
// session to the other server, where it goes all the way.
TEST_F(RtspRedirectTest, EveryCodeOnEveryFirstRequestIsFollowed)
{
    const struct {
        int status;
        const char* method; // the request answered with the redirect
        bool push;
        bool relative;
    } cases[] = {
        { 301, "OPTIONS", false, false },
        { 302, "DESCRIBE", false, false },
        { 303, "DESCRIBE", false, true },
        { 305, "OPTIONS", false, true },
        { 307, "DESCRIBE", false, false },
        { 301, "OPTIONS", true, true },
        { 302, "OPTIONS", true, false },
        { 303, "ANNOUNCE", true, false },
        { 305, "ANNOUNCE", true, true },
        { 307, "OPTIONS", true, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " to " + c.method + (c.push ? ", publishing" : ", playing")
            + (c.relative ? ", relative" : ""));
        vxtest::LogCapture log;
        ScriptServer target([&](const Request& r, int) { return c.push ? publish_script(r) : play_script(r); });
        // With a relative Location the redirecting server is the target
        // too: its old path redirects, its new one serves.
        ScriptServer other([&](const Request& r, int) {
            if (r.method == c.method && r.uri.find("/old") != std::string::npos) {
                return Action { redirect(r, c.status, c.relative ? "new/stream" : target.url("/new/stream")) };
            }
            return c.push ? publish_script(r) : play_script(r);
        });
        const std::vector<int> events = run(other.url("/cam/old"), c.push);
        EXPECT_TRUE(has(events, RTSP_EVT_MEDIA_READY));
        EXPECT_FALSE(has(events, RTSP_EVT_CLOSED)) << "the redirect was told to the owner as an end";
        const std::vector<Request> served = (c.relative ? other : target).requests();
        const std::string final_method = c.push ? "RECORD" : "PLAY";
        ASSERT_FALSE(served.empty());
        const auto last = std::find_if(served.begin(), served.end(),
            [&](const Request& r) { return r.method == final_method; });
        ASSERT_NE(last, served.end());
        const std::string expected_uri = (c.relative ? other : target).url("/cam/new/stream");
        const std::string absolute_uri = target.url("/new/stream");
        // The new session starts over on its own connection, at the new
        // place: its first request is an OPTIONS with CSeq 1.
        const auto first = std::find_if(served.rbegin(), served.rend(), [](const Request& r) { return r.cseq() == 1; });
        ASSERT_NE(first, served.rend());
        EXPECT_EQ(first->method, "OPTIONS");
        EXPECT_EQ(first->uri, c.relative ? expected_uri : absolute_uri);
        EXPECT_EQ((c.relative ? other : target).connections(), c.relative ? 2 : 1);
    }
}

// Three redirects are followed; the fourth is refused, and the session ends
// with the reason in the log.
TEST_F(RtspRedirectTest, AChainOfFourHopsIsRefused)
{
    for (const int hops : { 3, 4 }) {
        SCOPED_TRACE(std::to_string(hops) + " hops");
        fresh_second();
        vxtest::LogCapture log;
        ScriptServer target([&](const Request& r, int) { return play_script(r); });
        // /hop/K sends to /hop/K+1 (relative), the last hop to the target.
        ScriptServer chain([&](const Request& r, int) {
            const size_t at = r.uri.find("/hop/");
            const int k = at == std::string::npos ? 0 : std::atoi(r.uri.c_str() + at + 5);
            return Action { redirect(r, 302, k < hops ? std::to_string(k + 1) : target.url("/live")) };
        });
        const std::vector<int> events = run(chain.url("/hop/1"), false);
        EXPECT_EQ(chain.connections(), hops);
        if (hops == 3) {
            EXPECT_TRUE(has(events, RTSP_EVT_MEDIA_READY));
            EXPECT_GE(target.connections(), 1);
        } else {
            EXPECT_FALSE(has(events, RTSP_EVT_MEDIA_READY));
            EXPECT_TRUE(has(events, RTSP_EVT_CLOSED));
            EXPECT_EQ(target.connections(), 0);
            EXPECT_TRUE(log.has("rtsp_redirect, redirect from " + chain.url("/hop/4") + " to " + target.url("/live")
                + " refused: more than 3 redirects"))
                << log.text();
        }
    }
}

// The credentials go along only to the same host: another host asking for
// them is refused for want of credentials, and never sees them; credentials
// the server writes into its Location are not taken.
TEST_F(RtspRedirectTest, CredentialsGoOnlyToTheSameHost)
{
    const struct {
        const char* name;
        const char* host;     // of the Location
        const char* userinfo; // in the Location
        bool kept;
    } cases[] = {
        { "same host, other port", "127.0.0.1", "", true },
        { "same host, the server's own credentials", "127.0.0.1", "intruder:guess@", true },
        { "other host", "localhost", "", false },
        { "other host, the server's own credentials", "localhost", "intruder:guess@", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_second();
        vxtest::LogCapture log;
        ScriptServer target([&](const Request& r, int) { return with_basic(r, play_script); });
        ScriptServer first([&](const Request& r, int) {
            return with_basic(r, [&](const Request& req) {
                return Action { redirect(req, 302,
                    std::string("rtsp://") + c.userinfo + c.host + ":" + std::to_string(target.port()) + "/live") };
            });
        });
        const std::vector<int> events = run(first.url("/cam"), false, "viewer", "Pa55");
        EXPECT_EQ(has(events, RTSP_EVT_MEDIA_READY), c.kept);
        EXPECT_EQ(has(events, RTSP_EVT_AUTH_FAILED), !c.kept);
        for (const Request& r : target.requests()) {
            const std::string auth = r.header("Authorization");
            if (c.kept) {
                EXPECT_TRUE(auth.empty() || auth == kBasic) << auth;
            } else {
                // Asked, the client has nothing to give but empty ones.
                EXPECT_TRUE(auth.empty() || auth == "Basic Og==") << r.method << ": " << auth;
            }
        }
        EXPECT_FALSE(log.has("Pa55"));
        // The server's own credentials appear only where its answer is
        // dumped as it came; the client's lines leave them out.
        EXPECT_TRUE(log.has(std::string(" redirects to rtsp://") + c.host + ":")) << log.text();
    }
}

// A redirect that cannot be followed ends the session like any other
// refusal, and the log says why.
TEST_F(RtspRedirectTest, UnusableRedirectsEndTheSessionAndSayWhy)
{
    const struct {
        const char* name;
        std::string extra; // header lines of the 302
        const char* why;
    } cases[] = {
        { "no Location", "", "no usable Location" },
        { "an empty one", "Location: \r\n", "no usable Location" },
        { "another scheme", "Location: ftp://127.0.0.1/x\r\n", "not an rtsp, http or ws URL" },
        { "a host that does not fit", "Location: rtsp://" + std::string(200, 'h') + "/x\r\n", "the Location does not fit" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vxtest::LogCapture log;
        ScriptServer server([&](const Request& r, int) { return Action { answer(r, 302, c.extra) }; });
        const std::vector<int> events = run(server.url("/cam"), false);
        EXPECT_TRUE(has(events, RTSP_EVT_CLOSED));
        EXPECT_FALSE(has(events, RTSP_EVT_MEDIA_READY));
        EXPECT_EQ(server.connections(), 1);
        EXPECT_TRUE(log.has(std::string("refused: ") + c.why)) << log.text();
    }
}

} // namespace
