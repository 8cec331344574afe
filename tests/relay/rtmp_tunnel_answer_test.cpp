// The answers of an RTMP-over-HTTP tunnel server taken apart, from a table:
// good ones (the client id, the RTMP bytes behind the polling interval byte,
// whether the server closes) and the ones the tunnel refuses, each fed
// whole and in pieces of several sizes as a connection may deliver them.

#include "base/net_buf.h"
#include "http/http_msg.h"
#include "relay/rtmp_tunnel_answer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

using State = RtmpTunnelAnswer::State;
using Kind = RtmpTunnelAnswer::Kind;

struct Fed {
    State state;
    std::string rtmp;  // the RTMP bytes handed out
    size_t unused = 0; // input bytes the answer did not take
};

// Feeds `input` the way the tunnel reads a connection: at most `piece`
// bytes a read, into the parser's room or, for RTMP bytes, into the
// reader's buffer after what came in with the head.
Fed feed(RtmpTunnelAnswer& answer, const std::string& input, size_t piece)
{
    Fed fed { answer.state(), {} };
    size_t at = 0;
    for (int guard = 0; guard < 1 << 22; ++guard) {
        const State s = answer.state();
        if (s == State::kDone || s == State::kFailed) {
            break;
        }
        if (s == State::kRtmp && !answer.held().empty()) {
            char out[100];
            const size_t n = answer.take_held({ reinterpret_cast<uint8_t*>(out), sizeof out });
            fed.rtmp.append(out, n);
            continue;
        }
        if (at == input.size()) {
            break;
        }
        const size_t n = std::min(piece, input.size() - at);
        if (s == State::kRtmp) {
            const size_t take = std::min(n, answer.rtmp_left());
            fed.rtmp.append(input, at, take);
            answer.rtmp_read(take);
            at += take;
            continue;
        }
        const std::span<uint8_t> room = answer.room();
        const size_t take = std::min(n, room.size());
        std::memcpy(room.data(), input.data() + at, take);
        at += take;
        answer.received(take);
    }
    fed.state = answer.state();
    fed.unused = input.size() - at;
    return fed;
}

std::string ok(const std::string& body, const std::string& extra = "")
{
    return "HTTP/1.1 200 OK\r\nContent-Type: application/x-fcs\r\n" + extra
        + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string cookies(int count)
{
    std::string lines;
    for (int i = 0; i < count; ++i) {
        lines += "Set-Cookie: c" + std::to_string(i) + "=x\r\n";
    }
    return lines;
}

// Many header lines in a head that fits.
std::string short_lines(int count)
{
    std::string lines;
    for (int i = 0; i < count; ++i) {
        lines += "a:b\r\n";
    }
    return lines;
}

struct Case {
    const char* name;
    Kind kind;
    std::string input;
    State state;
    const char* why = "";  // kFailed: a part of why()
    std::string result {}; // kDone: the client id (kOpen) or the RTMP bytes (kData)
    bool closes = false;
    bool whole_only = false; // only when it all comes in one read
};

class RtmpTunnelAnswerTest : public ::testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(sys_buf_init(16, 16 * 512) && http_msg_buf_init(8)); }
};

TEST_P(RtmpTunnelAnswerTest, TakesWhatIsGoodAndRefusesTheRestHoweverItIsCut)
{
    const Case& c = GetParam();
    for (const size_t piece : { size_t(1), size_t(7), size_t(512), c.input.size() }) {
        if (c.whole_only && piece != c.input.size()) {
            continue;
        }
        SCOPED_TRACE(piece);
        RtmpTunnelAnswer answer;
        answer.begin(c.kind);
        const Fed fed = feed(answer, c.input, piece);
        ASSERT_EQ(fed.state, c.state) << answer.why();
        if (c.state == State::kFailed) {
            EXPECT_NE(std::string(answer.why()).find(c.why), std::string::npos) << answer.why();
            continue;
        }
        EXPECT_EQ(fed.unused, 0u);
        EXPECT_EQ(answer.closes(), c.closes);
        if (c.kind == Kind::kOpen) {
            EXPECT_EQ(answer.client_id(), c.result);
        } else {
            EXPECT_EQ(fed.rtmp, c.result);
            EXPECT_EQ(answer.had_rtmp(), !c.result.empty());
        }
    }
}

std::string big_body()
{
    std::string body(200000, '\0');
    for (size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<char>(i * 7 + i / 251);
    }
    return body;
}

