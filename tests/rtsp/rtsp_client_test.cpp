// The RTSP client against scripted servers on the loopback interface, and
// its receive demultiplexer fed from buffers.

#include "rtsp/rtsp_client.h"

#include "base/log.h"
#include "base/net_buf.h"
#include "http/auth.h"
#include "rtsp/port_alloc.h"
#include "rtsp/rtsp_msg.h"
#include "rtsp/rtsp_rx_demux.h"
#include "rtsp/rtsp_events.h"
#include "rtsp/rtsp_script_server.h"
#include "support/test_util.h"
#include "util/base64.h"
#include "util/text_words.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>

#include <cstring>
#include <map>
#include <set>

using rtsptest::Action;
using rtsptest::answer;
using rtsptest::Events;
using rtsptest::Request;
using rtsptest::ScriptServer;
using rtsptest::server_request;

using vxtest::count_of;

namespace {

constexpr int kWaitMs = 8000;
constexpr const char* kUa = "User-Agent: wrenfield rtsp client\r\n";

// RTCP packets handed to the client's RTCP callback.
struct RtcpLog {
    std::mutex mu;
    std::vector<std::pair<int, std::string>> packets; // entry index, bytes
    static void cb(uint8_t* data, int len, int index, void* user);
};
RtcpLog* g_rtcp = nullptr;
void RtcpLog::cb(uint8_t* data, int len, int index, void*)
{
    std::lock_guard<std::mutex> g(g_rtcp->mu);
    g_rtcp->packets.emplace_back(index, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len)));
}

// A free even/odd UDP port pair on the loopback host.
uint16_t free_port_pair()
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        int probe = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
        close(probe);
        const uint16_t base = static_cast<uint16_t>(ntohs(a.sin_port) & ~1u);
        if (base < 1024 || base > 65532) {
            continue;
        }
        int s1 = socket(AF_INET, SOCK_DGRAM, 0);
        int s2 = socket(AF_INET, SOCK_DGRAM, 0);
        a.sin_port = htons(base);
        const bool ok1 = bind(s1, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        a.sin_port = htons(static_cast<uint16_t>(base + 1));
        const bool ok2 = bind(s2, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(s1);
        close(s2);
        if (ok1 && ok2) {
            return base;
        }
    }
    return 0;
}

void describe_push_media(CRtspClient& c, bool audio = true)
{
    RCUA_MEDIA& v = c.media[MEDIA_KIND_VIDEO];
    std::strcpy(v.ctl, "realvideo");
    v.interleaved = 0;
    v.pt_count = 1;
    v.pt[0] = 96;
    std::strcpy(v.lines[0], "a=rtpmap:96 H264/90000");
    std::strcpy(v.lines[1], "a=fmtp:96 packetization-mode=1");
    if (audio) {
        RCUA_MEDIA& a = c.media[MEDIA_KIND_AUDIO];
        std::strcpy(a.ctl, "realaudio");
        a.interleaved = 2;
        a.pt_count = 1;
        a.pt[0] = 0;
        std::strcpy(a.lines[0], "a=rtpmap:0 PCMU/8000");
    }
}

struct ServerOptions {
    bool get_parameter = true;
    std::string session = "abc123;timeout=6";
    bool answer_keepalive = true;
    bool refuse_tcp = false; // 461 to interleaved SETUPs
};

// A server that accepts a publication.
Action publish_script(const ServerOptions& o, const Request& r)
{
    if (r.method == "OPTIONS") {
        if (r.cseq() > 1 && !o.answer_keepalive) {
            return {};
        }
        return { answer(r, 200,
            std::string("Public: OPTIONS, ANNOUNCE, SETUP, RECORD, TEARDOWN") + (o.get_parameter ? ", GET_PARAMETER" : "")
                + "\r\n") };
    }
    if (r.method == "SETUP") {
        const std::string transport = r.header("Transport");
        if (transport.find("TCP") != std::string::npos) {
            if (o.refuse_tcp) {
                return { answer(r, 461) };
            }
            return { answer(r, 200, "Transport: " + transport + "\r\nSession: " + o.session + "\r\n") };
        }
        return { answer(r, 200, "Transport: " + transport + ";server_port=6970-6971\r\nSession: " + o.session + "\r\n") };
    }
    if (r.method == "GET_PARAMETER" && !o.answer_keepalive) {
        return {};
    }
    return { answer(r, 200, "Session: abc123\r\n") };
}

std::string expected_sdp(bool srtp = false)
{
    const char* profile = srtp ? "RTP/SAVP" : "RTP/AVP";
    return std::string("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\nc=IN IP4 127.0.0.1\r\ns=session\r\nt=0 0\r\na=control:*\r\n")
        + "m=video 0 " + profile + " 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n"
        + "a=control:realvideo\r\n" + "m=audio 0 " + profile + " 0\r\na=rtpmap:0 PCMU/8000\r\na=control:realaudio\r\n";
}

class RtspClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sys_buf_init(64));
        ASSERT_TRUE(rtsp_msg_buf_init(8));
        log_set_rotation(100000, 1);
        ASSERT_EQ(log_init(dir_.file("client.log").c_str()), 0);
        log_set_level(LL_TRACE);
        rtsp_set_port_allocator(free_port_pair);
        g_rtcp = &rtcp_;
    }
    void TearDown() override
    {
        log_close();
        rtsp_set_port_allocator(nullptr);
        g_rtcp = nullptr;
    }
    std::string log_text() { return vxtest::read_file(dir_.file("client-1.log")); }

    vxtest::TempDir dir_;
    Events events_;
    RtcpLog rtcp_;
};

// ---------------------------------------------------------------------------
// The whole publication, then keep-alive, teardown and close.

class PushSequenceTest : public RtspClientTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PushSequenceTest, RequestsAnswersAndKeepAlive)
{
    const bool gp = GetParam();
    ServerOptions opts;
    opts.get_parameter = gp;
    ScriptServer server([&](const Request& r, int) { return publish_script(opts, r); });
    CRtspClient c;
    c.set_notify_cb(Events::cb, &events_);
    describe_push_media(c);
    ASSERT_TRUE(c.rtsp_start(server.url().c_str(), "", "", true, false));
    ASSERT_TRUE(events_.wait_for(RTSP_EVT_MEDIA_READY));

