// Request builders, the announced SDP, serialisation, sockets, SDP parameter
// readers and SRTP keying, without a server.

#include "rtsp/rtsp_request.h"

#include "base/log.h"
#include "base/net_buf.h"
#include "rtsp/rtsp_client.h"
#include "rtsp/rtsp_msg.h"
#include "rtsp/rtsp_redact.h"
#include "rtsp/rtsp_srtp.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

// SetUp copies this into the session's request_url, and the expected request lines are built from
// the same constant, so changing it here keeps both sides in step.
constexpr const char* kUrl = "rtsp://10.1.2.3:8554/live";
// Holds the whole header line including its CRLF, so an expected request that ends with it needs
// just one more CRLF to close the header block.
constexpr const char* kUa = "User-Agent: wrenfield rtsp client\r\n";

// Gives each test a fresh session and a log in its own temporary directory. Tests fill in the
// session fields they need, call the builders on it and compare the serialised text, so a field
// left alone keeps its default.
class RequestTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // SetUp runs before each test and TearDown closes just the log, so both initialisers must
        // also succeed when called again in the same process.
        ASSERT_TRUE(sys_buf_init(32));
        ASSERT_TRUE(rtsp_msg_buf_init(8));
        log_set_rotation(100000, 1);
        ASSERT_EQ(log_init(dir_.file("req.log").c_str()), 0);
        // Some tests search the log for a message, so the level is opened up fully to keep the
        // message from being filtered out.
        log_set_level(LL_TRACE);
        std::strcpy(c_.request_url, kUrl);
        // The expected texts contain "CSeq: 7" even where one test builds several requests in a
        // row. The builders must therefore read this counter without advancing it.
        c_.cseq = 7;
    }
    // Runs before the fixture's members are destroyed, so the log is closed while its directory
    // still exists.
    void TearDown() override { log_close(); }
    // log_init is given req.log, but the logger puts a file number before the extension, so the
    // first file is req-1.log.
    std::string log_text() { return vxtest::read_file(dir_.file("req-1.log")); }

    // Builds, serialises and frees.
    std::string text(RTSP_MSG* msg, bool for_log = false)
    {
        // EXPECT_NE is used because ASSERT_NE expands to a plain return, which does not compile in
        // a function that returns a string.
        EXPECT_NE(msg, nullptr);
        std::string t = rcua_serialize_msg(msg, for_log);
        // The message is released here, so callers give up ownership and must not use it
        // afterwards. Tests that need two serialisations of one message call the functions
        // themselves.
        rtsp_free_msg(msg);
        return t;
    }

    // Fills media slot 0, which the announcement writes as m=video. The two attribute lines appear
    // unchanged in the announced body, so the expected texts depend on this exact wording.
    void add_video()
    {
        RCUA_MEDIA& v = c_.media[0];
        std::strcpy(v.ctl, "realvideo");
        v.pt_count = 1;
        v.pt[0] = 96;
        std::strcpy(v.lines[0], "a=rtpmap:96 H264/90000");
        std::strcpy(v.lines[1], "a=fmtp:96 packetization-mode=1;profile-level-id=42e01f");
    }

    vxtest::TempDir dir_;
    RcuaSession c_;
};

TEST_F(RequestTest, RequestLinesAndHeaderOrder)
{
    struct Case {
        const char* name;
        std::function<RTSP_MSG*(RcuaSession*)> build;
        const char* session; // session id set before building
        // The complete wire text, so a header that is missing, added or moved fails the case.
        std::string expect;
    };
    const std::string u = kUrl;
    // OPTIONS writes a Session header just when an id is set, while PLAY writes it even with an
    // empty id, leaving "Session: " with nothing after it. The start of the range also differs:
    // 0.000 for PLAY, 0.0 for RECORD.
    const Case cases[] = {
        { "options", rcua_build_options, "", "OPTIONS " + u + " RTSP/1.0\r\nCSeq: 7\r\n" + kUa + "\r\n" },
        { "options with session", rcua_build_options, "s1",
            "OPTIONS " + u + " RTSP/1.0\r\nCSeq: 7\r\nSession: s1\r\n" + kUa + "\r\n" },
        { "describe", rcua_build_describe, "",
            "DESCRIBE " + u + " RTSP/1.0\r\nCSeq: 7\r\nAccept: application/sdp\r\n" + kUa + "\r\n" },
        { "play", rcua_build_play, "s1",
            "PLAY " + u + " RTSP/1.0\r\nCSeq: 7\r\nSession: s1\r\nRange: npt=0.000-\r\n" + kUa + "\r\n" },
        { "play without session", rcua_build_play, "",
            "PLAY " + u + " RTSP/1.0\r\nCSeq: 7\r\nSession: \r\nRange: npt=0.000-\r\n" + kUa + "\r\n" },
        { "record", rcua_build_record, "s1",
            "RECORD " + u + " RTSP/1.0\r\nCSeq: 7\r\nSession: s1\r\nRange: npt=0.0-\r\n" + kUa + "\r\n" },
        { "get_parameter", rcua_build_get_parameter, "s1",
            "GET_PARAMETER " + u + " RTSP/1.0\r\nCSeq: 7\r\nSession: s1\r\n" + kUa + "\r\n" },
        { "teardown", rcua_build_teardown, "s1",
            "TEARDOWN " + u + " RTSP/1.0\r\nCSeq: 7\r\nSession: s1\r\n" + kUa + "\r\n" },
    };
    for (const Case& tc : cases) {
        // Each row sets the id, even to empty, so that "s1" from one row cannot reach the next
        // row's request.
        std::strcpy(c_.session, tc.session);
        EXPECT_EQ(text(tc.build(&c_)), tc.expect) << tc.name;
    }
}

