// The HTTP message layer: first lines, header lines, Content-Length and
// Content-Type, the multipart boundary, keep-alive and the body.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/net_buf.h"
#include "http/http_msg.h"
#include "support/log_capture.h"

namespace {

// The pools are set up once for the whole suite, while the parsed message belongs to the single
// test: parse() stores it in msg_ and TearDown() releases it. Both initialisers use ASSERT_TRUE,
// because no test here can get a message without them.
class HttpMsgTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(sys_buf_init(16));
        ASSERT_TRUE(http_msg_buf_init(8));
    }

    // Parses `head` in a message of its own; the message is kept in msg_.
    int parse(const std::string& head)
    {
        // One byte more than the head is requested, for the terminator written below. The check is
        // an EXPECT because gtest's fatal assertions work only in functions returning void, and
        // this one returns the parser's result.
        msg_ = http_get_msg_buf(static_cast<int>(head.size()) + 1);
        EXPECT_NE(msg_, nullptr);
        std::memcpy(msg_->msg_buf, head.data(), head.size());
        msg_->msg_buf[head.size()] = '\0';
        // The length excludes the terminator, so a head parsed to its end returns exactly
        // head.size(). A refused head returns -1.
        return http_msg_parse_part1(msg_->msg_buf, static_cast<int>(head.size()), msg_);
    }

    // gtest runs this after a fatal assertion too, so a test that stops halfway still gives its
    // message back.
    void TearDown() override { http_free_msg(msg_); }

    HTTP_MSG* msg_ = nullptr;
};

// One row of the table below. For a response sub_type is the status code, for a request the
// method. In a row with ok false, msg_type -2 means the type is not checked, and the fields after
// it are not compared at all.
struct HeadCase {
    const char* name;
    std::string head;
    bool ok;
    int msg_type;
    int sub_type;
    int ctt_type;
    int ctt_len;
    const char* boundary;
    int keep_alive;
};

TEST_F(HttpMsgTest, HeadsParseAsTheirFieldsSay)
{
    // The length rows sit around the bound: 16777216 passes and 16777217 fails. 4294967306 is 2^32
    // + 10, so a parser that cut the number to 32 bits would see a plausible 10 instead of
    // refusing it; the 23-digit value does not fit 64 bits either.
    const HeadCase cases[] = {
        { "tunnel answer without length", "HTTP/1.0 200 OK\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n", true,
            HTTP_MSG_RESPONSE, 200, HTTP_CTT_RTSP_TUNNELLED, 0, "", 0 },
        { "boundary with leading dashes",
            "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=--myboundary\r\n\r\n", true,
            HTTP_MSG_RESPONSE, 200, HTTP_CTT_MULTIPART, 0, "myboundary", 0 },
        { "quoted boundary, type in capitals",
            "HTTP/1.1 200 OK\r\nContent-Type: Multipart/X-Mixed-Replace; boundary=\"frame\"\r\n\r\n", true,
            HTTP_MSG_RESPONSE, 200, HTTP_CTT_MULTIPART, 0, "frame", 0 },
        { "json with length and keep-alive",
            "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 12\r\n"
            "Connection: Keep-Alive\r\n\r\n",
            true, HTTP_MSG_RESPONSE, 401, HTTP_CTT_JSON, 12, "", 1 },
        { "first Connection header counts",
            "HTTP/1.1 200 OK\r\nConnection: close\r\nConnection: keep-alive\r\n\r\n", true, HTTP_MSG_RESPONSE, 200,
            HTTP_CTT_NONE, 0, "", 0 },
        { "xml family", "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n", true, HTTP_MSG_RESPONSE, 200,
            HTTP_CTT_XML, 0, "", 0 },
        { "request", "GET /live?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", true, HTTP_MSG_REQUEST, HTTP_METHOD_GET,
            HTTP_CTT_NONE, 0, "", 0 },
        { "largest length accepted", "HTTP/1.1 200 OK\r\nContent-Length: 16777216\r\n\r\n", true, HTTP_MSG_RESPONSE,
            200, HTTP_CTT_NONE, 16777216, "", 0 },
        { "unknown first token", "FOO /x HTTP/1.1\r\n\r\n", false, HTTP_MSG_UNKNOWN, 0, 0, 0, "", 0 },
        { "status not a number", "HTTP/1.1 abc OK\r\n\r\n", false, HTTP_MSG_UNKNOWN, 0, 0, 0, "", 0 },
        { "length beyond the bound", "HTTP/1.1 200 OK\r\nContent-Length: 16777217\r\n\r\n", false, -2, 0, 0, 0, "", 0 },
        { "length past 32 bits", "HTTP/1.1 200 OK\r\nContent-Length: 4294967306\r\n\r\n", false, -2, 0, 0, 0, "", 0 },
        { "length past 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", false, -2, 0, 0,
            0, "", 0 },
        { "negative length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", false, -2, 0, 0, 0, "", 0 },
        { "length with letters", "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n", false, -2, 0, 0, 0, "", 0 },
        { "two lengths that disagree", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", false, -2,
            0, 0, 0, "", 0 },
    };
    for (const HeadCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int n = parse(c.head);
        if (!c.ok) {
            EXPECT_EQ(n, -1);
            // The rows marked -2 have a good status line and fail at Content-Length, so they
            // demand the refusal but leave the message type open. The other refused rows fail in
            // the first line and must stay HTTP_MSG_UNKNOWN.
            if (c.msg_type != -2) {
                EXPECT_EQ(msg_->msg_type, c.msg_type);
            }
        } else {
            // The count includes the blank line that ends the head, so the body would start right
            // at this offset.
            EXPECT_EQ(n, static_cast<int>(c.head.size()));
            EXPECT_EQ(msg_->msg_type, c.msg_type);
            EXPECT_EQ(msg_->msg_sub_type, c.sub_type);
            EXPECT_EQ(msg_->ctt_type, c.ctt_type);
            EXPECT_EQ(msg_->ctt_len, c.ctt_len);
            // The boundary is stored bare: "--myboundary" yields "myboundary" and the quotes
            // around "frame" are gone. Without a boundary it is the empty string.
            EXPECT_STREQ(msg_->boundary, c.boundary);
            EXPECT_EQ(msg_->keep_alive, c.keep_alive);
        }
        // Released and cleared in each round: the next parse() overwrites msg_, and TearDown()
        // must not free the last message a second time.
        http_free_msg(msg_);
        msg_ = nullptr;
    }
}