    const std::string url = server.url();
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(reqs[0].raw, "OPTIONS " + url + " RTSP/1.0\r\nCSeq: 1\r\n" + kUa + "\r\n");
    const std::string sdp = expected_sdp();
    EXPECT_EQ(reqs[1].raw, "ANNOUNCE " + url + " RTSP/1.0\r\nCSeq: 2\r\n" + kUa
            + "Content-type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
    // The ANNOUNCE answer gave the session id: every later request carries it.
    EXPECT_EQ(reqs[2].raw,
        "SETUP " + url + "/realvideo RTSP/1.0\r\nCSeq: 3\r\nSession: abc123\r\n"
        "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;mode=record\r\n" + kUa + "\r\n");
    EXPECT_EQ(reqs[3].raw,
        "SETUP " + url + "/realaudio RTSP/1.0\r\nCSeq: 4\r\nSession: abc123\r\n"
            "Transport: RTP/AVP/TCP;unicast;interleaved=2-3;mode=record\r\n" + kUa + "\r\n");
    EXPECT_EQ(reqs[4].raw,
        "RECORD " + url + " RTSP/1.0\r\nCSeq: 5\r\nSession: abc123\r\nRange: npt=0.0-\r\n" + kUa + "\r\n");

    // What the pusher reads after event 3.
    EXPECT_TRUE(c.rtp_tcp());
    EXPECT_GT(c.rtsp_fd, 0);
    EXPECT_TRUE(c.server_addr.ipv4);
    EXPECT_FALSE(c.server_addr.ipv6);
    EXPECT_EQ(c.server_addr.port, server.port());
    EXPECT_EQ(ntohs(c.server_addr.addr4.sin_port), server.port());
    EXPECT_EQ(c.media[0].interleaved, 0);
    EXPECT_EQ(c.media[1].interleaved, 2);
    EXPECT_EQ(c.session_timeout, 10u); // "timeout=6" is raised to 10

    // An interleaved packet written under the client's write lock reaches the server.
    {
        std::lock_guard g(c.tcp_lock());
        const char frame[] = { '$', 0, 0, 4, 'a', 'b', 'c', 'd' };
        ASSERT_EQ(send(c.rtsp_fd, frame, sizeof frame, MSG_NOSIGNAL), 8);
    }

    // Keep-alive: session_timeout - 5 seconds after RECORD.
    ASSERT_TRUE(server.wait_requests(6, 9000));
    const Request ka = server.requests()[5];
    EXPECT_EQ(ka.raw, std::string(gp ? "GET_PARAMETER " : "OPTIONS ") + url + " RTSP/1.0\r\nCSeq: 6\r\nSession: abc123\r\n"
            + kUa + "\r\n");
    EXPECT_EQ(server.frame_bytes(), 8u);

    EXPECT_TRUE(c.rtsp_teardown());
    ASSERT_TRUE(server.wait_requests(7, kWaitMs));
    EXPECT_EQ(server.requests()[6].raw,
        "TEARDOWN " + url + " RTSP/1.0\r\nCSeq: 7\r\nSession: abc123\r\n" + kUa + "\r\n");
    EXPECT_TRUE(c.rtsp_close());
    EXPECT_EQ(c.rtsp_fd, 0);
    EXPECT_EQ(events_.snapshot(), (std::vector<int> { RTSP_EVT_STARTED, RTSP_EVT_MEDIA_READY }));
}

INSTANTIATE_TEST_SUITE_P(KeepAlive, PushSequenceTest, ::testing::Values(true, false),
    [](const auto& info) { return info.param ? std::string("GetParameter") : std::string("Options"); });

// ---------------------------------------------------------------------------
// A server that refuses interleaving gets the same SETUP again over UDP.

TEST_F(RtspClientTest, SetupRefusedOverTcpFallsBackToUdp)
{
    ServerOptions opts;
    opts.refuse_tcp = true;
    ScriptServer server([&](const Request& r, int) { return publish_script(opts, r); });
    CRtspClient c;
    c.set_notify_cb(Events::cb, &events_);
    c.set_rtcp_cb(RtcpLog::cb);
    describe_push_media(c);
    ASSERT_TRUE(c.rtsp_start(server.url().c_str(), nullptr, nullptr, true, false));
    ASSERT_TRUE(events_.wait_for(RTSP_EVT_MEDIA_READY));

    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 6u);
    EXPECT_EQ(reqs[2].method, "SETUP");
    EXPECT_EQ(reqs[2].header("Transport"), "RTP/AVP/TCP;unicast;interleaved=0-1;mode=record");
    EXPECT_EQ(reqs[3].uri, reqs[2].uri);
    EXPECT_EQ(reqs[3].cseq(), 4);
    const std::string udp = "RTP/AVP;unicast;client_port=" + std::to_string(c.media[0].l_port) + "-"
        + std::to_string(c.media[0].l_port + 1) + ";mode=record";
    EXPECT_EQ(reqs[3].header("Transport"), udp);
    EXPECT_EQ(reqs[4].uri, server.url() + "/realaudio");
    EXPECT_EQ(reqs[4].header("Transport").rfind("RTP/AVP;unicast;client_port=", 0), 0u);
    EXPECT_EQ(reqs[5].method, "RECORD");
    EXPECT_EQ(reqs[5].cseq(), 6);

    EXPECT_FALSE(c.rtp_tcp());
    for (int i = 0; i < 2; ++i) {
        EXPECT_GT(c.media[i].rtp_fd, 0);
        EXPECT_GT(c.media[i].rtcp_fd, 0);
        EXPECT_EQ(c.media[i].r_port, 6970);
        EXPECT_EQ(c.media[i].l_port % 2, 0);
    }