TEST_F(RequestTest, SetupUriAndTransport)
{
    struct Case {
        const char* name;
        const char* base;
        const char* ctl;
        bool tcp;
        bool mc;
        const char* uri;
        const char* transport;
    };
    // A relative control is joined to the base with exactly one slash, whether or not the base
    // ends in one. A control that is itself an rtsp URL replaces the base completely.
    const Case cases[] = {
        { "relative, base without slash", "rtsp://h/live", "trackID=1", true, false, "rtsp://h/live/trackID=1",
            "RTP/AVP/TCP;unicast;interleaved=2-3" },
        { "relative, base with slash", "rtsp://h/live/", "trackID=1", true, false, "rtsp://h/live/trackID=1",
            "RTP/AVP/TCP;unicast;interleaved=2-3" },
        { "absolute control", "rtsp://h/live", "rtsp://other/x/track5", false, false, "rtsp://other/x/track5",
            "RTP/AVP;unicast;client_port=40000-40001" },
        { "multicast", "rtsp://h/live", "t", false, true, "rtsp://h/live/t", "RTP/AVP;multicast;port=5000-5001" },
    };
    // All three port fields are filled for each row, so the Transport text shows which one was
    // chosen: interleaved 2 gives 2-3 over TCP, l_port 40000 gives 40000-40001 for unicast UDP,
    // and r_port 5000 gives 5000-5001 for multicast.
    for (const Case& tc : cases) {
        std::strcpy(c_.request_url, tc.base);
        c_.flags.rtp_tcp = tc.tcp;
        c_.flags.mc_active = tc.mc;
        RCUA_MEDIA& m = c_.media[1];
        std::strcpy(m.ctl, tc.ctl);
        m.interleaved = 2;
        m.l_port = 40000;
        m.r_port = 5000;
        std::strcpy(c_.session, "");
        EXPECT_EQ(text(rcua_build_setup(&c_, 1)),
            std::string("SETUP ") + tc.uri + " RTSP/1.0\r\nCSeq: 7\r\nTransport: " + tc.transport + "\r\n" + kUa + "\r\n")
            << tc.name;
    }
    // A media index of 4 is refused with null, so there is no message to free.
    EXPECT_EQ(rcua_build_setup(&c_, 4), nullptr);

    // A control filling its whole field (no terminating zero) is used as far
    // as the field goes and no further.
    std::strcpy(c_.request_url, "rtsp://h/live");
    std::memset(c_.media[2].ctl, 'c', sizeof c_.media[2].ctl);
    std::strcpy(c_.media[2].lines[0], "a=rtpmap:107 vnd.onvif.metadata/90000");
    const std::string setup = text(rcua_build_setup(&c_, 2));
    // Compares the request line alone, cut at the first CRLF. Exactly 128 characters must follow
    // the slash; reading past the end of the field would make the URL longer and fail here.
    EXPECT_EQ(setup.substr(0, setup.find("\r\n")), "SETUP rtsp://h/live/" + std::string(128, 'c') + " RTSP/1.0");
}