TEST_F(HttpMsgTest, HeaderLineWithoutColonIsAFormatError)
{
    // The capture has to exist before parse() runs, since the message is logged during the call.
    vxtest::LogCapture log;
    EXPECT_EQ(parse("HTTP/1.1 200 OK\r\nBroken line\r\n\r\n"), -1);
    EXPECT_TRUE(log.has("http_line_parse, format error!!!"));
}

TEST_F(HttpMsgTest, HeadersAreFoundWithoutCaseInOrder)
{
    // The unrelated X header stands between the two matches, so the search for the next one has to
    // step over it. A failed parse ends the test here, before any lookup in the message.
    ASSERT_GT(parse("HTTP/1.1 401 x\r\nWWW-Authenticate: Basic realm=\"a\"\r\nX: y\r\n"
                    "www-authenticate: Digest realm=\"a\", nonce=\"n\"\r\n\r\n"),
        0);
    HDRV* first = http_get_header(msg_, "WWW-AUTHENTICATE");
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->value_string, "Basic realm=\"a\"");
    // The search resumes behind `first`, so passing the previous hit each time walks through
    // repeated headers in the order they arrived, until null marks the end.
    HDRV* second = http_get_next_header(msg_, "www-authenticate", first);
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second->value_string, "Digest realm=\"a\", nonce=\"n\"");
    EXPECT_EQ(http_get_next_header(msg_, "WWW-Authenticate", second), nullptr);
    EXPECT_EQ(http_get_header(msg_, "Missing"), nullptr);
}

TEST_F(HttpMsgTest, TextBodyMustBeAsLongAsItsContentLength)
{
    // The second body is built with an explicit size of 5, because a std::string made from the
    // bare literal would end at the NUL. Its text stops after "he", so 2 is expected although
    // Content-Length says 5.
    struct Case {
        const char* name;
        std::string body;
        int expect;
    } cases[] = {
        { "plain text", "hello", 5 },
        { "NUL inside", std::string("he\0lo", 5), 2 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n";
        // Head, body and terminator share one buffer, as part 2 is handed a pointer directly
        // behind the head.
        msg_ = http_get_msg_buf(static_cast<int>(head.size() + c.body.size()) + 1);
        ASSERT_NE(msg_, nullptr);
        std::memcpy(msg_->msg_buf, head.data(), head.size());
        // Part 1 sees the head alone and leaves type and length in msg_; part 2 is then called
        // with the same message, so the order of the two calls matters.
        ASSERT_EQ(http_msg_parse_part1(msg_->msg_buf, static_cast<int>(head.size()), msg_),
            static_cast<int>(head.size()));
        char* body = msg_->msg_buf + head.size();
        std::memcpy(body, c.body.data(), c.body.size());
        body[c.body.size()] = '\0';
        EXPECT_EQ(http_msg_parse_part2(body, static_cast<int>(c.body.size()), msg_), c.expect);
        // This compares addresses, not text: the body is a pointer into the message's own buffer
        // and is valid only as long as the message.
        EXPECT_EQ(http_get_body(msg_), body);
        http_free_msg(msg_);
        msg_ = nullptr;
    }
}

TEST(HttpMsgText, MessageStartsAndHeadLengths)
{
    EXPECT_TRUE(is_http_msg("HTTP/1.1 200 OK"));
    EXPECT_TRUE(is_http_msg("HTTP/1.0 200 OK"));
    EXPECT_TRUE(is_http_msg("UNSUBSCRIBE x"));
    // The start of a message is matched with case, unlike the header names above.
    EXPECT_FALSE(is_http_msg("http/1.1 200 OK"));
    EXPECT_FALSE(is_http_msg("RTSP/1.0 200 OK"));
    EXPECT_FALSE(is_http_msg("HTTP/1"));

    // The head length counts the blank line: 15 characters of status line plus 4 for the two line
    // ends give 19.
    EXPECT_EQ(http_get_head_len("HTTP/1.1 200 OK\r\n\r\nbody"), 19);
    // Two bare newlines end a head as well, here after 15 + 2 = 17 characters. The first blank
    // line decides, so the later one in the body is not considered.
    EXPECT_EQ(http_get_head_len("HTTP/1.0 200 OK\n\nbody\r\n\r\n"), 17);
    // Zero stands for a head that is not complete yet: one line end after the last header is not a
    // blank line.
    EXPECT_EQ(http_get_head_len("HTTP/1.1 200 OK\r\nA: b\r\n"), 0);
    // The text is read as a C string, so the blank line behind the NUL is out of reach.
    EXPECT_EQ(http_get_head_len("HTTP/1.1 200\0\r\n\r\n"), 0);
}
} // namespace
