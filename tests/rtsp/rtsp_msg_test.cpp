// RTSP messages: pool and lifetime, the two-step parser, the line builders,
// and the header and SDP getters.

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/log_capture.h"
#include "base/log.h"
#include "base/net_buf.h"
#include "rtsp/rtsp_msg.h"
#include "support/test_util.h"

namespace {

// Drives the RTSP message code through its public calls, with small pools so that running out of
// units is easy to provoke. The fixture creates the pools before a test and checks after it that
// they are full again. Parsing tests build a text, often with answer(), and hand it to parse(),
// which copies it into a pooled message and runs the head and body steps in order; the results are
// then read through the list walker or the getters. Composing tests go the other way: they add
// lines to a fresh message and check lists, text offset and logged errors. Messages must be
// released before the pools are counted.
constexpr int kPoolSize = 8;
// The fixture asks sys_buf_init() for 8 buffers and gets 64 header units with them. Tests that use
// up the units rely on this ratio, so it has to follow the pool code if that changes.
constexpr int kHdrvUnits = kPoolSize * 8;

using vxtest::LogCapture;

// Returns the record to its pool when the owning pointer goes out of scope, also when a failed
// ASSERT leaves the test early. The test body's locals are gone before TearDown() counts the
// units.
struct MsgFree {
    void operator()(RTSP_MSG* m) const { rtsp_free_msg(m); }
};
using Msg = std::unique_ptr<RTSP_MSG, MsgFree>;

// Uses EXPECT because an ASSERT cannot return from a function that yields a value. The result may
// therefore be null, and a caller that dereferences it has to check first.
Msg new_msg()
{
    Msg m(rtsp_get_msg_buf());
    EXPECT_NE(m, nullptr);
    return m;
}

// Free units of each pool (taken and given back at once).
struct PoolCounts {
    int msgs = 0;
    int net_bufs = 0;
    int hdrvs = 0;
    bool operator==(const PoolCounts&) const = default;
};

// Drains one pool at a time until it yields null, counts what came out and gives it back before
// going on. The buffers must be back before the messages are counted, since each message takes a
// text buffer and rtsp_get_msg_buf() fails without one. The limit of 1000 ends the loop if a pool
// should never run dry.
PoolCounts pool_counts()
{
    PoolCounts c;
    std::vector<char*> bufs;
    for (char* b; bufs.size() < 1000 && (b = net_buf_get_idle());) {
        bufs.push_back(b);
    }
    c.net_bufs = static_cast<int>(bufs.size());
    for (char* b : bufs) {
        net_buf_free(b);
    }
    std::vector<HDRV*> units;
    for (HDRV* u; units.size() < 1000 && (u = hdrv_buf_get_idle());) {
        units.push_back(u);
    }
    c.hdrvs = static_cast<int>(units.size());
    for (HDRV* u : units) {
        hdrv_buf_free(u);
    }
    std::vector<RTSP_MSG*> msgs;
    for (RTSP_MSG* m; msgs.size() < 1000 && (m = rtsp_get_msg_buf());) {
        msgs.push_back(m);
    }
    c.msgs = static_cast<int>(msgs.size());
    for (RTSP_MSG* m : msgs) {
        rtsp_free_msg(m);
    }
    return c;
}

// In field order: 8 messages, 8 text buffers and 64 header units.
constexpr PoolCounts kFullPools { kPoolSize, kPoolSize, kHdrvUnits };

class RtspMsg : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The general buffers come first because messages draw their text buffer from them;
        // TearDown() releases the two in reverse order.
        ASSERT_TRUE(sys_buf_init(kPoolSize));
        ASSERT_TRUE(rtsp_msg_buf_init(kPoolSize));
    }
    void TearDown() override
    {
        // Whatever a test parsed or composed, every unit is back.
        EXPECT_EQ(pool_counts(), kFullPools);
        rtsp_msg_buf_deinit();
        sys_buf_deinit();
    }
};

// What the receive path does with one answer: the head (up to the empty
// line) is copied into a message and parsed; a body announced by
// Content-Length is copied behind it and parsed when it fits.
struct Parsed {
    Msg msg;
    // Stays -1 when no message could be had, so a test cannot mistake that for a successful parse.
    int head_result = -1;
    // Stays -1 when the body step was not run as well as when it failed. A test that cares about
    // the difference checks head_result first.
    int body_result = -1;
    int head_len = 0;
};

// Stops at the first step that cannot go on and returns what it has so far. The head has to be
// shorter than NET_BUF_SIZE, because it is copied without a length check of its own.
Parsed parse(const std::string& text)
{
    Parsed p;
    p.msg = new_msg();
    if (!p.msg) {
        return p;
    }
    const size_t end = text.find("\r\n\r\n");
    // The head includes its empty line, hence the 4. For "RTSP/1.0 200 OK", "CSeq: 1" and the
    // empty line, the match is at 24 and the head is 28 bytes long. Without an empty line the
    // whole text counts as head, which is how the truncated cases reach the parser.
    p.head_len = static_cast<int>(end == std::string::npos ? text.size() : end + 4);
    char* buf = p.msg->msg_buf;
    std::memcpy(buf, text.data(), static_cast<size_t>(p.head_len));
    buf[p.head_len] = '\0';
    p.head_result = rtsp_msg_parse_part1(buf, p.head_len, p.msg.get());
    // A successful head step returns exactly the length it was given. Without a positive
    // Content-Length there is no body step to run.
    if (p.head_result != p.head_len || p.msg->ctt_len <= 0) {
        return p;
    }
    // One byte is kept back for the NUL written behind the body.
    const int room = static_cast<int>(NET_BUF_SIZE) - p.head_len - 1;
    // The second condition covers an announced length with too few bytes behind the head, as in
    // the header-only Content-Length cases. The subtraction cannot wrap, as head_len is at most
    // text.size().
    if (!rtsp_msg_body_fits(p.msg.get(), room)
        || static_cast<size_t>(p.msg->ctt_len) > text.size() - static_cast<size_t>(p.head_len)) {
        return p;
    }
    // The body starts right behind the head and overwrites the NUL that ended it, so head and body
    // lie in the one buffer without a gap.
    std::memcpy(buf + p.head_len, text.data() + p.head_len, static_cast<size_t>(p.msg->ctt_len));
    buf[p.head_len + p.msg->ctt_len] = '\0';
    p.body_result = rtsp_msg_parse_part2(buf + p.head_len, p.msg->ctt_len, p.msg.get());
    return p;
}

using Lines = std::vector<std::pair<std::string, std::string>>;

// Copies the list into name and value pairs, in list order, so that a test can compare it as a
// whole. The walk is closed with pps_lookup_end() also when the limit of 1000 stops it, which
// would happen with a list linked into a circle.
Lines units_of(PPSN_CTX* list)
{
    Lines out;
    for (void* p = pps_lookup_start(list); p && out.size() < 1000; p = pps_lookup_next(list, p)) {
        const auto* u = static_cast<const HDRV*>(p);
        // A null value gets a text of its own, which keeps it apart from an empty one and avoids
        // building a string from a null pointer.
        out.emplace_back(u->header, u->value_string ? u->value_string : "<null>");
    }
    pps_lookup_end(list);
    return out;
}