TEST_F(RequestTest, AnnounceBodyAndContentLength)
{
    add_video();
    struct Case {
        const char* name;
        std::function<void(RCUA_SERVER_ADDR&)> addr;
        // Holds the o= and c= lines together, since both depend on the address. Without an address
        // the body has neither.
        std::string origin;
    };
    const Case cases[] = {
        { "ipv4",
            [](RCUA_SERVER_ADDR& a) {
                a.ipv4 = true;
                a.addr4.sin_family = AF_INET;
                inet_pton(AF_INET, "10.1.2.3", &a.addr4.sin_addr);
            },
            "o=- 0 0 IN IP4 10.1.2.3\r\nc=IN IP4 10.1.2.3\r\n" },
        { "ipv6",
            [](RCUA_SERVER_ADDR& a) {
                a.ipv6 = true;
                a.addr6.sin6_family = AF_INET6;
                inet_pton(AF_INET6, "::1", &a.addr6.sin6_addr);
            },
            "o=- 0 0 IN IP6 ::1\r\nc=IN IP6 ::1\r\n" },
        { "no address", [](RCUA_SERVER_ADDR&) {}, "" },
    };
    for (const Case& tc : cases) {
        // The address is reset for each row; otherwise the ipv4 flag set by the first row would
        // still be on in the rows after it.
        c_.server_addr = RCUA_SERVER_ADDR {};
        tc.addr(c_.server_addr);
        // The m= line shows port 0 because l_port was not set. The media's own lines follow in
        // slot order, and its control comes last.
        const std::string body = "v=0\r\n" + tc.origin
            + "s=session\r\nt=0 0\r\na=control:*\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
              "a=fmtp:96 packetization-mode=1;profile-level-id=42e01f\r\na=control:realvideo\r\n";
        // Content-Length counts the bytes after the blank line, including the final CRLF. That is
        // 159 without an address and 193 in the IPv6 row, whose o= and c= lines add 20 and 14.
        EXPECT_EQ(text(rcua_build_announce(&c_)),
            "ANNOUNCE " + std::string(kUrl) + " RTSP/1.0\r\nCSeq: 7\r\n" + kUa
                + "Content-type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body)
            << tc.name;
    }
}

TEST_F(RequestTest, AnnounceWithSeveralPayloadTypesAndMetadata)
{
    add_video();
    RCUA_MEDIA& meta = c_.media[2];
    std::strcpy(meta.ctl, "metadata");
    meta.pt_count = 3;
    meta.pt[0] = 107;
    meta.pt[1] = 108;
    // Payload type 0 is a valid number, so the list has to end by pt_count and not at the first
    // zero.
    meta.pt[2] = 0;
    meta.l_port = 40010;
    const std::string t = text(rcua_build_announce(&c_));
    // l_port appears as the port of the m= line. This slot has no attribute lines, so its control
    // follows directly.
    EXPECT_NE(t.find("m=application 40010 RTP/AVP 107 108 0\r\na=control:metadata\r\n"), std::string::npos);
}

TEST_F(RequestTest, SrtpAnnouncementAndItsLogCopy)
{
    add_video();
    std::strcpy(c_.media[1].ctl, "realaudio");
    c_.media[1].pt_count = 1;
    c_.media[1].pt[0] = 8;
    c_.flags.srtp = true;
    // Creates a key and an SRTP session for the video and audio slots. It has to run before the
    // announcement is built, because the crypto lines carry these keys.
    rcua_srtp_outbound_init(&c_);
    ASSERT_NE(c_.media[0].srtp_session, nullptr);
    ASSERT_NE(c_.media[1].srtp_session, nullptr);
    // Thirty bytes are the 16-byte master key plus the 14-byte salt of AES_CM_128. The two streams
    // must not share them.
    EXPECT_NE(std::memcmp(c_.media[0].srtp_key, c_.media[1].srtp_key, 30), 0);

    // Both serialisations come from this one message, so they hold the same keys and can be
    // compared.
    RTSP_MSG* msg = rcua_build_announce(&c_);
    const std::string wire = rcua_serialize_msg(msg, false);
    const std::string logged = rcua_serialize_msg(msg, true);
    rtsp_free_msg(msg);
    EXPECT_NE(wire.find("m=video 0 RTP/SAVP 96\r\n"), std::string::npos);
    const size_t crypto = wire.find("a=control:realvideo\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:");
    ASSERT_NE(crypto, std::string::npos);
    const size_t key_at = crypto + std::strlen("a=control:realvideo\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:");
    // Base64 turns each 3 bytes into 4 characters, so the 30 key bytes give 40 with no padding.
    EXPECT_EQ(wire.find("\r\n", key_at) - key_at, 40u); // the 40-character inline key
    EXPECT_EQ(logged.find(wire.substr(key_at, 40)), std::string::npos);
    EXPECT_NE(logged.find("inline:<key redacted>\r\n"), std::string::npos);
    // Apart from the keys the log copy is the wire text.
    EXPECT_EQ(rtsp_redact_keys(wire), logged);
    // Releases the sessions made by rcua_srtp_outbound_init; the fixture does not do this itself.
    rcua_srtp_free(&c_);
}

TEST_F(RequestTest, AuthorizationHeaderAndItsLogCopy)
{
    c_.flags.need_auth = true;
    c_.flags.auth_mode = RCUA_AUTH_BASIC;
    std::strcpy(c_.auth.auth_name, "user");
    std::strcpy(c_.auth.auth_pwd, "pass");
    RTSP_MSG* msg = rcua_build_describe(&c_);
    EXPECT_EQ(rcua_serialize_msg(msg, false),
        "DESCRIBE " + std::string(kUrl) + " RTSP/1.0\r\nCSeq: 7\r\nAuthorization: Basic dXNlcjpwYXNz\r\n"
            "Accept: application/sdp\r\n" + kUa + "\r\n");
    // The log copy keeps the header name and drops the value, so the log still shows that
    // credentials were sent.
    EXPECT_EQ(rcua_serialize_msg(msg, true),
        "DESCRIBE " + std::string(kUrl) + " RTSP/1.0\r\nCSeq: 7\r\nAuthorization: \r\nAccept: application/sdp\r\n"
            + kUa + "\r\n");
    rtsp_free_msg(msg);

    // Digest: the SETUP carries the Session before the Authorization.
    c_.flags.auth_mode = RCUA_AUTH_DIGEST;
    std::strcpy(c_.auth.auth_realm, "r");
    std::strcpy(c_.auth.auth_nonce, "n");
    std::strcpy(c_.auth.auth_uri, kUrl);
    std::strcpy(c_.session, "s9");
    std::strcpy(c_.media[0].ctl, "v");
    const std::string setup = text(rcua_build_setup(&c_, 0));
    const size_t session = setup.find("Session: s9\r\n");
    // The match stops at the opening quote of uri, so the values after it are not compared.
    const size_t auth = setup.find("Authorization: Digest username=\"user\", realm=\"r\", nonce=\"n\", uri=\"");
    ASSERT_NE(session, std::string::npos);
    ASSERT_NE(auth, std::string::npos);
    EXPECT_LT(session, auth);
    EXPECT_LT(auth, setup.find("Transport: "));
}

TEST_F(RequestTest, LogCopyOfARequestLineHasNoUserInformation)
{
    // An absolute control is used as the request URI as it stands, so user information inside it
    // reaches the request line.
    std::strcpy(c_.media[0].ctl, "rtsp://admin:pw@10.1.2.3/live/track1");
    RTSP_MSG* msg = rcua_build_setup(&c_, 0);
    // Calling rfind with position 0 can match just at the start, which makes this a prefix test;
    // the rest of the request is not compared.
    EXPECT_EQ(rcua_serialize_msg(msg, false).rfind("SETUP rtsp://admin:pw@10.1.2.3/live/track1 RTSP/1.0\r\n", 0), 0u);
    EXPECT_EQ(rcua_serialize_msg(msg, true).rfind("SETUP rtsp://10.1.2.3/live/track1 RTSP/1.0\r\n", 0), 0u);
    rtsp_free_msg(msg);
}

TEST_F(RequestTest, SendingWithoutAConnectionDoesNothing)
{
    CRtspClient client;
    RTSP_MSG* msg = rcua_build_options(&c_);
    EXPECT_FALSE(client.rcua_send_rtsp_msg(msg));
    // A failed send leaves the message with the caller, who still has to free it.
    rtsp_free_msg(msg);
    EXPECT_FALSE(client.rcua_send_rtsp_msg(nullptr));
}

TEST_F(RequestTest, OversizedAnnouncementStaysWithinTheRequestBuffer)
{
    add_video();
    // Lines that together exceed what one request may hold are refused by
    // the line builders; the request that is left stays within bounds.
    for (int i = 2; i < RCUA_LINE_COUNT; ++i) {
        // Starts at index 2 to keep the two lines from add_video, and gives each remaining line
        // the longest string its field can hold with a terminator.
        std::memset(c_.media[0].lines[i], 'x', RCUA_LINE_SIZE - 1);
        c_.media[0].lines[i][RCUA_LINE_SIZE - 1] = '\0';
    }
    RTSP_MSG* msg = rcua_build_announce(&c_);
    ASSERT_NE(msg, nullptr);
    const std::string wire = rcua_serialize_msg(msg, false);
    rtsp_free_msg(msg);
    EXPECT_LE(wire.size(), static_cast<size_t>(kRtspTxBufSize));
    const size_t head_end = wire.find("\r\n\r\n");
    const size_t len_at = wire.find("Content-Length: ");
    ASSERT_NE(len_at, std::string::npos);
    // The body starts 4 bytes after head_end, past the blank line, and the number starts 16
    // characters into the header, the length of "Content-Length: ". Equality shows that the
    // announced length covers just the lines that were kept.
    EXPECT_EQ(std::to_string(wire.size() - head_end - 4), wire.substr(len_at + 16, wire.find("\r\n", len_at) - len_at - 16));
}

// ---------------------------------------------------------------------------
// Sockets.

TEST_F(RequestTest, UdpSocketsBindAndRefuseATakenPort)
{
    // Port 0 lets the system pick a free port, so the test does not depend on what else runs on
    // the host.
    const int fd = rcua_init_udp_connection(0, AF_INET);
    ASSERT_GT(fd, 0);
    sockaddr_in a {};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // The first socket must still be open here, since it is what makes the port taken. getsockname
    // returns the port in network byte order, hence ntohs.
    EXPECT_EQ(rcua_init_udp_connection(ntohs(a.sin_port), AF_INET), -1);
    EXPECT_NE(log_text().find("Bind udp socket fail, port = " + std::to_string(ntohs(a.sin_port))), std::string::npos);
    close(fd);

    const int fd6 = rcua_init_udp_connection(0, AF_INET6);
    if (fd6 > 0) { // hosts without IPv6 refuse the socket
        close(fd6);
    }
    // Text that does not parse as an address gives -1.
    EXPECT_EQ(rcua_init_mc_connection(0, "not an address!"), -1);
}

// ---------------------------------------------------------------------------
// SDP parameter readers.

TEST_F(RequestTest, FmtpReaders)
{
    RCUA_MEDIA& v = c_.media[0];
    std::strcpy(v.lines[0], "a=rtpmap:100 H264/90000");
    // A decoy: 1000 begins with 100, so matching the payload type by prefix would pick this line
    // and return packetization-mode=0.
    std::strcpy(v.lines[1], "a=fmtp:1000 packetization-mode=0");
    std::strcpy(v.lines[2], "a=fmtp:100 packetization-mode=1;sprop-parameter-sets=Z0IAKeKQFAe2AtwEBAaQeJEV,aM48gA==;"
                            "profile-level-id=42002a");
    int pt = 0;
    char params[500];
    // The rtpmap line says H264 in capitals, so the encoding name is matched without regard to
    // case. The payload type found there then selects the fmtp line, and params receives the text
    // after the number.
    ASSERT_TRUE(get_video_fmtp(&c_, "h264/90000", &pt, params, sizeof params));
    EXPECT_EQ(pt, 100);
    EXPECT_EQ(std::string(params).rfind("packetization-mode=1;", 0), 0u);
    char sprop[128];
    ASSERT_TRUE(get_h264_sprop(&c_, sprop, sizeof sprop));
    EXPECT_STREQ(sprop, "Z0IAKeKQFAe2AtwEBAaQeJEV,aM48gA==");
    // The value has 33 characters and needs 34 bytes with its terminator. A buffer that is too
    // small gives false, not a shortened value.
    EXPECT_FALSE(get_h264_sprop(&c_, sprop, 10)); // does not fit
    EXPECT_FALSE(get_video_fmtp(&c_, "H265/90000", &pt, params, sizeof params));

    RCUA_MEDIA& a = c_.media[1];
    std::strcpy(a.lines[0], "a=rtpmap:97 MPEG4-GENERIC/44100/2");
    // The parameter names mix upper and lower case on purpose; they have to be found in either
    // form.
    std::strcpy(a.lines[1], "a=fmtp:97 streamtype=5;mode=AAC-hbr;config=1210;SizeLength=13;IndexLength=3;"
                            "indexdeltalength=3");
    int size_len = 0;
    int index_len = 0;
    int delta_len = 0;
    char config[32];
    ASSERT_TRUE(get_aac_fmtp_params(&c_, &size_len, &index_len, &delta_len, config, sizeof config));
    EXPECT_STREQ(config, "1210");
    EXPECT_EQ(size_len, 13);
    EXPECT_EQ(index_len, 3);
    EXPECT_EQ(delta_len, 3);

    // An rtpmap line without an encoding fails at once.
    std::strcpy(a.lines[0], "a=rtpmap:97");
    EXPECT_FALSE(get_audio_fmtp(&c_, "MPEG4-GENERIC", &pt, nullptr, 0));

    std::strcpy(v.lines[0], "a=rtpmap:98 H265/90000");
    // A nonzero sprop-depack-buf-nalus means that the packets carry decoding order numbers, which
    // the reader reports through donl.
    std::strcpy(v.lines[1], "a=fmtp:98 sprop-depack-buf-nalus=2;sprop-vps=QAE=;sprop-sps=QgE=;sprop-pps=RAE=");
    // Slot 0 still holds the H264 fmtp line from the first part, so it is emptied to leave just
    // the H265 lines.
    v.lines[2][0] = '\0';
    bool donl = false;
    char vps[16];
    char sps[16];
    char pps[16];
    ASSERT_TRUE(get_h265_sprop(&c_, &donl, vps, sizeof vps, sps, sizeof sps, pps, sizeof pps));
    EXPECT_TRUE(donl);
    EXPECT_STREQ(vps, "QAE=");
    EXPECT_STREQ(sps, "QgE=");
    EXPECT_STREQ(pps, "RAE=");
}

// ---------------------------------------------------------------------------
// Inbound SRTP keys.

TEST_F(RequestTest, CryptoLinesAndInboundSessions)
{
    struct Case {
        const char* line;
        // Parsing and opening a session are separate outcomes: a well-formed line with an
        // unsupported suite still yields its key, but no session.
        bool parsed;
        bool session;
        int key_len;
    };
    // The 40 characters after inline: decode to 30 bytes. In the second row the lifetime and MKI
    // after the first bar are not part of the key, so the length stays 30. A key method other than
    // inline, or no key at all, fails the parse.
    const Case cases[] = {
        { "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz", true, true, 30 },
        { "a=crypto:1 AES_CM_128_HMAC_SHA1_32 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^20|1:32", true, true,
            30 },
        { "a=crypto:2 F8_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz", true, false, 30 },
        { "a=crypto:1 AES_CM_256_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz", true, false, 30 },
        { "a=crypto:1 AES_CM_128_HMAC_SHA1_80 key:WVNf", false, false, 0 },
        { "a=crypto:1 AES_CM_128_HMAC_SHA1_80", false, false, 0 },
    };
    for (const Case& tc : cases) {
        // A new session for each row keeps keys from carrying over and leaves c_ without any
        // crypto line for the checks after the loop.
        RcuaSession c;
        std::strcpy(c.media[0].lines[0], "a=rtpmap:96 H264/90000");
        std::strcpy(c.media[0].lines[1], tc.line);
        EXPECT_EQ(rcua_parse_crypto(&c, 0), tc.parsed) << tc.line;
        // The session is opened from the key that parsing stored, so this step runs just for lines
        // that parsed.
        if (tc.parsed) {
            EXPECT_EQ(c.media[0].srtp_key_len, tc.key_len) << tc.line;
            EXPECT_EQ(rcua_srtp_inbound_init(&c, 0), tc.session) << tc.line;
            EXPECT_EQ(c.media[0].srtp_session != nullptr, tc.session) << tc.line;
        }
        // Also called for rows that never got a session, so it has to accept a null one.
        rcua_srtp_free(&c);
    }
    EXPECT_NE(log_text().find("unsupport crypto suite : F8_128_HMAC_SHA1_80"), std::string::npos);
    EXPECT_FALSE(rcua_parse_crypto(&c_, 4));
    EXPECT_FALSE(rcua_parse_crypto(&c_, 1)); // no crypto line, not keyed
}

TEST(RedactTest, KeysAfterInlineAreReplaced)
{
    // The key ends at the first bar, so the lifetime and MKI stay readable.
    EXPECT_EQ(rtsp_redact_keys("a=crypto:1 S inline:KEY|2^20|1:32\r\nx"), "a=crypto:1 S inline:<key redacted>|2^20|1:32\r\nx");
    // A space ends a key as well, and replacement goes on to later keys in the same text.
    EXPECT_EQ(rtsp_redact_keys("inline:A inline:B"), "inline:<key redacted> inline:<key redacted>");
    // With nothing after inline: there is no key to replace, and the text comes back unchanged.
    EXPECT_EQ(rtsp_redact_keys("no keys; inline:"), "no keys; inline:");
}

} // namespace