    // On the RTP socket: a 12-byte datagram is dropped, an RTCP packet
    // (second byte 200) goes to the RTCP callback.
    int probe = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(c.media[0].l_port);
    const uint8_t short_pkt[12] = { 0x80, 96 };
    uint8_t sr[28] = { 0x80, 200, 0, 6 };
    sendto(probe, short_pkt, sizeof short_pkt, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    sendto(probe, sr, sizeof sr, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(probe);
    for (int i = 0; i < 100; ++i) {
        {
            std::lock_guard<std::mutex> g(rtcp_.mu);
            if (!rtcp_.packets.empty()) {
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    {
        std::lock_guard<std::mutex> g(rtcp_.mu);
        ASSERT_EQ(rtcp_.packets.size(), 1u);
        EXPECT_EQ(rtcp_.packets[0].first, 0);
        EXPECT_EQ(rtcp_.packets[0].second.size(), sizeof sr);
    }
    EXPECT_NE(log_text().find("recvfrom return 12"), std::string::npos);
    c.rtsp_close();
}

// ---------------------------------------------------------------------------
// Authentication.

struct AuthCase {
    const char* name;
    const char* challenge; // WWW-Authenticate values, CRLF separated
    bool creds_in_url;
    bool digest;
};

class AuthTest : public RtspClientTest, public ::testing::WithParamInterface<AuthCase> {};

TEST_P(AuthTest, CredentialsFollowTheChallengeAndStayOutOfTheLog)
{
    const AuthCase& tc = GetParam();
    ServerOptions opts;
    ScriptServer server([&](const Request& r, int) -> Action {
        if (r.header("Authorization").empty()) {
            return { answer(r, 401, tc.challenge) };
        }
        return publish_script(opts, r);
    });
    CRtspClient c;
    c.set_notify_cb(Events::cb, &events_);
    describe_push_media(c, false);
    const std::string url = tc.creds_in_url
        ? "rtsp://user:secret%21@127.0.0.1:" + std::to_string(server.port()) + "/live/stream"
        : server.url();
    ASSERT_TRUE(c.rtsp_start(url.c_str(), tc.creds_in_url ? "other" : "user", tc.creds_in_url ? "x" : "secret!", true,
        false));
    ASSERT_TRUE(events_.wait_for(RTSP_EVT_MEDIA_READY));

    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 5u); // OPTIONS, OPTIONS again, ANNOUNCE, SETUP, RECORD
    EXPECT_EQ(reqs[0].header("Authorization"), "");
    EXPECT_EQ(reqs[1].method, "OPTIONS");
    EXPECT_EQ(reqs[1].cseq(), 2);
    EXPECT_EQ(reqs[1].uri, server.url()); // no user information in request lines

    std::set<std::string> secrets { "secret!" };
    for (size_t i = 1; i < reqs.size(); ++i) {
        const std::string value = reqs[i].header("Authorization");
        ASSERT_FALSE(value.empty()) << reqs[i].method;
        if (!tc.digest) {
            char b64[64];
            const std::string plain = "user:secret!";
            base64_encode(reinterpret_cast<const uint8_t*>(plain.data()), static_cast<int>(plain.size()), b64, sizeof b64);
            EXPECT_EQ(value, std::string("Basic ") + b64);
            secrets.insert(b64);
            continue;
        }
        ASSERT_EQ(value.rfind("Digest ", 0), 0u);
        const std::string params = value.substr(7);
        auto param = [&](const char* name) {
            char out[256] = "";
            get_param_value(params.c_str(), static_cast<int>(params.size()), name, out, sizeof out);
            return std::string(out);
        };
        EXPECT_EQ(param("username"), "user");
        EXPECT_EQ(param("uri"), reqs[0].uri);
        if (!param("qop").empty()) {
            char expect_nc[16];
            std::snprintf(expect_nc, sizeof expect_nc, "%08X", static_cast<unsigned>(i));
            EXPECT_EQ(param("nc"), expect_nc);
        }
        // Recompute the response from the same inputs.
        AUTH_INFO a {};
        std::strcpy(a.auth_name, "user");
        std::strcpy(a.auth_pwd, "secret!");
        std::strcpy(a.auth_realm, param("realm").c_str());
        std::strcpy(a.auth_nonce, param("nonce").c_str());
        std::strcpy(a.auth_uri, param("uri").c_str());
        std::strcpy(a.auth_qop, param("qop").c_str());
        std::strcpy(a.auth_algorithm, param("algorithm").c_str());
        a.auth_nc = static_cast<uint32_t>(i - 1);
        ASSERT_TRUE(make_digest_response_cnonce(&a, reqs[i].method.c_str(), param("cnonce").c_str()));
        EXPECT_EQ(param("response"), a.auth_response) << reqs[i].method;
        secrets.insert(param("response"));
    }
    c.rtsp_close();
    const std::string log = log_text();
    EXPECT_NE(log.find("TX >> "), std::string::npos); // the traffic was traced
    for (const std::string& s : secrets) {
        EXPECT_EQ(log.find(s), std::string::npos) << s;
    }
}

INSTANTIATE_TEST_SUITE_P(Schemes, AuthTest,
    ::testing::Values(AuthCase { "Basic", "WWW-Authenticate: Basic realm=\"cam\"\r\n", false, false },
        AuthCase { "DigestQop",
            "WWW-Authenticate: Basic realm=\"cam\"\r\nWWW-Authenticate: Digest realm=\"cam\", nonce=\"n0nce\", "
            "qop=\"auth\"\r\n",
            true, true },
        AuthCase { "DigestSha256",
            "WWW-Authenticate: Digest realm=\"cam\", nonce=\"abc\", algorithm=SHA-256, opaque=\"op\"\r\n", false,
            true }),
    [](const auto& info) { return std::string(info.param.name); });

struct AuthFailCase {
    const char* name;
    const char* challenge;
    size_t requests;           // OPTIONS sent before giving up
    const char* log_fragment;
};

class AuthFailTest : public RtspClientTest, public ::testing::WithParamInterface<AuthFailCase> {};

TEST_P(AuthFailTest, GivesEvent6ThenEvent0)
{
    const AuthFailCase& tc = GetParam();
    ScriptServer server([&](const Request& r, int) { return Action { answer(r, 401, tc.challenge) }; });
    CRtspClient c;
    c.set_notify_cb(Events::cb, &events_);
    describe_push_media(c, false);
    ASSERT_TRUE(c.rtsp_start(server.url().c_str(), "user", "pw", true, false));
    ASSERT_TRUE(events_.wait_for(RTSP_EVT_CLOSED));
    EXPECT_EQ(events_.snapshot(), (std::vector<int> { RTSP_EVT_STARTED, RTSP_EVT_AUTH_FAILED, RTSP_EVT_CLOSED }));
    const auto reqs = server.requests();
    EXPECT_EQ(reqs.size(), tc.requests);
    for (const auto& r : reqs) {
        EXPECT_EQ(r.method, "OPTIONS");
    }
    if (tc.requests == 1) {
        EXPECT_EQ(reqs[0].header("Authorization"), "");
    }
    EXPECT_NE(log_text().find(tc.log_fragment), std::string::npos) << log_text();
    c.rtsp_close();
}

INSTANTIATE_TEST_SUITE_P(Refusals, AuthFailTest,
    ::testing::Values(AuthFailCase { "FourBasic401", "WWW-Authenticate: Basic realm=\"x\"\r\n", 4, "refused the credentials" },
        AuthFailCase { "NoUsableScheme",
            "WWW-Authenticate: NTLM\r\nWWW-Authenticate: Digest realm=\"x\", nonce=\"n\", algorithm=SHA-512\r\n", 1,
            "offered: NTLM, Digest(algorithm=SHA-512)" },
        AuthFailCase { "NoChallenge", "", 1, "offered: none" }),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Time-outs and a lost connection.

TEST_F(RtspClientTest, UnansweredRequestEndsTheSessionWithEvent2)
{
    ScriptServer server([](const Request&, int) { return Action {}; });
    CRtspClient c;
    c.set_notify_cb(Events::cb, &events_);
    c.set_answer_timeout_ms(1000);
    describe_push_media(c);
    ASSERT_TRUE(c.rtsp_start(server.url().c_str(), nullptr, nullptr, true, false));
    ASSERT_TRUE(events_.wait_for(RTSP_EVT_CONNECT_FAILED));
    EXPECT_EQ(events_.snapshot(), (std::vector<int> { RTSP_EVT_STARTED, RTSP_EVT_CONNECT_FAILED }));
    EXPECT_NE(log_text().find("no answer from 127.0.0.1"), std::string::npos);
    EXPECT_EQ(server.requests().size(), 1u);
    c.rtsp_close();
}

TEST_F(RtspClientTest, UnansweredKeepAliveEndsTheSessionWithEvent0)
{
    ServerOptions opts;
    opts.answer_keepalive = false;
    ScriptServer server([&](const Request& r, int) { return publish_script(opts, r); });
    CRtspClient c;
    c.set_notify_cb(Events::cb, &events_);
    c.set_answer_timeout_ms(1000);
    describe_push_media(c, false);
    ASSERT_TRUE(c.rtsp_start(server.url().c_str(), nullptr, nullptr, true, false));
    ASSERT_TRUE(events_.wait_for(RTSP_EVT_MEDIA_READY));
    ASSERT_TRUE(events_.wait_for(RTSP_EVT_CLOSED, 12000));
    EXPECT_EQ(events_.snapshot(), (std::vector<int> { RTSP_EVT_STARTED, RTSP_EVT_MEDIA_READY, RTSP_EVT_CLOSED }));
    EXPECT_EQ(server.requests().back().method, "GET_PARAMETER");
    c.rtsp_close();
}

TEST_F(RtspClientTest, ServerCloseGivesEvent0AndKeepsTheSocketUntilClose)
{
    ServerOptions opts;
    ScriptServer server([&](const Request& r, int) {
        Action a = publish_script(opts, r);
        a.close = r.method == "RECORD";
        return a;
    });
    CRtspClient c;
    c.set_notify_cb(Events::cb, &events_);
    describe_push_media(c, false);
    ASSERT_TRUE(c.rtsp_start(server.url().c_str(), nullptr, nullptr, true, false));
    ASSERT_TRUE(events_.wait_for(RTSP_EVT_CLOSED));
    EXPECT_EQ(events_.snapshot(), (std::vector<int> { RTSP_EVT_STARTED, RTSP_EVT_MEDIA_READY, RTSP_EVT_CLOSED }));
    // The pusher's senders may still hold the descriptor: it is open, but
    // shut down, so writes fail instead of reaching a reused descriptor.
    const int fd = c.rtsp_fd;
    ASSERT_GT(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    const char byte = 0;
    EXPECT_EQ(send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT), -1);
    // The owner tears down as after any session: nothing is written on a
    // connection known to be gone, and that is no error.
    EXPECT_TRUE(c.rtsp_teardown());
    c.rtsp_close();
    EXPECT_EQ(c.rtsp_fd, 0);
    const std::string log = log_text();
    EXPECT_EQ(log.find("send message failed"), std::string::npos) << log;
    EXPECT_NE(log.find("no TEARDOWN"), std::string::npos);
}

// A server that has stopped reading (its window and our buffer are full)
// does not hold up the end of the session.
TEST_F(RtspClientTest, TeardownOnAStalledConnectionIsBrief)
{
    ServerOptions opts;
    ScriptServer server(
        [&](const Request& r, int) {
            Action a = publish_script(opts, r);
            a.stop_reading = r.method == "RECORD";
            return a;
        },
        rtsptest::ServerSetup { 4096 });
    CRtspClient c;
    c.set_notify_cb(Events::cb, &events_);
    describe_push_media(c, false);
    ASSERT_TRUE(c.rtsp_start(server.url().c_str(), nullptr, nullptr, true, false));
    ASSERT_TRUE(events_.wait_for(RTSP_EVT_MEDIA_READY));
    // Fill the connection the way the RTP senders do, until it takes nothing.
    {
        std::lock_guard g(c.tcp_lock());
        std::string frame = { '$', 0, 0x05, static_cast<char>(0xdc) };
        frame += std::string(1500, 'v');
        int stalls = 0;
        for (int i = 0; i < 200000 && stalls < 50; ++i) {
            if (send(c.rtsp_fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
                ++stalls;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        ASSERT_EQ(stalls, 50);
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.rtsp_teardown());
    c.rtsp_close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}


// ---------------------------------------------------------------------------
// Servers that answer out of turn: each request waits for its own answer.

struct AnswerCase {
    const char* name;
    // What the server writes, given the answer a sound server would give.
    std::string (*reply)(const Request& r, const std::string& sound);
    bool dropped; // answers were dropped (and said so at DEBUG)
    friend void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }
};

class AnswerMatchingTest : public RtspClientTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerMatchingTest, ThePublicationGoesThroughInOrder)
{
    ServerOptions opts;
    ScriptServer server([&](const Request& r, int) {
        return Action { GetParam().reply(r, publish_script(opts, r).reply) };
    });
    CRtspClient c;
    c.set_notify_cb(Events::cb, &events_);
    describe_push_media(c);
    ASSERT_TRUE(c.rtsp_start(server.url().c_str(), nullptr, nullptr, true, false));
    ASSERT_TRUE(events_.wait_for(RTSP_EVT_MEDIA_READY)) << log_text();

    const auto reqs = server.requests();
    const std::vector<std::string> order { "OPTIONS", "ANNOUNCE", "SETUP", "SETUP", "RECORD" };
    ASSERT_EQ(reqs.size(), order.size()) << log_text();
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(reqs[i].method, order[i]);
        EXPECT_EQ(reqs[i].cseq(), static_cast<int>(i + 1));
    }
    EXPECT_EQ(c.media[1].interleaved, 2);
    EXPECT_EQ(events_.snapshot(), (std::vector<int> { RTSP_EVT_STARTED, RTSP_EVT_MEDIA_READY }));
    EXPECT_EQ(log_text().find("matches no request, dropped") != std::string::npos, GetParam().dropped);
    c.rtsp_close();
}

INSTANTIATE_TEST_SUITE_P(Servers, AnswerMatchingTest,
    ::testing::Values(
        AnswerCase { "EveryAnswerTwice", [](const Request&, const std::string& sound) { return sound + sound; }, true },
        AnswerCase { "StaleCSeqFirst",
            [](const Request& r, const std::string& sound) {
                return "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(r.cseq() + 40) + "\r\n\r\n" + sound;
            },
            true },
        AnswerCase { "NoCSeqAtAll",
            [](const Request& r, const std::string& sound) {
                std::string text = sound;
                const std::string line = "CSeq: " + r.header("CSeq") + "\r\n";
                return text.erase(text.find(line), line.size());
            },
            false }),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Requests from the server are answered, and the session goes on.

const std::string kSdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=x\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
                         "a=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n";

// A server that plays one H.264 stream.
Action play_script(const Request& r) { return { rtsptest::play_answer(r, kSdp, "abc123", ";timeout=60") }; }

struct ServerRequestCase {
    const char* name;
    bool play;
    std::string request; // from the server, with CSeq 41
    std::string expected; // the client's whole answer
    friend void PrintTo(const ServerRequestCase& c, std::ostream* os) { *os << c.name; }
};

class ServerRequestTest : public RtspClientTest, public ::testing::WithParamInterface<ServerRequestCase> {};

TEST_P(ServerRequestTest, IsAnsweredAndTheSessionGoesOn)
{
    const ServerRequestCase& tc = GetParam();
    ServerOptions opts;
    ScriptServer server([&](const Request& r, int) { return tc.play ? play_script(r) : publish_script(opts, r); });
    CRtspClient c;
    c.set_notify_cb(Events::cb, &events_);
    if (!tc.play) {
        describe_push_media(c, false);
    }
    ASSERT_TRUE(c.rtsp_start(server.url().c_str(), nullptr, nullptr, !tc.play, false));
    ASSERT_TRUE(events_.wait_for(RTSP_EVT_MEDIA_READY));
    const size_t before = server.requests().size();

    server.send_raw(tc.request);
    ASSERT_TRUE(server.wait_requests(before + 1, kWaitMs)) << log_text();
    EXPECT_EQ(server.requests()[before].raw, tc.expected);
    // Still the same session: the next probe is answered too, nothing ended.
    server.send_raw(tc.request);
    ASSERT_TRUE(server.wait_requests(before + 2, kWaitMs));
    EXPECT_EQ(server.requests()[before + 1].raw, tc.expected);
    EXPECT_EQ(events_.snapshot(), (std::vector<int> { RTSP_EVT_STARTED, RTSP_EVT_MEDIA_READY }));
    c.rtsp_close();
}

const std::string kServerUri = "rtsp://127.0.0.1/live/stream";

INSTANTIATE_TEST_SUITE_P(Requests, ServerRequestTest,
    ::testing::Values(
        ServerRequestCase { "OptionsWhilePublishing", false, server_request("OPTIONS", "*", 41),
            "RTSP/1.0 200 OK\r\nCSeq: 41\r\nSession: abc123\r\nPublic: OPTIONS, GET_PARAMETER\r\n\r\n" },
        ServerRequestCase { "OptionsWhilePlaying", true, server_request("OPTIONS", "*", 41),
            "RTSP/1.0 200 OK\r\nCSeq: 41\r\nSession: abc123\r\nPublic: OPTIONS, GET_PARAMETER\r\n\r\n" },
        ServerRequestCase { "GetParameter", false, server_request("GET_PARAMETER", kServerUri, 41, "Session: abc123\r\n"),
            "RTSP/1.0 200 OK\r\nCSeq: 41\r\nSession: abc123\r\n\r\n" },
        ServerRequestCase { "SetParameterWithABody", false,
            server_request("SET_PARAMETER", kServerUri, 41, "Content-Type: text/parameters\r\n", "volume: 5\r\n"),
            "RTSP/1.0 501 Not Implemented\r\nCSeq: 41\r\nSession: abc123\r\n\r\n" },
        ServerRequestCase { "RedirectWhilePlaying", true,
            server_request("REDIRECT", kServerUri, 41, "Location: rtsp://127.0.0.2/live\r\n"),
            "RTSP/1.0 501 Not Implemented\r\nCSeq: 41\r\nSession: abc123\r\n\r\n" }),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Publishing over UDP needs the server's port.

struct ServerPortCase {
    const char* name;
    const char* transport_tail; // appended to the echoed Transport
    friend void PrintTo(const ServerPortCase& c, std::ostream* os) { *os << c.name; }
};

class ServerPortTest : public RtspClientTest, public ::testing::WithParamInterface<ServerPortCase> {};

TEST_P(ServerPortTest, SetupWithoutAUsableOneFailsTheSession)
{
    ScriptServer server([&](const Request& r, int) {
        if (r.method == "SETUP") {
            return Action { answer(r, 200,
                "Transport: " + r.header("Transport") + GetParam().transport_tail + "\r\nSession: abc123\r\n") };
        }
        return publish_script(ServerOptions {}, r);
    });
    CRtspClient c;
    c.set_notify_cb(Events::cb, &events_);
    c.set_rtp_over_udp(true);
    describe_push_media(c, false);
    ASSERT_TRUE(c.rtsp_start(server.url().c_str(), nullptr, nullptr, true, false));
    ASSERT_TRUE(events_.wait_for(RTSP_EVT_CLOSED)) << log_text();
    EXPECT_EQ(events_.snapshot(), (std::vector<int> { RTSP_EVT_STARTED, RTSP_EVT_CLOSED }));
    // The server that accepted the announcement hears that the client left.
    ASSERT_TRUE(server.wait_requests(4, kWaitMs));
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[2].method, "SETUP");
    EXPECT_EQ(reqs[3].method, "TEARDOWN");
    const std::string line = "[ERROR] rtsp_setup_res, the SETUP answer of entry 0 gives no usable server port, "
                             "Transport: "
        + reqs[2].header("Transport") + GetParam().transport_tail + "\r\n";
    EXPECT_NE(log_text().find(line), std::string::npos) << log_text();
    c.rtsp_close();
}

INSTANTIATE_TEST_SUITE_P(Answers, ServerPortTest,
    ::testing::Values(ServerPortCase { "Missing", "" }, ServerPortCase { "Zero", ";server_port=0-1" },
        ServerPortCase { "Above65535", ";server_port=70000-70001" }),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Receive path and limits.

TEST_F(RtspClientTest, AnswerAndInterleavedFrameInOneRead)
{
    ServerOptions opts;
    const std::string rtcp_frame = std::string("$\x01\x00\x08", 4) + std::string("\x80\xc9\x00\x01" "abcd", 8);
    ScriptServer server([&](const Request& r, int) {
        Action a = publish_script(opts, r);
        if (r.method == "SETUP") {
            a.reply += rtcp_frame; // entry 0 is set up only by the answer before it
        }
        return a;
    });
    CRtspClient c;
    c.set_notify_cb(Events::cb, &events_);
    c.set_rtcp_cb(RtcpLog::cb);
    describe_push_media(c, false);
    ASSERT_TRUE(c.rtsp_start(server.url().c_str(), nullptr, nullptr, true, false));
    ASSERT_TRUE(events_.wait_for(RTSP_EVT_MEDIA_READY));
    {
        std::lock_guard<std::mutex> g(rtcp_.mu);
        ASSERT_EQ(rtcp_.packets.size(), 1u);
        EXPECT_EQ(rtcp_.packets[0].first, 0);
        EXPECT_EQ(rtcp_.packets[0].second, rtcp_frame.substr(4));
    }
    c.rtsp_close();
}

struct OversizeCase {
    const char* name;
    std::string extra;
    std::string body;
    const char* log_fragment;
};

class OversizeTest : public RtspClientTest, public ::testing::WithParamInterface<OversizeCase> {};

TEST_P(OversizeTest, AnswerThatCannotFitEndsTheConnection)
{
    const OversizeCase& tc = GetParam();
    ScriptServer server([&](const Request& r, int) { return Action { answer(r, 200, tc.extra, tc.body) }; });
    CRtspClient c;
    c.set_notify_cb(Events::cb, &events_);
    c.set_answer_timeout_ms(60000); // the refusal must not wait for a time-out
    describe_push_media(c, false);
    ASSERT_TRUE(c.rtsp_start(server.url().c_str(), nullptr, nullptr, true, false));
    ASSERT_TRUE(events_.wait_for(RTSP_EVT_CLOSED));
    EXPECT_NE(log_text().find(tc.log_fragment), std::string::npos);
    c.rtsp_close();
}

INSTANTIATE_TEST_SUITE_P(Limits, OversizeTest,
    ::testing::Values(OversizeCase { "LongBody", "Content-Length: 70000\r\n", "", "exceeds the 65536-byte buffer" },
        OversizeCase { "LongHead", "X-Filler: " + std::string(70000, 'a') + "\r\n", "", "can not be received" },
        OversizeCase { "HeadPlusBody", "X-Filler: " + std::string(40000, 'a') + "\r\n", std::string(30000, 'b'),
            "exceeds the 65536-byte buffer" }),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Long stream descriptions: an H.265 encoder's SEI in the SDP makes several KB.

// An H.265 description of about `size` bytes, the bulk in one sprop-sei.
std::string long_h265_sdp(size_t size)
{
    const std::string head = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=x\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
                             "a=rtpmap:96 H265/90000\r\na=control:trackID=0\r\n"
                             "a=fmtp:96 sprop-vps=QAEMAf//AWAAAAMAkAAAAwAAAwBdlZgJ; sprop-sps=QgEBAWAAAAMAkAAAAwAAAwBdoAKAgC0WWVmkkyvAQAAAAwBAAAAFQg==;"
                             " sprop-pps=RAHBc9CJ; sprop-sei=";
    const std::string tail = "\r\n";
    return head + std::string(size - head.size() - tail.size(), 'T') + tail;
}

struct LongSdpCase {
    const char* name;
    size_t size;
    bool accepted;
    friend void PrintTo(const LongSdpCase& c, std::ostream* os) { *os << c.name; }
};

class LongSdpTest : public RtspClientTest, public ::testing::WithParamInterface<LongSdpCase> {};

TEST_P(LongSdpTest, IsReceivedUpTo64KiB)
{
    const LongSdpCase& tc = GetParam();
    const std::string sdp = long_h265_sdp(tc.size);
    ScriptServer server([&](const Request& r, int) {
        if (r.method == "DESCRIBE") {
            return Action { answer(r, 200, "Content-Type: application/sdp\r\n", sdp) };
        }
        return play_script(r);
    });
    CRtspClient c;
    c.set_notify_cb(Events::cb, &events_);
    c.set_answer_timeout_ms(60000); // a refusal must not wait for a time-out
    ASSERT_TRUE(c.rtsp_start(server.url().c_str(), nullptr, nullptr, false, false));
    if (tc.accepted) {
        ASSERT_TRUE(events_.wait_for(RTSP_EVT_MEDIA_READY)) << log_text();
        EXPECT_EQ(c.video_codec, 4);
        uint8_t sps[256];
        uint8_t pps[256];
        uint8_t vps[256];
        int sps_len = sizeof sps;
        int pps_len = sizeof pps;
        int vps_len = sizeof vps;
        ASSERT_TRUE(c.get_h265_params(sps, &sps_len, pps, &pps_len, vps, &vps_len));
        EXPECT_EQ(pps_len, 4 + 6); // start code and the six bytes of "RAHBc9CJ"
    } else {
        ASSERT_TRUE(events_.wait_for(RTSP_EVT_CLOSED));
        const std::string line = "answer with Content-Length " + std::to_string(sdp.size());
        EXPECT_NE(log_text().find(line), std::string::npos);
        EXPECT_NE(log_text().find("exceeds the 65536-byte buffer, closing"), std::string::npos);
    }
    c.rtsp_close();
}

INSTANTIATE_TEST_SUITE_P(Sizes, LongSdpTest,
    ::testing::Values(LongSdpCase { "H265Sei3800", 3800, true }, LongSdpCase { "Sdp7000", 7000, true },
        LongSdpCase { "Sdp65000", 65000, true }, LongSdpCase { "Sdp70000", 70000, false }),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The session id of the server, whichever answer gives it.

TEST_F(RtspClientTest, SessionIdOnlyInTheAnnounceAnswerIsSentBack)
{
    ScriptServer server([&](const Request& r, int) {
        if (r.method == "ANNOUNCE") {
            return Action { answer(r, 200, "Session: ann-42;timeout=30\r\n") };
        }
        if (r.method == "SETUP") {
            return Action { answer(r, 200, "Transport: " + r.header("Transport") + "\r\n") };
        }
        if (r.method == "RECORD") {
            return Action { answer(r, r.header("Session") == "ann-42" ? 200 : 454) };
        }
        return Action { answer(r, 200, "Public: OPTIONS, ANNOUNCE, SETUP, RECORD, TEARDOWN\r\n") };
    });
    CRtspClient c;
    c.set_notify_cb(Events::cb, &events_);
    describe_push_media(c);
    ASSERT_TRUE(c.rtsp_start(server.url().c_str(), nullptr, nullptr, true, false));
    ASSERT_TRUE(events_.wait_for(RTSP_EVT_MEDIA_READY)) << log_text();
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(reqs[2].header("Session"), "ann-42");
    EXPECT_EQ(reqs[3].header("Session"), "ann-42");
    EXPECT_EQ(reqs[4].method, "RECORD");
    EXPECT_EQ(reqs[4].header("Session"), "ann-42");
    EXPECT_EQ(c.session_timeout, 30u);
    c.rtsp_close();
}

// ---------------------------------------------------------------------------
// A session refused on a working connection is torn down before closing, so
// that a server keeping the mount does not refuse the next ANNOUNCE.

struct RefusalCase {
    const char* name;
    bool push;
    const char* refused; // the method answered with `status`
    int status;
    int end_event;
    friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class RefusalTeardownTest : public RtspClientTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTeardownTest, ServerSeesTeardownBeforeTheClose)
{
    const RefusalCase& tc = GetParam();
    ServerOptions opts;
    ScriptServer server([&](const Request& r, int) {
        if (r.method == tc.refused) {
            return Action { answer(r, tc.status) };
        }
        if (r.method == "TEARDOWN") {
            return Action { answer(r, 200), true };
        }
        return tc.push ? publish_script(opts, r) : play_script(r);
    });
    CRtspClient c;
    c.set_notify_cb(Events::cb, &events_);
    if (tc.push) {
        describe_push_media(c, false);
    }
    ASSERT_TRUE(c.rtsp_start(server.url().c_str(), nullptr, nullptr, tc.push, false));
    ASSERT_TRUE(events_.wait_for(tc.end_event)) << log_text();
    ASSERT_TRUE(server.wait_requests(5, kWaitMs)) << log_text();
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(reqs[3].method, tc.refused);
    EXPECT_EQ(reqs[4].method, "TEARDOWN");
    EXPECT_EQ(reqs[4].cseq(), 5);
    EXPECT_EQ(reqs[4].header("Session"), "abc123");
    // The owner's stop afterwards sends nothing more.
    c.rtsp_teardown();
    c.rtsp_close();
    EXPECT_EQ(server.requests().size(), 5u);
}

INSTANTIATE_TEST_SUITE_P(Answers, RefusalTeardownTest,
    ::testing::Values(RefusalCase { "Record454", true, "RECORD", 454, RTSP_EVT_CLOSED },
        RefusalCase { "Record403", true, "RECORD", 403, RTSP_EVT_CLOSED },
        RefusalCase { "Play454", false, "PLAY", 454, RTSP_EVT_CLOSED },
        RefusalCase { "Play403", false, "PLAY", 403, RTSP_EVT_CLOSED }),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Local ports: the search goes on past ports other programs hold.

// A counter over a ring of kRingPairs pairs at g_ring_base.
constexpr int kRingPairs = 16;
uint16_t g_ring_base = 0;
int g_ring_next = 0;
uint16_t ring_port()
{
    const uint16_t p = static_cast<uint16_t>(g_ring_base + 2 * g_ring_next);
    g_ring_next = (g_ring_next + 1) % kRingPairs;
    return p;
}

// Binds a UDP socket on the loopback port; -1 when the port is taken.
int bind_udp(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST_F(RtspClientTest, SetupFindsAFreePortPastTwelveTakenOnes)
{
    constexpr int kTaken = 12;
    std::vector<int> held;
    // A ring whose first twelve RTP ports the test holds and whose other
    // pairs are free.
    for (int attempt = 0; attempt < 50 && g_ring_base == 0; ++attempt) {
        const uint16_t base = free_port_pair();
        if (base == 0 || base > 65535 - 2 * kRingPairs) {
            continue;
        }
        std::vector<int> got;
        bool ok = true;
        for (int i = 0; i < kRingPairs && ok; ++i) {
            for (int k = 0; k < 2 && ok; ++k) {
                const int fd = bind_udp(static_cast<uint16_t>(base + 2 * i + k));
                ok = fd >= 0;
                if (ok) {
                    got.push_back(fd);
                }
            }
        }
        for (size_t i = 0; i < got.size(); ++i) {
            // Keep the RTP sockets of the first pairs, free the rest.
            if (ok && i % 2 == 0 && i / 2 < kTaken) {
                held.push_back(got[i]);
            } else {
                close(got[i]);
            }
        }
        if (ok) {
            g_ring_base = base;
        }
    }
    ASSERT_NE(g_ring_base, 0);
    g_ring_next = 0;
    rtsp_set_port_allocator(ring_port);

    ServerOptions opts;
    ScriptServer server([&](const Request& r, int) { return publish_script(opts, r); });
    CRtspClient c;
    c.set_notify_cb(Events::cb, &events_);
    c.set_rtp_over_udp(true);
    describe_push_media(c, false);
    ASSERT_TRUE(c.rtsp_start(server.url().c_str(), nullptr, nullptr, true, false));
    ASSERT_TRUE(events_.wait_for(RTSP_EVT_MEDIA_READY)) << log_text();
    EXPECT_EQ(c.media[0].l_port, g_ring_base + 2 * kTaken);
    EXPECT_GT(c.media[0].rtp_fd, 0);
    // The first taken ports are logged one by one, the rest of the search
    // once.
    const std::string text = log_text();
    EXPECT_EQ(count_of(text, "Bind udp socket fail"), 8) << text;
    EXPECT_NE(text.find("local rtp port " + std::to_string(g_ring_base + 2 * kTaken) + " for entry 0, after 12 taken ones"),
        std::string::npos) << text;
    c.rtsp_close();
    for (const int fd : held) {
        close(fd);
    }
    g_ring_base = 0;
}

// ---------------------------------------------------------------------------
// RTCP BYE from the source ends a played session at once.

TEST_F(RtspClientTest, ByeOnTheOnlyMediumEndsThePlayedSession)
{
    ScriptServer server([&](const Request& r, int) {
        if (r.method == "TEARDOWN") {
            return Action { answer(r, 200, "Session: abc123\r\n"), true };
        }
        return play_script(r);
    });
    CRtspClient c;
    c.set_notify_cb(Events::cb, &events_);
    ASSERT_TRUE(c.rtsp_start(server.url().c_str(), nullptr, nullptr, false, false));
    ASSERT_TRUE(events_.wait_for(RTSP_EVT_MEDIA_READY));
    const size_t before = server.requests().size();
    // A sender report alone changes nothing.
    const std::string sr = { '\x80', '\xc8', 0, 6 };
    const std::string report = sr + std::string(24, '\0');
    const std::string bye = { '\x81', '\xcb', 0, 1, 1, 2, 3, 4 };
    server.send_raw(std::string { '$', 1, 0, static_cast<char>(report.size()) } + report);
    EXPECT_FALSE(events_.wait_for(RTSP_EVT_CLOSED, 300));
    server.send_raw(std::string { '$', 1, 0, static_cast<char>(report.size() + bye.size()) } + report + bye);
    // Well before the ten seconds of the no-data time-out.
    ASSERT_TRUE(events_.wait_for(RTSP_EVT_CLOSED, 3000)) << log_text();
    ASSERT_TRUE(server.wait_requests(before + 1, kWaitMs));
    EXPECT_EQ(server.requests()[before].method, "TEARDOWN");
    EXPECT_NE(log_text().find("said BYE on every medium, ending the session"), std::string::npos);
    c.rtsp_close();
}

// ---------------------------------------------------------------------------
// SRTP keys in the announcement.

TEST_F(RtspClientTest, SrtpPushAnnouncesOneKeyPerMediumAndRedactsTheLog)
{
    ServerOptions opts;
    ScriptServer server([&](const Request& r, int) { return publish_script(opts, r); });
    CRtspClient c;
    c.set_notify_cb(Events::cb, &events_);
    describe_push_media(c);
    ASSERT_TRUE(c.rtsp_start(server.url().c_str(), nullptr, nullptr, true, true));
    ASSERT_TRUE(events_.wait_for(RTSP_EVT_MEDIA_READY));

    const std::string body = server.requests()[1].body;
    std::vector<std::string> keys;
    const std::string tag = "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:";
    for (size_t p = body.find(tag); p != std::string::npos; p = body.find(tag, p + 1)) {
        keys.push_back(body.substr(p + tag.size(), body.find("\r\n", p) - p - tag.size()));
    }
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_NE(keys[0], keys[1]);
    // Each crypto line follows its medium's control line.
    std::string plain = expected_sdp(true);
    plain.insert(plain.find("a=control:realvideo\r\n") + 21, tag + keys[0] + "\r\n");
    plain += tag + keys[1] + "\r\n";
    EXPECT_EQ(body, plain);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(keys[i].size(), 40u);
        uint8_t raw[32];
        ASSERT_EQ(base64_decode(keys[i].c_str(), 40, raw, sizeof raw), 30);
        EXPECT_EQ(std::memcmp(raw, c.media[i].srtp_key, 30), 0);
        EXPECT_NE(c.media[i].srtp_session, nullptr);
    }
    const std::string log = log_text();
    for (const auto& k : keys) {
        EXPECT_EQ(log.find(k), std::string::npos);
    }
    EXPECT_EQ(count_of(log, "inline:<key redacted>"), 2);
    EXPECT_EQ(count_of(log, "SRTP master keys are announced over an unencrypted RTSP connection"), 1);
    c.rtsp_close();
    EXPECT_EQ(c.media[0].srtp_session, nullptr);
}

// ---------------------------------------------------------------------------
// Start-up errors.

TEST_F(RtspClientTest, UnusableUrlsAndRefusedConnections)
{
    CRtspClient c;
    c.set_notify_cb(Events::cb, &events_);
    EXPECT_FALSE(c.rtsp_start("ftp://user:pw@host/x", nullptr, nullptr, true, false));
    EXPECT_FALSE(c.rtsp_start("rtsp:///nohost", nullptr, nullptr, true, false));
    EXPECT_EQ(log_text().find("user:pw"), std::string::npos);
    // Credentials in the URL that do not fit are refused, never cut.
    for (const std::string& userinfo : { std::string(256, 'u') + ":pw", "user:" + std::string(256, 'p') }) {
        const std::string long_url = "rtsp://" + userinfo + "@127.0.0.1/x";
        EXPECT_FALSE(c.rtsp_start(long_url.c_str(), nullptr, nullptr, true, false));
    }
    EXPECT_NE(log_text().find("rtsp_start, unusable url rtsp://127.0.0.1/x\r\n"), std::string::npos);

    // A port nobody listens on.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x";
    close(probe);
    ASSERT_TRUE(c.rtsp_start(url.c_str(), nullptr, nullptr, true, false));
    ASSERT_TRUE(events_.wait_for(RTSP_EVT_CONNECT_FAILED));
    EXPECT_EQ(events_.snapshot(), (std::vector<int> { RTSP_EVT_STARTED, RTSP_EVT_CONNECT_FAILED }));
    c.rtsp_close();
}

// ---------------------------------------------------------------------------
// The demultiplexer alone.

struct FakeSink : RtspRxSink {
    std::vector<std::string> seen; // "A:<status>" for answers, "F:<channel>:<len>" for frames
    bool accept = true;
    bool on_rtsp_message(RTSP_MSG* msg) override
    {
        seen.push_back("A:" + std::to_string(msg->msg_sub_type));
        return accept;
    }
    void on_interleaved_frame(uint8_t* frame, int len) override
    {
        seen.push_back("F:" + std::to_string(frame[1]) + ":" + std::to_string(len));
    }
    bool is_resync_channel(uint8_t ch) const override { return ch == 0 || ch == 2; }
};

std::string frame(uint8_t ch, size_t payload)
{
    std::string f = { '$', static_cast<char>(ch), static_cast<char>(payload >> 8), static_cast<char>(payload & 0xff) };
    return f + std::string(payload, 'x');
}

class DemuxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sys_buf_init(64));
        ASSERT_TRUE(rtsp_msg_buf_init(8));
    }
    // Feeds `stream` in pieces of `chunk` bytes through read_ptr/commit.
    int feed(RtspRxDemux& d, const std::string& stream, size_t chunk)
    {
        size_t pos = 0;
        int r = 2;
        while (pos < stream.size() && r >= 0) {
            const size_t n = std::min({ chunk, stream.size() - pos, static_cast<size_t>(d.read_room()) });
            std::memcpy(d.read_ptr(), stream.data() + pos, n);
            r = d.commit(static_cast<int>(n));
            pos += n;
        }
        return r;
    }
};

TEST_F(DemuxTest, StreamsCutIntoAnswersAndFramesInOrder)
{
    const std::string ok = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n";
    // The body is 10 bytes; its last line end arrives after the announced 9.
    const std::string with_body = "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: 9\r\n\r\nv=0\r\ns=x\r\n";
    const std::string stream = ok + frame(1, 8) + with_body + frame(0, 60000) + frame(2, 3) + ok;
    const std::vector<std::string> expect = { "A:200", "F:1:12", "A:200", "F:0:60004", "F:2:7", "A:200" };
    for (size_t chunk : { size_t { 1 }, size_t { 3 }, size_t { 700 }, size_t { 4096 } }) {
        FakeSink sink;
        RtspRxDemux d(sink);
        EXPECT_EQ(feed(d, stream, chunk), 2) << chunk;
        EXPECT_EQ(sink.seen, expect) << "chunk " << chunk;
        EXPECT_EQ(d.held(), 0);
    }
}

// Messages longer than a pool buffer, up to 64 KiB, arrive whole, and their
// body lines are all read; frames around them are not disturbed.
TEST_F(DemuxTest, LongMessagesUpTo64KiBArriveWhole)
{
    struct LineSink : FakeSink {
        std::vector<std::string> last_lines;
        bool on_rtsp_message(RTSP_MSG* msg) override
        {
            last_lines.clear();
            for (HDRV* h = rtsp_get_next_header(msg, "X-Long", nullptr); h; h = rtsp_get_next_header(msg, "X-Long", h)) {
                last_lines.emplace_back(h->value_string);
            }
            last_lines.push_back(std::to_string(msg->sdp_len));
            return FakeSink::on_rtsp_message(msg);
        }
    };
    for (const size_t body_size : { size_t { 2100 }, size_t { 7000 }, size_t { 60000 } }) {
        const std::string body = "v=0\r\na=x:" + std::string(body_size - 11, 'b') + "\r\n";
        const std::string head_line = std::string(3000, 'h');
        const std::string message = "RTSP/1.0 200 OK\r\nCSeq: 2\r\nX-Long: " + head_line
            + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        const std::string stream = frame(0, 100) + message + frame(2, 5);
        for (size_t chunk : { size_t { 700 }, size_t { 4096 }, size_t { 65536 } }) {
            SCOPED_TRACE(std::to_string(body_size) + " in reads of " + std::to_string(chunk));
            LineSink sink;
            RtspRxDemux d(sink);
            EXPECT_EQ(feed(d, stream, chunk), 2);
            EXPECT_EQ(sink.seen, (std::vector<std::string> { "F:0:104", "A:200", "F:2:9" }));
            EXPECT_EQ(sink.last_lines, (std::vector<std::string> { head_line, std::to_string(body.size()) }));
        }
    }
}

TEST_F(DemuxTest, GarbageResynchronisesOnAFrameOrAnAnswer)
{
    FakeSink sink;
    RtspRxDemux d(sink);
    const std::string stream = "garbage!" + std::string("$\x07zz", 4) + frame(2, 4) + "junk"
        + "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n";
    EXPECT_EQ(d.feed(reinterpret_cast<const uint8_t*>(stream.data()), static_cast<int>(stream.size())), 2);
    EXPECT_EQ(sink.seen, (std::vector<std::string> { "F:2:8", "A:200" }));
}

TEST_F(DemuxTest, RefusalsEndTheConnection)
{
    struct Case {
        const char* name;
        std::string stream;
    };
    const Case cases[] = {
        { "head without end", "RTSP/1.0 200 OK\r\nX: " + std::string(70000, 'a') },
        { "body too long", "RTSP/1.0 200 OK\r\nContent-Length: 65500\r\n\r\n" },
        { "negative length", "RTSP/1.0 200 OK\r\nContent-Length: -5\r\n\r\n" },
        { "bad header", "RTSP/1.0 200 OK\r\nno colon here\r\n\r\n" },
    };
    for (const Case& tc : cases) {
        FakeSink sink;
        RtspRxDemux d(sink);
        EXPECT_EQ(feed(d, tc.stream, 512), -1) << tc.name;
        EXPECT_TRUE(sink.seen.empty()) << tc.name;
    }
    FakeSink refusing;
    refusing.accept = false;
    RtspRxDemux d(refusing);
    EXPECT_EQ(feed(d, "RTSP/1.0 454 Session Not Found\r\n\r\n", 100), -1);
}

} // namespace