INSTANTIATE_TEST_SUITE_P(Answers, RtmpTunnelAnswerTest,
    ::testing::Values(
        Case { "OpenGivesTheId", Kind::kOpen, ok("vx42\n"), State::kDone, "", "vx42" },
        Case { "OpenIdWithCrLf", Kind::kOpen, ok("a.b_c-9Z\r\n"), State::kDone, "", "a.b_c-9Z" },
        Case { "OpenIdWithoutLineEnd", Kind::kOpen, ok("7"), State::kDone, "", "7" },
        Case { "OpenIdOf64", Kind::kOpen, ok(std::string(64, 'i') + "\n"), State::kDone, "", std::string(64, 'i') },
        Case { "OpenIdWithAHeaderInIt", Kind::kOpen, ok("12\r\nX-Evil: 1\n"), State::kFailed, "other characters" },
        Case { "OpenIdWithASpace", Kind::kOpen, ok("12 34\n"), State::kFailed, "other characters" },
        Case { "OpenIdWithAPath", Kind::kOpen, ok("../x\n"), State::kFailed, "other characters" },
        Case { "OpenIdOf65", Kind::kOpen, ok(std::string(65, 'i') + "\n"), State::kFailed, "longer than 64" },
        Case { "OpenIdOfAMegabyte", Kind::kOpen, ok(std::string(1 << 20, 'i')), State::kFailed, "longer than 64" },
        Case { "OpenEmpty", Kind::kOpen, ok(""), State::kFailed, "no client id" },
        Case { "OpenOnlyALineEnd", Kind::kOpen, ok("\r\n"), State::kFailed, "empty client id" },
        Case { "DataAfterTheInterval", Kind::kData, ok("\x01hello"), State::kDone, "", "hello" },
        Case { "DataEmpty", Kind::kData, ok("\x01"), State::kDone, "", "" },
        Case { "DataWithoutEvenTheInterval", Kind::kData, ok(""), State::kDone, "", "" },
        Case { "DataLarge", Kind::kData, ok("\x02" + big_body()), State::kDone, "", big_body() },
        Case { "CookiesAreIgnored", Kind::kData, ok("\x01rtmp", cookies(150)), State::kDone, "", "rtmp" },
        Case { "ConnectionClose", Kind::kData, ok("\x01x", "Connection: close\r\n"), State::kDone, "", "x", true },
        Case { "Http10", Kind::kData,
            "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n\x01y", State::kDone, "", "y", true },
        Case { "Http10KeepAlive", Kind::kData,
            "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\n\x01y", State::kDone, "", "y" },
        Case { "LineEndsOnly", Kind::kData, "HTTP/1.1 200 OK\nContent-Length: 2\n\n\x01z", State::kDone, "", "z" },
        Case { "EndlessHead", Kind::kData, "HTTP/1.1 200 OK\r\n" + cookies(1000), State::kFailed, "longer than 4096" },
        Case { "TooManyLines", Kind::kData, ok("\x01", short_lines(600)), State::kFailed, "malformed" },
        Case { "NotHttp", Kind::kData, std::string(5000, '\x07'), State::kFailed, "longer than 4096" },
        Case { "NulInTheHead", Kind::kData, std::string("HTTP/1.1 200 OK\r\nX: \0\r\n\r\n", 26), State::kFailed,
            "NUL" },
        Case { "ARequest", Kind::kData, "POST /idle/1/2 HTTP/1.1\r\nContent-Length: 1\r\n\r\n\x01", State::kFailed,
            "not an HTTP answer" },
        Case { "NotFound", Kind::kData, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", State::kFailed,
            "status 404" },
        Case { "ServiceUnavailableOnOpen", Kind::kOpen, "HTTP/1.1 503 No\r\nContent-Length: 3\r\n\r\nabc",
            State::kFailed, "status 503" },
        Case { "Continue", Kind::kData, "HTTP/1.1 100 Continue\r\n\r\n", State::kFailed, "status 100" },
        Case { "Chunked", Kind::kData,
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n\x01" "abcd\r\n0\r\n\r\n", State::kFailed,
            "Transfer-Encoding" },
        Case { "ChunkedWithALength", Kind::kData,
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\n\x01", State::kFailed,
            "Transfer-Encoding" },
        Case { "NoLength", Kind::kData, "HTTP/1.1 200 OK\r\nContent-Type: application/x-fcs\r\n\r\n\x01rtmp",
            State::kFailed, "without Content-Length" },
        Case { "LengthNotANumber", Kind::kData, "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n\x01", State::kFailed,
            "malformed" },
        Case { "LengthNegative", Kind::kData, "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", State::kFailed,
            "malformed" },
        Case { "LengthsDisagree", Kind::kData,
            "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n\x01", State::kFailed, "malformed" },
        Case { "LengthAbove16MiB", Kind::kData, "HTTP/1.1 200 OK\r\nContent-Length: 16777217\r\n\r\n\x01",
            State::kFailed, "malformed" },
        Case { "LengthHuge", Kind::kData, "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n\x01",
            State::kFailed, "malformed" },
        Case { "BytesBehindTheAnswer", Kind::kData, ok(std::string("\x01") + "ab") + "HTTP/1.1 200 OK\r\n",
            State::kFailed, "bytes behind the answer", "", false, true }),
    [](const auto& info) { return std::string(info.param.name); });

// An answer at the 16 MiB limit is taken, its RTMP bytes all handed out
// without the parser holding more than what came in with the head.
TEST(RtmpTunnelAnswerLimitTest, A16MiBBodyIsStreamedThrough)
{
    ASSERT_TRUE(sys_buf_init(16, 16 * 512) && http_msg_buf_init(8));
    const size_t length = RtmpTunnelAnswer::kBodyMax;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    RtmpTunnelAnswer answer;
    answer.begin(Kind::kData);
    std::string first = head + '\x01' + std::string(100, 'r');
    std::span<uint8_t> room = answer.room();
    ASSERT_LE(first.size(), room.size());
    std::memcpy(room.data(), first.data(), first.size());
    ASSERT_EQ(answer.received(first.size()), State::kRtmp);
    EXPECT_EQ(answer.held().size(), 100u);
    EXPECT_EQ(answer.rtmp_left(), length - 1);
    uint8_t out[64];
    EXPECT_EQ(answer.take_held(out), 64u);
    EXPECT_EQ(answer.take_held(out), 36u);
    size_t left = answer.rtmp_left();
    EXPECT_EQ(left, length - 101);
    while (left > 0) {
        const size_t n = std::min<size_t>(left, 1 << 20);
        answer.rtmp_read(n);
        left -= n;
    }
    EXPECT_EQ(answer.state(), State::kDone);
    EXPECT_TRUE(answer.had_rtmp());
}

} // namespace
