// The head parser HTTP and RTSP share, under rules of a made-up protocol:
// its tokens, its request words, its line rules and its length bound decide,
// and a refused Content-Length is handed back for the caller's log line.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

#include "base/net_buf.h"
#include "util/msg_head.h"

namespace {

constexpr std::string_view kTokens[] = { "TOY/1.0", "TOY/2.0" };

// "PING" is request 7; nothing else starts a request.
bool toy_method(std::string_view word, int* code)
{
    if (word != "PING") {
        return false;
    }
    *code = 7;
    return true;
}

MsgRules toy_rules()
{
    msg_lines::LineRules lines;
    lines.tag = "toy_line_parse";
    // The last value is the largest Content-Length allowed: the cases below accept 100 and refuse
    // 101.
    return MsgRules { kTokens, toy_method, lines, 100 };
}

// Keeps the text beside the parsed head, so it is still there when a test reads first_line_value.
// A head may have at most 511 bytes, as parse adds a terminator.
struct Record : MsgHead {
    char text[512];
};

class MsgHeadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(sys_buf_init(4)); }

    int parse(const std::string& head, const HDRV** bad)
    {
        // Wipes what the previous parse left, including its header context, so a test that parses
        // more than once must free that context first.
        rec_ = Record {};
        hdrv_ctx_ul_init(&rec_.hdr_ctx);
        std::memcpy(rec_.text, head.data(), head.size());
        rec_.text[head.size()] = '\0';
        return msg_head_parse(rec_.text, static_cast<int>(head.size()), toy_rules(), &rec_, bad);
    }

    // Runs even when an ASSERT ends the test early. After the table test it meets a context that
    // is already freed, so hdrv_ctx_free has to stand a second call.
    void TearDown() override { hdrv_ctx_free(&rec_.hdr_ctx); }

    Record rec_ {};
};

TEST_F(MsgHeadTest, TheRulesDecideWhatAHeadIs)
{
    const struct {
        const char* name;
        std::string head;
        int result; // bytes consumed, -1 refused
        int type;
        int sub_type;
        const char* first_word;
        const char* value;
        int ctt_len;
        bool bad_length;
    } cases[] = {
        { "status line", "TOY/1.0 204 Fine\r\nA: b\r\n\r\n", 26, MSG_HEAD_RESPONSE, 204, "TOY/1.0", "204 Fine", 0, false },
        { "token without case", "toy/2.0 500\r\n\r\n", 15, MSG_HEAD_RESPONSE, 500, "toy/2.0", "500", 0, false },
        { "request", "PING  /x TOY/1.0\r\nContent-Length: 100\r\n\r\n", 41, MSG_HEAD_REQUEST, 7, "PING", "/x TOY/1.0",
            100, false },
        { "no request word", "PONG / TOY/1.0\r\n\r\n", -1, MSG_HEAD_UNKNOWN, 0, "PONG", "/ TOY/1.0", 0, false },
        { "status without code", "TOY/1.0 OK\r\n\r\n", -1, MSG_HEAD_UNKNOWN, 0, "TOY/1.0", "OK", 0, false },
        { "first word too long", std::string(31, 'P') + " x\r\n\r\n", -1, MSG_HEAD_UNKNOWN, 0, "", nullptr, 0, false },
        { "length over the bound", "PING x\r\nContent-Length: 101\r\n\r\n", -1, MSG_HEAD_REQUEST, 7, "PING", "x", 0,
            true },
        { "lengths that disagree", "PING x\r\nContent-Length: 5\r\ncontent-length: 6\r\n\r\n", -1, MSG_HEAD_REQUEST, 7,
            "PING", "x", 0, true },
        { "lengths that agree", "PING x\r\nContent-Length: 5\r\ncontent-length:  5 \r\n\r\n", 50, MSG_HEAD_REQUEST, 7,
            "PING", "x", 5, false },
        { "header line without separator", "PING x\r\nNoColon\r\n\r\n", -1, MSG_HEAD_REQUEST, 7, "PING", "x", 0,
            false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HDRV* bad = nullptr;
        EXPECT_EQ(parse(c.head, &bad), c.result);
        EXPECT_EQ(rec_.msg_type, c.type);
        // For an unknown type the sub type is not compared; the 0 in those rows only fills the
        // column.
        if (c.type != MSG_HEAD_UNKNOWN) {
            EXPECT_EQ(rec_.msg_sub_type, c.sub_type);
        }
        EXPECT_STREQ(rec_.first_word, c.first_word);
        if (c.value) {
            ASSERT_NE(rec_.first_line_value, nullptr);
            EXPECT_STREQ(rec_.first_line_value, c.value);
        }
        EXPECT_EQ(rec_.ctt_len, c.ctt_len);
        EXPECT_EQ(bad != nullptr, c.bad_length);
        if (bad) {
            EXPECT_STRCASEEQ(bad->header, "Content-Length");
        }
        // The next parse overwrites the record, and TearDown would then free only the last one.
        hdrv_ctx_free(&rec_.hdr_ctx);
    }
}

TEST_F(MsgHeadTest, HeadersAreFoundWithoutCaseInOrder)
{
    const HDRV* bad = nullptr;
    ASSERT_GT(parse("TOY/1.0 200\r\nVia: a\r\nX: 1\r\nvia: b\r\n\r\n", &bad), 0);
    // A null position starts at the first header; passing the header just found continues behind
    // it, so X between the two is stepped over.
    const HDRV* first = msg_head_next_header(&rec_, "VIA", nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->value_string, "a");
    const HDRV* second = msg_head_next_header(&rec_, "via", first);
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second->value_string, "b");
    EXPECT_EQ(msg_head_next_header(&rec_, "Via", second), nullptr);
    EXPECT_EQ(msg_head_next_header(&rec_, nullptr, nullptr), nullptr);
}

TEST(MsgHeadContentLength, PlainDecimalWithinTheBound)
{
    const struct {
        std::string_view value;
        uint32_t max;
        bool ok;
        int n;
    } cases[] = {
        { "0", 10, true, 0 },
        { " \t42 \r\n", 100, true, 42 },
        { "100", 100, true, 100 },
        { "101", 100, false, 0 },
        { "2147483647", 2147483647u, true, 2147483647 },
        { "2147483648", 2147483647u, false, 0 },
        { "99999999999999999999", 2147483647u, false, 0 },
        { "+1", 10, false, 0 },
        { "-1", 10, false, 0 },
        { "1 2", 100, false, 0 },
        { "", 10, false, 0 },
        { "  ", 10, false, 0 },
        { "0x10", 100, false, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.value));
        // No accepted case yields -5, so finding it afterwards shows that a refusal leaves the
        // output untouched.
        int n = -5;
        EXPECT_EQ(msg_head_content_length(c.value, c.max, &n), c.ok);
        EXPECT_EQ(n, c.ok ? c.n : -5);
    }
}

} // namespace