// Adds Content-Length from the real body size, so parse() goes on to the body step. The body "v=0"
// with its line end gives "Content-Length: 5"; an empty body gives no such header.
std::string answer(const std::string& headers, const std::string& body = "")
{
    std::string s = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n" + headers;
    if (!body.empty()) {
        s += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return s + "\r\n" + body;
}

// ---------------------------------------------------------------------------
// Pool and lifetime

TEST_F(RtspMsg, PoolHandsOutClearedRecordsAndTakesThemBack)
{
    // Had this call resized the pool to 3, the loop below would fail on its fourth message.
    EXPECT_TRUE(rtsp_msg_buf_init(3)); // the pool exists: kept as it is
    std::vector<Msg> msgs;
    for (int i = 0; i < kPoolSize; ++i) {
        msgs.push_back(new_msg());
        const RTSP_MSG* m = msgs.back().get();
        EXPECT_EQ(m->msg_type, 0);
        EXPECT_EQ(m->buf_offset, 0);
        EXPECT_EQ(m->ctt_len, 0);
        EXPECT_EQ(m->hdr_ctx.node_count, 0u);
        EXPECT_FALSE(rtsp_has_sdp(m));
    }
    EXPECT_EQ(rtsp_get_msg_buf(), nullptr);
    // Freeing null has to be harmless.
    rtsp_free_msg(nullptr);
    // Dropping one message frees one record, which is all the next request needs. The temporary
    // made there goes back at the end of its statement.
    msgs.pop_back();
    EXPECT_NE(new_msg(), nullptr);
}

// A message needs a record and a text buffer. One of the 8 buffers is held and 7 messages use the
// others, so the next request finds the last record but no buffer. If that record were not put
// back on failure, the request after net_buf_free() would find no record left.
TEST_F(RtspMsg, RecordGoesBackWhenNoTextBufferIsFree)
{
    char* held = net_buf_get_idle();
    ASSERT_NE(held, nullptr);
    std::vector<Msg> msgs;
    for (int i = 0; i < kPoolSize - 1; ++i) {
        msgs.push_back(new_msg());
    }
    EXPECT_EQ(rtsp_get_msg_buf(), nullptr); // a record is free, no buffer is
    net_buf_free(held);
    EXPECT_NE(new_msg(), nullptr); // the record was not lost
}

// The start of the text is enough, so "PLAY" alone passes and "PLA" does not. The comparison is
// case-sensitive, unlike the first-line parser, which takes "rtsp/1.0" and "describe". The "$"
// case is the mark that starts interleaved binary data on an RTSP connection.
TEST_F(RtspMsg, RecognisesMessageStarts)
{
    const struct {
        const char* bytes;
        bool rtsp;
    } cases[] = {
        { "OPTIONS * RTSP/1.0\r\n", true },
        { "RTSP/1.0 200 OK\r\n", true },
        { "SET_PARAMETER rtsp://h/ RTSP/1.0", true },
        { "GET_PARAMETER", true },
        { "TEARDOWN", true },
        { "PLAY", true },
        { "GET_PARAMETE", false },
        { "PLA", false },
        { "rtsp/1.0 200 OK", false },
        { "options * RTSP/1.0", false },
        { "$\x01\x00\x10", false },
        { "", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(rtsp_is_rtsp_msg(c.bytes), c.rtsp);
    }
    EXPECT_FALSE(rtsp_is_rtsp_msg(nullptr));
}

// ---------------------------------------------------------------------------
// Parsing

TEST_F(RtspMsg, FirstLine)
{
    // The first word may have up to 30 characters; one of 31 is refused, not shortened. Composing
    // differs: there a longer word is cut to 31.
    const std::string token30(30, 'X');
    const std::string token31(31, 'X');
    const struct {
        std::string text;
        bool ok;
        // 1 for an answer, 0 for a request, and -1 when the first line could not be used.
        int type;
        // The status code of an answer or the method constant of a request. An unknown method such
        // as "FOO" still parses, but a status that is not a number or exceeds an int, like
        // 9999999999, fails the message.
        int sub_type;
        std::string first_word;
        // Blanks before the value are skipped while those inside it stay, so "454   Session Not
        // Found" keeps its three spaces.
        std::string value;
    } cases[] = {
        { "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n", true, 1, 200, "RTSP/1.0", "200 OK" },
        { "rtsp/1.0 401 Unauthorized\r\nCSeq: 2\r\n\r\n", true, 1, 401, "rtsp/1.0", "401 Unauthorized" },
        { "RTSP/1.0   454   Session Not Found\r\n\r\n", true, 1, 454, "RTSP/1.0", "454   Session Not Found" },
        { "RTSP/1.0 abc\r\nCSeq: 1\r\n\r\n", false, -1, 0, "", "" },
        { "RTSP/1.0\r\nCSeq: 1\r\n\r\n", false, -1, 0, "", "" },
        { "RTSP/1.0 9999999999 Big\r\n\r\n", false, -1, 0, "", "" },
        { "FOO * RTSP/1.0\r\nCSeq: 1\r\n\r\n", true, 0, RTSP_METHOD_UNKNOWN, "FOO", "* RTSP/1.0" },
        { "describe rtsp://h/s RTSP/1.0\r\n\r\n", true, 0, RTSP_METHOD_DESCRIBE, "describe", "rtsp://h/s RTSP/1.0" },
        { "GET_PARAMETER rtsp://h/s RTSP/1.0\r\n\r\n", true, 0, RTSP_METHOD_GET_PARAMETER, "GET_PARAMETER",
            "rtsp://h/s RTSP/1.0" },
        { "TEARDOWN * RTSP/1.0\r\n\r\n", true, 0, RTSP_METHOD_TEARDOWN, "TEARDOWN", "* RTSP/1.0" },
        { token30 + " * RTSP/1.0\r\n\r\n", true, 0, RTSP_METHOD_UNKNOWN, token30, "* RTSP/1.0" },
        { token31 + " * RTSP/1.0\r\n\r\n", false, -1, 0, "", "" },
        { std::string(300, 'X') + " * RTSP/1.0\r\n\r\n", false, -1, 0, "", "" },
        // Bare LF line ends keep the whole first line.
        { "OPTIONS * RTSP/1.0\nCSeq: 1\n\n", true, 0, RTSP_METHOD_OPTIONS, "OPTIONS", "* RTSP/1.0" },
        { "\r\n\r\n", false, -1, 0, "", "" },
        { "RTSP/1.0 200 OK", false, -1, 0, "", "" },
        { "RTSP/1.0 200 OK\r\n", false, 1, 200, "RTSP/1.0", "200 OK" }, // no header section at all
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Parsed p = parse(c.text);
        ASSERT_NE(p.msg, nullptr);
        EXPECT_EQ(p.head_result, c.ok ? p.head_len : -1);
        EXPECT_EQ(p.msg->msg_type, c.type);
        // The other fields are compared whenever a first line was accepted, even if the message
        // failed later. The last case shows this: type 1 and status 200 are set although the
        // result is -1.
        if (c.type != -1) {
            EXPECT_EQ(p.msg->msg_sub_type, c.sub_type);
            EXPECT_STREQ(p.msg->first_word, c.first_word.c_str());
            ASSERT_NE(p.msg->first_line_value, nullptr);
            EXPECT_STREQ(p.msg->first_line_value, c.value.c_str());
        }
    }
}

TEST_F(RtspMsg, HeaderLines)
{
    // The longest header name that is accepted and the shortest one that is refused.
    const std::string name31(31, 'n');
    const std::string name32(32, 'n');
    // Blanks and tabs after the colon are dropped, and a missing value becomes an empty string,
    // not null. A line that starts with a blank continues the one before it: its CR and LF turn
    // into spaces, so with the blank itself "DESCRIBE," and "SETUP" end up three spaces apart.
    const struct {
        std::string head;
        bool ok;
        Lines headers;
    } cases[] = {
        { "RTSP/1.0 200 OK\r\nCSeq:  3\r\nSession:\t42\r\n\r\n", true, { { "CSeq", "3" }, { "Session", "42" } } },
        { "RTSP/1.0 200 OK\r\nPublic: OPTIONS, DESCRIBE,\r\n SETUP\r\nCSeq: 1\r\n\r\n", true,
            { { "Public", "OPTIONS, DESCRIBE,   SETUP" }, { "CSeq", "1" } } },
        { "RTSP/1.0 200 OK\r\nX-Empty:\r\nCSeq: 4\r\n\r\n", true, { { "X-Empty", "" }, { "CSeq", "4" } } },
        { "RTSP/1.0 200 OK\r\nRange: npt=0.000-\r\n\r\n", true, { { "Range", "npt=0.000-" } } },
        { "RTSP/1.0 200 OK\r\n" + name31 + ": v\r\n\r\n", true, { { name31, "v" } } },
        { "RTSP/1.0 200 OK\r\n" + name32 + ": v\r\n\r\n", false, {} },
        { "RTSP/1.0 200 OK\r\nCSeq: 1\r\nNoColonHere\r\n\r\n", false, {} },
        { "RTSP/1.0 200 OK\r\nCSeq = 1\r\n\r\n", false, {} },
        { "RTSP/1.0 200 OK\r\n: value\r\n\r\n", false, {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        Parsed p = parse(c.head);
        ASSERT_NE(p.msg, nullptr);
        if (!c.ok) {
            EXPECT_EQ(p.head_result, -1);
            continue;
        }
        EXPECT_EQ(p.head_result, p.head_len);
        EXPECT_EQ(p.msg->hdr_len, p.head_len - static_cast<int>(std::strlen("RTSP/1.0 200 OK\r\n")));
        EXPECT_EQ(units_of(&p.msg->hdr_ctx), c.headers);
    }
}

TEST_F(RtspMsg, HeaderLookupIsCaseInsensitiveAndVisitsEveryHeader)
{
    Parsed p = parse("RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\n"
                     "WWW-Authenticate: Basic realm=\"x\"\r\n"
                     "Server: test\r\n"
                     "www-authenticate: Digest realm=\"x\", nonce=\"n\"\r\n\r\n");
    ASSERT_EQ(p.head_result, p.head_len);
    // With several headers of the same name the first in message order is returned.
    const HDRV* first = rtsp_get_header(p.msg.get(), "WWW-AUTHENTICATE");
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->value_string, "Basic realm=\"x\"");

    std::vector<std::string> seen;
    // Passing null starts at the front of the list, and passing the last hit continues behind it.
    // A server may offer several authentication schemes in separate headers, so both must be
    // reachable, however their names are capitalised. The limit of 10 stops a lookup that fails to
    // advance.
    for (const HDRV* h = rtsp_get_next_header(p.msg.get(), "WWW-Authenticate", nullptr); h && seen.size() < 10;
         h = rtsp_get_next_header(p.msg.get(), "WWW-Authenticate", h)) {
        seen.emplace_back(h->value_string);
    }
    EXPECT_EQ(seen, (std::vector<std::string> { "Basic realm=\"x\"", "Digest realm=\"x\", nonce=\"n\"" }));
    EXPECT_EQ(rtsp_get_header(p.msg.get(), "Authorization"), nullptr);
    EXPECT_EQ(rtsp_get_header(nullptr, "CSeq"), nullptr);
}

// The length must consist of digits, with trailing blanks allowed, and may not exceed INT_MAX:
// 2147483647 passes and 2147483648 fails. Repeated headers have to agree, since 5 and 500 would
// leave it unclear where the next message starts. The type is matched as a whole word without
// regard to case, so a parameter behind ";" is fine but "sdpx" is not SDP.
TEST_F(RtspMsg, ContentLengthAndType)
{
    const struct {
        std::string headers;
        bool ok;
        int ctt_len;
        int ctt_type;
    } cases[] = {
        { "", true, 0, 0 },
        { "Content-Length: 10\r\n", true, 10, 0 },
        { "content-length: 0\r\n", true, 0, 0 },
        { "Content-Length: 12 \r\n", true, 12, 0 },
        { "Content-Length: 2147483647\r\n", true, INT_MAX, 0 },
        { "Content-Length: 5\r\nContent-Length: 5\r\n", true, 5, 0 },
        { "Content-Length: 2147483648\r\n", false, 0, 0 },
        { "Content-Length: 99999999999999999999999\r\n", false, 0, 0 },
        { "Content-Length: -1\r\n", false, 0, 0 },
        { "Content-Length: +5\r\n", false, 0, 0 },
        { "Content-Length: \r\n", false, 0, 0 },
        { "Content-Length: 12abc\r\n", false, 0, 0 },
        { "Content-Length: 1 2\r\n", false, 0, 0 },
        { "Content-Length: 0x10\r\n", false, 0, 0 },
        { "Content-Length: 5\r\nContent-Length: 500\r\n", false, 0, 0 },
        { "Content-Type: application/sdp\r\n", true, 0, RTSP_CTT_SDP },
        { "CONTENT-TYPE: Application/SDP; charset=utf-8\r\n", true, 0, RTSP_CTT_SDP },
        { "Content-Type: text/parameters\r\n", true, 0, 0 },
        { "Content-Type: application/sdpx\r\n", true, 0, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers);
        // Has to exist before parse() runs, because the error is logged during the head step.
        LogCapture log;
        Parsed p = parse("RTSP/1.0 200 OK\r\nCSeq: 1\r\n" + c.headers + "\r\n");
        ASSERT_NE(p.msg, nullptr);
        EXPECT_EQ(p.head_result, c.ok ? p.head_len : -1);
        // A refused length leaves 0 behind, also when an earlier header had already given a usable
        // 5.
        EXPECT_EQ(p.msg->ctt_len, c.ctt_len);
        EXPECT_GE(p.msg->ctt_len, 0);
        if (c.ok) {
            EXPECT_EQ(p.msg->ctt_type, c.ctt_type);
        } else {
            EXPECT_TRUE(log.has("[ERROR] rtsp_msg_parse_part1, invalid Content-Length("));
        }
    }
}

// A body of exactly the room left fits. The room is what remains without the closing NUL, and it
// may be negative when the head has used up the buffer, which counts as no room.
TEST_F(RtspMsg, BodyMustFitTheRoomLeft)
{
    Parsed p = parse("RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 100\r\n\r\n");
    ASSERT_EQ(p.head_result, p.head_len);
    EXPECT_TRUE(rtsp_msg_body_fits(p.msg.get(), 100));
    EXPECT_TRUE(rtsp_msg_body_fits(p.msg.get(), 2000));
    EXPECT_FALSE(rtsp_msg_body_fits(p.msg.get(), 99));
    EXPECT_FALSE(rtsp_msg_body_fits(p.msg.get(), -5));
    EXPECT_FALSE(rtsp_msg_body_fits(nullptr, 100));

    // A length the buffer can never hold is never treated as pending data.
    Parsed big = parse("RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 2147483647\r\n\r\n");
    ASSERT_EQ(big.head_result, big.head_len);
    // The same room formula as in parse(), here against the largest length the head step accepts.
    EXPECT_FALSE(rtsp_msg_body_fits(big.msg.get(), static_cast<int>(NET_BUF_SIZE) - big.head_len - 1));
}

// The body is first read as "name=value" lines. If a line does not fit, the whole body is read
// again as "name: value" lines. In "position: 10" and "volume: 5=x" the first line has no "=", so
// the second pass decides and the later "=" stays in the value. Empty lines are skipped, but lines
// behind them are still checked.
TEST_F(RtspMsg, BodyLines)
{
    const struct {
        std::string body;
        // -2 can be used as a marker because the real results here are -1 or a length.
        int result; // -2: the whole body
        Lines lines;
    } cases[] = {
        { "v=0\r\no=- 0 0 IN IP4 1.2.3.4\r\n", -2, { { "v", "0" }, { "o", "- 0 0 IN IP4 1.2.3.4" } } },
        { "v=0\r\n\r\ns=x\r\n", -2, { { "v", "0" }, { "s", "x" } } },
        { "v=0\ns=name with = sign\n", -2, { { "v", "0" }, { "s", "name with = sign" } } },
        { "a=fmtp:96 profile-level-id=42e01f;\r\n", -2, { { "a", "fmtp:96 profile-level-id=42e01f;" } } },
        // No "=" in some line: the body is read again with ":" as it arrived.
        { "position: 10\r\nvolume: 5=x\r\n", -2, { { "position", "10" }, { "volume", "5=x" } } },
        { "list: a,\r\n b\r\nnext: c\r\n", -2, { { "list", "a,   b" }, { "next", "c" } } },
        // Neither form fits every line: nothing of a failed pass is kept.
        { "v=0\r\nposition: 10\r\n", -1, {} },
        { "v=0\r\ns=cut", -1, {} },
        { "v=0\r\n\r\nnot a line\r\n", -1, {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // The SDP type is announced for every case, so the choice between "=" and ":" depends on
        // the lines and not on Content-Type.
        Parsed p = parse(answer("Content-Type: application/sdp\r\n", c.body));
        ASSERT_EQ(p.head_result, p.head_len);
        EXPECT_EQ(p.msg->ctt_type, RTSP_CTT_SDP);
        const int whole = static_cast<int>(c.body.size());
        EXPECT_EQ(p.body_result, c.result == -2 ? whole : -1);
        EXPECT_EQ(p.msg->sdp_len, c.result == -2 ? whole : 0);
        EXPECT_EQ(units_of(&p.msg->sdp_ctx), c.lines);
        // Whether a message has SDP follows from the list having entries; the announced type alone
        // does not make it so.
        EXPECT_EQ(rtsp_has_sdp(p.msg.get()), !c.lines.empty());
    }
}

TEST_F(RtspMsg, BodyBeyondTheMessageBufferIsRefused)
{
    Msg m = new_msg();
    // The body starts 10 bytes before the end of the buffer, so a claimed length of 20 would run
    // 10 bytes past it.
    char* body = m->msg_buf + NET_BUF_SIZE - 10;
    // Nine characters and the NUL of the literal fill the last 10 bytes exactly.
    std::memcpy(body, "v=0\r\nv=1\r", 10);
    EXPECT_EQ(rtsp_msg_parse_part2(body, 20, m.get()), -1);
    // An empty body is accepted and reports that zero bytes were read.
    EXPECT_EQ(rtsp_msg_parse_part2(body, 0, m.get()), 0);
    EXPECT_FALSE(rtsp_has_sdp(m.get()));
}

TEST_F(RtspMsg, FailedParsesGiveEveryUnitBack)
{
    LogCapture log;
    // More header lines than there are units in the pool.
    std::string many = "RTSP/1.0 200 OK\r\n";
    // 68 header lines for 64 units: the 65th finds the pool empty and fails the head step.
    for (int i = 0; i < kHdrvUnits + 4; ++i) {
        many += "X" + std::to_string(i) + ": 1\r\n";
    }
    many += "\r\n";
    ASSERT_LT(many.size(), NET_BUF_SIZE);
    {
        // The inner block frees the message before the pools are counted; otherwise its units
        // would be missing from the count.
        Parsed p = parse(many);
        EXPECT_EQ(p.head_result, -1);
        EXPECT_TRUE(log.has("[ERROR] rtsp_line_parse, hdrv_buf_get_idle return NULL!!!\r\n"));
        // A failed head step leaves the headers read so far on the list, and freeing the message
        // returns them. A failed body pass, by contrast, drops its lines at once.
        EXPECT_EQ(static_cast<int>(p.msg->hdr_ctx.node_count), kHdrvUnits);
    }
    EXPECT_EQ(pool_counts(), kFullPools);
    {
        Parsed p = parse("RTSP/1.0 200 OK\r\nCSeq: 1\r\nA: 1\r\nbroken\r\n\r\n");
        EXPECT_EQ(p.head_result, -1);
        // CSeq and A were stored before the line without a colon ended the parse.
        EXPECT_EQ(p.msg->hdr_ctx.node_count, 2u); // kept until the message is freed
    }
    EXPECT_EQ(pool_counts(), kFullPools);
}

// ---------------------------------------------------------------------------
// Header getters

TEST_F(RtspMsg, Session)
{
    // A timeout below 10 is raised to 10, while zero, negative and non-numeric values become 60. A
    // number too large for an int becomes INT_MAX. Without the parameter the caller's value is
    // kept, so a default can be set beforehand. An empty session id fails the call even if a
    // timeout follows it.
    const struct {
        std::string value;
        bool ok;
        std::string session;
        int timeout; // -1: left alone
    } cases[] = {
        { "12345678;timeout=5", true, "12345678", 10 },
        { "12345678;timeout=0", true, "12345678", 60 },
        { "12345678;timeout=-30", true, "12345678", 60 },
        { "ABCDEF;TimeOut=90", true, "ABCDEF", 90 },
        { "ABCDEF; timeout=9", true, "ABCDEF", 10 },
        { "ABCDEF;timeout=10", true, "ABCDEF", 10 },
        { "ABCDEF;timeout=99999999999999", true, "ABCDEF", INT_MAX },
        { "ABCDEF;timeout=abc", true, "ABCDEF", 60 },
        { "ABCDEF", true, "ABCDEF", -1 },
        { std::string(70, 's') + ";timeout=20", true, std::string(63, 's'), 20 },
        { ";timeout=20", false, "", -1 },
        { "", false, "", -1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        Parsed p = parse(answer("Session: " + c.value + "\r\n"));
        ASSERT_EQ(p.head_result, p.head_len);
        char session[64];
        // The fill shows that a failed call still leaves an empty string in the buffer.
        std::memset(session, 'Z', sizeof(session));
        int timeout = -1;
        // The size passed is the number of characters without the NUL, so the array needs one byte
        // more. The id of 70 characters is therefore cut to 63.
        EXPECT_EQ(rtsp_get_session(p.msg.get(), session, 63, &timeout), c.ok);
        EXPECT_EQ(std::string(session), c.session);
        EXPECT_EQ(timeout, c.timeout);
        EXPECT_EQ(rtsp_get_session(p.msg.get(), session, 63, nullptr), c.ok);
    }
    Parsed none = parse(answer(""));
    char session[64];
    EXPECT_FALSE(rtsp_get_session(none.msg.get(), session, 63, nullptr));
}

TEST_F(RtspMsg, Transport)
{
    // Of a range such as "6970-6971" the first number is taken. A UDP transport needs at least one
    // usable port, while a multicast one is reported even without destination or port. Numbers
    // must fit 16 bits and be checked before they are narrowed: 4294974266 is 2^32 + 6970 and
    // would wrap to a plausible 6970.
    const struct {
        std::string value;
        bool tcp;
        uint16_t channel;
        bool udp;
        uint16_t client_port;
        uint16_t server_port;
        bool mc;
        std::string dest;
        uint16_t mc_port;
    } cases[] = {
        { "RTP/AVP/TCP;unicast;interleaved=2-3", true, 2, false, 0, 0, false, "", 0 },
        { "RTP/AVP;unicast;server_port=6970-6971", false, 0, true, 0, 6970, false, "", 0 },
        { "RTP/AVP;unicast;client_port=5000-5001", false, 0, true, 5000, 0, false, "", 0 },
        { "RTP/AVP;unicast;client_port=5000-5001;server_port=6970-6971;ssrc=1234ABCD", false, 0, true, 5000, 6970,
            false, "", 0 },
        { "RTP/AVP;multicast;destination=239.1.1.1;port=5000-5001", false, 0, false, 0, 0, true, "239.1.1.1", 5000 },
        { "RTP/AVP;multicast;destination=239.1.1.1", false, 0, false, 0, 0, true, "239.1.1.1", 0 },
        { "RTP/AVP;multicast;port=5002", false, 0, false, 0, 0, true, "", 5002 },
        { "RTP/AVP;multicast;destination=" + std::string(40, 'd'), false, 0, false, 0, 0, true, std::string(31, 'd'),
            0 },
        { "RTP/AVP/TCP;interleaved=70000-70001", false, 0, false, 0, 0, false, "", 0 },
        { "RTP/AVP/TCP;interleaved=x", false, 0, false, 0, 0, false, "", 0 },
        { "RTP/AVP;server_port=65536", false, 0, false, 0, 0, false, "", 0 },
        { "RTP/AVP;server_port=4294974266", false, 0, false, 0, 0, false, "", 0 },
        // A number longer than a parameter value can hold is not read from
        // its first digits alone.
        { "RTP/AVP;client_port=5000;server_port=" + std::string(58, '0') + "123456", false, 0, true, 5000, 0, false,
            "", 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // The second Transport header is a decoy. The first one decides even when its numbers are
        // unusable, so channel 9 must not turn up in any case.
        Parsed p = parse(answer("Transport: " + c.value + "\r\nTransport: RTP/AVP/TCP;interleaved=9-10\r\n"));
        ASSERT_EQ(p.head_result, p.head_len);
        // The outputs start at 0, which is also the expected value wherever a parameter is absent
        // or refused.
        uint16_t channel = 0;
        EXPECT_EQ(rtsp_get_tcp_transport_info(p.msg.get(), &channel), c.tcp);
        EXPECT_EQ(channel, c.channel);
        uint16_t client_port = 0;
        uint16_t server_port = 0;
        EXPECT_EQ(rtsp_get_udp_transport_info(p.msg.get(), &client_port, &server_port), c.udp);
        EXPECT_EQ(client_port, c.client_port);
        EXPECT_EQ(server_port, c.server_port);
        char dest[32];
        std::memset(dest, 'Z', sizeof(dest)); // cleared when there is no destination
        uint16_t mc_port = 0;
        EXPECT_EQ(rtsp_get_mc_transport_info(p.msg.get(), dest, &mc_port), c.mc);
        EXPECT_EQ(std::string(dest), c.dest);
        EXPECT_EQ(mc_port, c.mc_port);
    }
    Parsed none = parse(answer(""));
    uint16_t port = 0;
    EXPECT_FALSE(rtsp_get_tcp_transport_info(none.msg.get(), &port));
    EXPECT_FALSE(rtsp_get_udp_transport_info(none.msg.get(), &port, &port));
    // Without a Transport header a null destination is acceptable.
    EXPECT_FALSE(rtsp_get_mc_transport_info(none.msg.get(), nullptr, &port));
}

TEST_F(RtspMsg, ContentBaseAndHeaderValues)
{
    // 9 + 250 + 15 = 274 characters, more than the 256 that rtsp_msg_has_value() can examine.
    const std::string long_public = "OPTIONS, " + std::string(250, 'X') + ", GET_PARAMETER";
    Parsed p = parse(answer("Content-Base: rtsp://10.0.0.1:554/live/\r\n"
                            "Public: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, GET_PARAMETER\r\n"
                            "X-Long: "
        + long_public + "\r\n"));
    ASSERT_EQ(p.head_result, p.head_len);

    char url[256];
    EXPECT_TRUE(rtsp_get_content_base(p.msg.get(), url, 255));
    EXPECT_STREQ(url, "rtsp://10.0.0.1:554/live/");
    char cut[11];
    // As with the session id, the size leaves out the NUL: 10 characters go into an array of 11,
    // and the longer URL is cut without failing the call.
    EXPECT_TRUE(rtsp_get_content_base(p.msg.get(), cut, 10));
    EXPECT_STREQ(cut, "rtsp://10.");

    // Both the header name and the value searched for are compared without regard to case.
    EXPECT_TRUE(rtsp_msg_has_value(p.msg.get(), "public", "get_parameter"));
    EXPECT_TRUE(rtsp_msg_has_value(p.msg.get(), "Public", "TearDown"));
    EXPECT_FALSE(rtsp_msg_has_value(p.msg.get(), "Public", "RECORD"));
    EXPECT_FALSE(rtsp_msg_has_value(p.msg.get(), "Allow", "PLAY"));

    LogCapture log;
    // GET_PARAMETER does stand in this header, but a value that is too long is refused as a whole,
    // with a logged error, and not searched in part.
    EXPECT_FALSE(rtsp_msg_has_value(p.msg.get(), "X-Long", "GET_PARAMETER"));
    EXPECT_TRUE(log.has("[ERROR] rtsp_get_headline_string, X-Long, value_string(" + long_public + ") len("
        + std::to_string(long_public.size()) + ") > size(256)\r\n"));

    Parsed none = parse(answer(""));
    EXPECT_FALSE(rtsp_get_content_base(none.msg.get(), url, 255));
}

// ---------------------------------------------------------------------------
// SDP getters

const std::string kDescribeSdp = "v=0\r\n"
                                 "o=- 1 1 IN IP4 127.0.0.1\r\n"
                                 "s=Live\r\n"
                                 "c=IN IP4 0.0.0.0\r\n"
                                 "t=0 0\r\n"
                                 "a=control:*\r\n"
                                 "m=video 0 RTP/AVP 96\r\n"
                                 "a=rtpmap:96 H264/90000\r\n"
                                 "a=fmtp:96 packetization-mode=1;profile-level-id=42e01f;"
                                 "sprop-parameter-sets=Z0LgH5ZUCg/I,aM4NiA==\r\n"
                                 "a=control:trackID=0\r\n"
                                 "M=AUDIO 0 RTP/AVP 97\r\n"
                                 "a=rtpmap:97 MPEG4-GENERIC/44100/2\r\n"
                                 "a=fmtp:97 streamtype=5;mode=AAC-hbr;config=1210;sizelength=13\r\n"
                                 "a=control: rtsp://127.0.0.1/live/trackID=1\r\n";

TEST_F(RtspMsg, DescribeAnswerSdp)
{
    Parsed p = parse(answer("Content-Type: application/sdp\r\n", kDescribeSdp));
    ASSERT_EQ(p.body_result, static_cast<int>(kDescribeSdp.size()));
    EXPECT_TRUE(rtsp_has_sdp(p.msg.get()));
    EXPECT_FALSE(rtsp_is_broadcast(p.msg.get()));

    int count = 0;
    uint8_t pt[8] = {};
    // Starts at 1 so that the 0 expected from the media line shows the port was really stored.
    uint16_t port = 1;
    EXPECT_TRUE(rtsp_get_remote_cap(p.msg.get(), "video", &count, pt, &port));
    EXPECT_EQ(count, 1);
    EXPECT_EQ(pt[0], 96);
    EXPECT_EQ(port, 0);
    // The section is written "M=AUDIO" in the SDP, so neither the line name nor the media name may
    // be compared by case.
    EXPECT_TRUE(rtsp_get_remote_cap(p.msg.get(), "Audio", &count, pt, &port));
    EXPECT_EQ(count, 1);
    EXPECT_EQ(pt[0], 97);
    EXPECT_FALSE(rtsp_get_remote_cap(p.msg.get(), "application", &count, pt, &port));

    char lines[RTSP_MEDIA_LINES][RTSP_MEDIA_LINE_SIZE];
    // The lines are put together again with their "a=" and belong to the requested section alone;
    // they stop before the next media line, and the slot behind the last one is empty.
    EXPECT_TRUE(rtsp_get_remote_media_lines(p.msg.get(), "video", lines));
    EXPECT_STREQ(lines[0], "a=rtpmap:96 H264/90000");
    EXPECT_STREQ(lines[1],
        "a=fmtp:96 packetization-mode=1;profile-level-id=42e01f;sprop-parameter-sets=Z0LgH5ZUCg/I,aM4NiA==");
    EXPECT_STREQ(lines[2], "a=control:trackID=0");
    EXPECT_STREQ(lines[3], "");
    EXPECT_TRUE(rtsp_get_remote_media_lines(p.msg.get(), "audio", lines));
    EXPECT_STREQ(lines[0], "a=rtpmap:97 MPEG4-GENERIC/44100/2");
    EXPECT_FALSE(rtsp_get_remote_media_lines(p.msg.get(), "application", lines));
    // A media type that is not in the SDP also clears what the audio call had left in the array.
    EXPECT_STREQ(lines[0], "");

    char ctl[128];
    // The session-level "a=control:*" stands before the first media line and must not be taken for
    // the control of a track.
    EXPECT_TRUE(rtsp_get_remote_media_ctl(p.msg.get(), ctl, sizeof(ctl), "video"));
    EXPECT_STREQ(ctl, "trackID=0");
    EXPECT_TRUE(rtsp_get_remote_media_ctl(p.msg.get(), ctl, sizeof(ctl), "audio"));
    // The blank behind "control:" is removed.
    EXPECT_STREQ(ctl, "rtsp://127.0.0.1/live/trackID=1");
    EXPECT_FALSE(rtsp_get_remote_media_ctl(p.msg.get(), ctl, sizeof(ctl), "application"));
}

// Formats that are not numbers or do not fit a byte, like 300, are skipped and the rest is kept.
// The list holds eight: a ninth fails the call, though the first eight stay stored. A port that is
// not a plain 16-bit number, such as "5004/2" or 99999, is stored as 0. The protocol is compared
// by case and has to match completely, so "RTP/AVP/TCP" is refused.
TEST_F(RtspMsg, MediaLineCapabilities)
{
    const struct {
        std::string m_line; // value of "m=" of a video section
        bool ok;
        std::vector<int> pts;
        int port; // -1: not stored
        bool unsupported;
    } cases[] = {
        { "video 0 RTP/AVP 96", true, { 96 }, 0, false },
        { "video 5004 RTP/SAVPF 96 97", true, { 96, 97 }, 5004, false },
        { "video 0 RTP/AVPF 96 abc 97", true, { 96, 97 }, 0, false },
        { "video 0 RTP/AVP 96 300 97", true, { 96, 97 }, 0, false },
        { "video 5004/2 RTP/AVP 26", true, { 26 }, 0, false },
        { "video 99999 RTP/AVP 96", true, { 96 }, 0, false },
        { "video 0 RTP/AVP 0 1 2 3 4 5 6 7", true, { 0, 1, 2, 3, 4, 5, 6, 7 }, 0, false },
        { "video 0 RTP/AVP 0 1 2 3 4 5 6 7 8", false, { 0, 1, 2, 3, 4, 5, 6, 7 }, -1, false },
        { "video 0 RTP/AVP", false, {}, -1, false },
        { "video 0 RTP/AVP/TCP 96", false, {}, -1, true },
        { "video 0 UDP 0", false, {}, -1, true },
        { "video 0 rtp/avp 96", false, {}, -1, true },
        { "video", false, {}, -1, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_line);
        LogCapture log;
        Parsed p = parse(answer("", "v=0\r\nm=" + c.m_line + "\r\na=control:v\r\n"));
        ASSERT_EQ(p.body_result, p.msg->ctt_len);
        // Starts at -1 so that a media line without formats is seen to store a count of 0.
        int count = -1;
        uint8_t pt[8] = {};
        uint16_t port = 12345;
        EXPECT_EQ(rtsp_get_remote_cap(p.msg.get(), "video", &count, pt, &port), c.ok);
        // For a refused protocol the count is left open; the result, the port and the log are what
        // matter there.
        if (!c.unsupported) {
            ASSERT_EQ(count, static_cast<int>(c.pts.size()));
            for (size_t i = 0; i < c.pts.size(); ++i) {
                EXPECT_EQ(pt[i], c.pts[i]);
            }
        }
        // A failed call leaves the caller's port as it was, here 12345.
        EXPECT_EQ(port, c.port < 0 ? 12345 : c.port);
        EXPECT_EQ(log.has("[ERROR] rtsp_get_remote_cap, unsupport type "), c.unsupported);
    }
    // An audio section refused the same way.
    LogCapture log;
    Parsed p = parse(answer("", "m=audio 0 UDP 0\r\n"));
    int count = 0;
    uint8_t pt[8];
    // The port is optional and may be null.
    EXPECT_FALSE(rtsp_get_remote_cap(p.msg.get(), "audio", &count, pt, nullptr));
    EXPECT_TRUE(log.has("[ERROR] rtsp_get_remote_cap, unsupport type UDP\r\n"));
}

TEST_F(RtspMsg, MediaLinesAndControlStayInTheirFields)
{
    const std::string long_ctl(200, 'c');
    const std::string long_attr(600, 'L');
    std::string sdp = "m=video 0 RTP/AVP 96\r\na=control:" + long_ctl + "\r\na=x-long:" + long_attr + "\r\n";
    for (int i = 0; i < 10; ++i) {
        sdp += "a=line" + std::to_string(i) + "\r\n";
    }
    sdp += "m=audio 0 RTP/AVP 0\r\n"       // no lines before the next section
           "m=application 0 RTP/AVP 107\r\n"; // no lines up to the end
    Parsed p = parse(answer("", sdp));
    ASSERT_EQ(p.body_result, static_cast<int>(sdp.size()));

    // The guard lies directly behind the field, so a write past the 128 bytes would change its "#"
    // characters.
    struct {
        char ctl[128];
        char guard[16];
    } field;
    std::memset(&field, '#', sizeof(field));
    EXPECT_TRUE(rtsp_get_remote_media_ctl(p.msg.get(), field.ctl, sizeof(field.ctl), "video"));
    // 127 characters and the NUL fill the field; the rest of the 200 is dropped and the call still
    // succeeds.
    EXPECT_EQ(std::string(field.ctl), long_ctl.substr(0, 127));
    EXPECT_EQ(std::string(field.guard, sizeof(field.guard)), std::string(16, '#'));

    char lines[RTSP_MEDIA_LINES][RTSP_MEDIA_LINE_SIZE];
    EXPECT_TRUE(rtsp_get_remote_media_lines(p.msg.get(), "video", lines));
    EXPECT_EQ(std::string(lines[0]), "a=control:" + long_ctl);
    // A plain attribute that is too long is cut at 499 characters.
    EXPECT_EQ(std::string(lines[1]), ("a=x-long:" + long_attr).substr(0, 499));
    // The control and x-long lines take slots 0 and 1, so line0 is in slot 2 and line5 in slot 7.
    EXPECT_STREQ(lines[7], "a=line5");
    // The audio section is followed directly by another media line, so there is nothing to return
    // for it.
    EXPECT_FALSE(rtsp_get_remote_media_lines(p.msg.get(), "audio", lines));

    // A parameter list longer than the field keeps only whole parameters.
    const std::string sets = "sprop-vps=QAEMAf//; sprop-sps=QgEBAWAAAAMAkAAAAwAAAwBdoAKAgC0W; sprop-pps=RAHBc9CJ";
    // Format parameters are cut between parameters, as half of an encoded parameter set would be
    // useless to a decoder. In the second line the first parameter ends at 320 characters; with
    // the next one it would reach 632, past the 499 that fit, so that one is left out completely.
    const std::string fmtp_sdp = "m=video 0 RTP/AVP 96\r\na=fmtp:96 " + sets + "; sprop-sei=" + std::string(600, 'T')
        + "\r\na=fmtp:97 sprop-sei=" + std::string(300, 'T') + "; sprop-sps=" + std::string(300, 'S') + "\r\n";
    Parsed f = parse(answer("", fmtp_sdp));
    ASSERT_EQ(f.body_result, static_cast<int>(fmtp_sdp.size()));
    ASSERT_TRUE(rtsp_get_remote_media_lines(f.msg.get(), "video", lines));
    EXPECT_EQ(std::string(lines[0]), "a=fmtp:96 " + sets);
    EXPECT_EQ(std::string(lines[1]), "a=fmtp:97 sprop-sei=" + std::string(300, 'T'));
    EXPECT_TRUE(rtsp_get_remote_media_lines(p.msg.get(), "application", lines));
}

// The attribute counts at session level, before the first media line, and need not be the first
// attribute there. The same text in an "i=" line or inside a media section does not make the
// session a broadcast.
TEST_F(RtspMsg, Broadcast)
{
    const struct {
        std::string sdp;
        bool broadcast;
    } cases[] = {
        { "v=0\r\na=type:broadcast\r\nm=video 0 RTP/AVP 96\r\n", true },
        { "v=0\r\na=recvonly\r\na=type:broadcast\r\n", true },
        { "v=0\r\nm=video 0 RTP/AVP 96\r\na=type:broadcast\r\n", false },
        { "v=0\r\ni=type:broadcast\r\n", false },
        { "v=0\r\na=type:multicast\r\n", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sdp);
        Parsed p = parse(answer("", c.sdp));
        ASSERT_EQ(p.body_result, static_cast<int>(c.sdp.size()));
        EXPECT_EQ(rtsp_is_broadcast(p.msg.get()), c.broadcast);
    }
}

// ---------------------------------------------------------------------------
// Composing

TEST_F(RtspMsg, ComposesLinesInOrder)
{
    Msg m = new_msg();
    rtsp_add_tx_msg_fline(m.get(), "ANNOUNCE", "%s RTSP/1.0", "rtsp://127.0.0.1/live");
    rtsp_add_tx_msg_line(m.get(), "CSeq", "%u", 2u);
    rtsp_add_tx_msg_line(m.get(), "Content-Type", "application/sdp");
    rtsp_add_tx_msg_sdp_line(m.get(), "v", "0");
    rtsp_add_tx_msg_sdp_line(m.get(), "m", "video %d RTP/AVP %d", 0, 96);
    // With an empty name the value carries the complete line, so callers can add attribute lines
    // that are already formatted.
    rtsp_add_tx_msg_sdp_line(m.get(), "", "a=control:trackID=%d", 0);
    EXPECT_STREQ(m->first_word, "ANNOUNCE");
    EXPECT_STREQ(m->first_line_value, "rtsp://127.0.0.1/live RTSP/1.0");
    EXPECT_EQ(units_of(&m->hdr_ctx), (Lines { { "CSeq", "2" }, { "Content-Type", "application/sdp" } }));
    EXPECT_EQ(units_of(&m->sdp_ctx), (Lines { { "v", "0" }, { "m", "video 0 RTP/AVP 96" }, { "", "a=control:trackID=0" } }));
    // Each value is stored in the text buffer with its NUL, in the order of the calls, 90 bytes in
    // total. The request line has 30 characters and so takes 31. Names are kept in their own
    // fields and use none of this space.
    EXPECT_EQ(m->buf_offset, 31 + 2 + 16 + 2 + 19 + 20);

    // Names are cut to the field; a missing message or buffer is ignored.
    rtsp_add_tx_msg_line(m.get(), std::string(40, 'N').c_str(), "v");
    EXPECT_EQ(units_of(&m->hdr_ctx).back().first, std::string(31, 'N'));
    rtsp_add_tx_msg_fline(m.get(), std::string(40, 'M').c_str(), "x");
    EXPECT_EQ(std::string(m->first_word), std::string(31, 'M'));
    rtsp_add_tx_msg_line(nullptr, "CSeq", "1");
    // This record has no text buffer and does not come from the pool, so it must not be given to
    // rtsp_free_msg().
    RTSP_MSG bare {};
    rtsp_add_tx_msg_fline(&bare, "OPTIONS", "*");
    rtsp_add_tx_msg_line(&bare, "CSeq", "1");
    rtsp_add_tx_msg_sdp_line(&bare, "v", "0");
    EXPECT_EQ(bare.first_word[0], '\0');
    EXPECT_EQ(bare.buf_offset, 0);
}

TEST_F(RtspMsg, LinesThatDoNotFitAreRefusedWhole)
{
    LogCapture log;
    Msg m = new_msg();
    // The fill makes a write behind the composed text visible in the comparison further down.
    std::memset(m->msg_buf, '#', NET_BUF_SIZE);
    const std::string value(99, 'v'); // 100 bytes with its NUL
    int accepted = 0;
    for (int i = 0; i < 20; ++i) {
        const int before = m->buf_offset;
        const uint32_t units = m->hdr_ctx.node_count;
        rtsp_add_tx_msg_line(m.get(), "X-Pad", "%s", value.c_str());
        // An unchanged offset is the sign of a refused line, since the add functions return
        // nothing. The unit count must not have moved either, or the list would hold an entry
        // without text.
        if (m->buf_offset == before) {
            EXPECT_EQ(m->hdr_ctx.node_count, units);
            break;
        }
        ++accepted;
    }
    // The limit of 1600 bytes takes 16 values of 100 bytes, and the 17th is refused. The 20 rounds
    // leave some margin so that the loop reaches that point.
    EXPECT_EQ(accepted, RTSP_MSG_TEXT_MAX / 100);
    EXPECT_EQ(m->buf_offset, RTSP_MSG_TEXT_MAX);
    EXPECT_TRUE(log.has("[ERROR] rtsp_add_tx_msg_line, vsnprintf return 99 !!!\r\n"));

    // Every kind of line is refused once the text is full; nothing is
    // written past the composed text.
    rtsp_add_tx_msg_sdp_line(m.get(), "a", "%s", "x");
    // Even a single character needs a second byte for its NUL, so it does not fit any more.
    rtsp_add_tx_msg_fline(m.get(), "OPTIONS", "*");
    EXPECT_TRUE(log.has("[ERROR] rtsp_add_tx_msg_sdp_line, vsnprintf return 1 !!!\r\n"));
    EXPECT_TRUE(log.has("[ERROR] rtsp_add_tx_msg_fline, vsnprintf return 1 !!!\r\n"));
    EXPECT_EQ(m->buf_offset, RTSP_MSG_TEXT_MAX);
    EXPECT_EQ(m->sdp_ctx.node_count, 0u);
    EXPECT_EQ(m->first_line_value, nullptr);
    // The bytes between the text limit and the end of the buffer must be as they were filled.
    EXPECT_EQ(std::string(m->msg_buf + RTSP_MSG_TEXT_MAX, NET_BUF_SIZE - RTSP_MSG_TEXT_MAX),
        std::string(NET_BUF_SIZE - RTSP_MSG_TEXT_MAX, '#'));
    // Every accepted value is whole.
    for (const auto& [name, v] : units_of(&m->hdr_ctx)) {
        EXPECT_EQ(v, value);
    }
}

TEST_F(RtspMsg, OversizedLineLeavesRoomForLaterOnes)
{
    LogCapture log;
    Msg m = new_msg();
    // A refused line must not use up any text space. The offset stays 0, and the next line can
    // still take the full 1600 bytes.
    rtsp_add_tx_msg_fline(m.get(), "SETUP", "%s", std::string(2000, 'u').c_str());
    EXPECT_TRUE(log.has("[ERROR] rtsp_add_tx_msg_fline, vsnprintf return 2000 !!!\r\n"));
    EXPECT_EQ(m->buf_offset, 0);
    EXPECT_EQ(m->first_line_value, nullptr);
    rtsp_add_tx_msg_line(m.get(), "Body", "%s", std::string(1599, 'b').c_str()); // exactly 1600 with NUL
    EXPECT_EQ(m->buf_offset, RTSP_MSG_TEXT_MAX);
    EXPECT_EQ(m->hdr_ctx.node_count, 1u);
}

TEST_F(RtspMsg, ComposingWithoutUnitsLeft)
{
    LogCapture log;
    Msg m = new_msg();
    for (int i = 0; i < kHdrvUnits + 1; ++i) {
        // The remainder keeps each value to one digit, which with its NUL is 2 bytes.
        rtsp_add_tx_msg_line(m.get(), "X", "%d", i % 10);
    }
    // SDP lines draw from the same units as header lines, so this one fails too.
    rtsp_add_tx_msg_sdp_line(m.get(), "a", "x");
    EXPECT_EQ(static_cast<int>(m->hdr_ctx.node_count), kHdrvUnits);
    // 64 accepted lines of 2 bytes make 128. The refused ones do not move the offset, although
    // there was still room for their text.
    EXPECT_EQ(m->buf_offset, 2 * kHdrvUnits);
    EXPECT_TRUE(log.has("[ERROR] rtsp_add_tx_msg_line, hdrv_buf_get_idle return NULL!!!\r\n"));
    EXPECT_TRUE(log.has("[ERROR] rtsp_add_tx_msg_sdp_line, hdrv_buf_get_idle return NULL!!!\r\n"));
}

} // namespace
