// The bound on the lines of one message, header and body lines together:
// a message of that many lines is read, one line more is refused with its
// own line, and a message of composed lines stops at the same bound. The
// pools are sized as the daemon sizes them (every message record may hold
// the bound at once), so no message can run short of line records.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/net_buf.h"
#include "http/http_msg.h"
#include "rtsp/rtsp_msg.h"
#include "support/log_capture.h"
#include "util/msg_lines.h"

namespace {

constexpr int kRecords = 3;
constexpr uint32_t kBound = msg_lines::kMaxMessageLines;

struct MsgFree {
    void operator()(RTSP_MSG* m) const { rtsp_free_msg(m); }
};
using Msg = std::unique_ptr<RTSP_MSG, MsgFree>;

struct HttpFree {
    void operator()(HTTP_MSG* m) const { http_free_msg(m); }
};
using HttpMsg = std::unique_ptr<HTTP_MSG, HttpFree>;

class LineBound : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sys_buf_init(2 * kRecords, static_cast<uint64_t>(2 * kRecords) * kBound));
        ASSERT_TRUE(rtsp_msg_buf_init(kRecords));
        ASSERT_TRUE(http_msg_buf_init(kRecords));
    }
    void TearDown() override
    {
        http_msg_buf_deinit();
        rtsp_msg_buf_deinit();
        sys_buf_deinit();
    }
};

// An answer with `headers` header lines (CSeq and Content-Length among
// them) and an SDP body of `body_lines` lines of the shortest kind.
std::string answer(int headers, int body_lines)
{
    std::string body;
    for (int i = 0; i < body_lines; ++i) {
        body += "a=z\r\n";
    }
    std::string text = "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Type: application/sdp\r\nContent-Length: "
        + std::to_string(body.size()) + "\r\n";
    for (int i = 3; i < headers; ++i) {
        text += "X: 1\r\n";
    }
    return text + "\r\n" + body;
}

struct Result {
    int head = -1;
    int body = -1;
};

// Parses `text` as the receive path does, in a message whose buffer holds it all.
Result parse_into(RTSP_MSG* m, const std::string& text)
{
    Result r;
    if (!rtsp_msg_reserve_text(m, static_cast<int>(text.size()) + 1)) {
        return r;
    }
    std::memcpy(m->msg_buf, text.data(), text.size());
    m->msg_buf[text.size()] = '\0';
    const int head_len = static_cast<int>(text.find("\r\n\r\n") + 4);
    const char saved = m->msg_buf[head_len];
    m->msg_buf[head_len] = '\0';
    r.head = rtsp_msg_parse_part1(m->msg_buf, head_len, m);
    m->msg_buf[head_len] = saved;
    if (r.head == head_len && m->ctt_len > 0) {
        r.body = rtsp_msg_parse_part2(m->msg_buf + head_len, m->ctt_len, m);
    }
    return r;
}

const std::string kRefusal = "[ERROR] rtsp_line_parse, more than 512 lines in one message, refusing\r\n";

TEST_F(LineBound, TheBoundCountsHeaderAndBodyLinesTogether)
{
    struct Case {
        const char* what;
        int headers;
        int body_lines;
        bool taken;
    };
    const Case cases[] = {
        { "many short body lines up to the bound", 10, static_cast<int>(kBound) - 10, true },
        { "one body line more", 10, static_cast<int>(kBound) - 9, false },
        { "64 KiB of three-byte lines", 4, 13000, false },
        { "header lines up to the bound", static_cast<int>(kBound), 0, true },
        { "one header line more", static_cast<int>(kBound) + 1, 0, false },
        { "a usual camera's 169-line description", 8, 169, true },
    };
    for (const Case& c : cases) {
        vxtest::LogCapture log;
        // Every record at once, each as full as the case makes it.
        std::vector<Msg> msgs;
        for (int i = 0; i < kRecords; ++i) {
            msgs.emplace_back(rtsp_get_msg_buf());
            ASSERT_NE(msgs.back(), nullptr) << c.what;
            const Result r = parse_into(msgs.back().get(), answer(c.headers, c.body_lines));
            const bool taken = r.head > 0 && (c.body_lines == 0 || r.body > 0);
            EXPECT_EQ(taken, c.taken) << c.what;
            EXPECT_LE(msgs.back()->hdr_ctx.node_count + msgs.back()->sdp_ctx.node_count, kBound) << c.what;
        }
        EXPECT_EQ(log.has(kRefusal), !c.taken) << c.what;
        EXPECT_FALSE(log.has("hdrv_buf_get_idle return NULL")) << c.what;
    }
}

TEST_F(LineBound, ComposedLinesStopAtTheBound)
{
    vxtest::LogCapture log;
    Msg m(rtsp_get_msg_buf());
    ASSERT_NE(m, nullptr);
    // Empty values take one byte each, so the text has room for all of them.
    for (uint32_t i = 0; i < kBound + 5; ++i) {
        rtsp_add_tx_msg_sdp_line(m.get(), "a", "%s", "");
    }
    EXPECT_EQ(m->sdp_ctx.node_count, kBound);
    EXPECT_TRUE(log.has("[ERROR] rtsp_add_tx_msg_sdp_line, more than 512 lines in one message, refusing\r\n"));
    EXPECT_FALSE(log.has("hdrv_buf_get_idle return NULL"));
}

TEST_F(LineBound, AnHttpHeadOfTooManyLinesIsRefused)
{
    for (const int lines : { static_cast<int>(kBound) - 1, static_cast<int>(kBound) }) {
        vxtest::LogCapture log;
        std::string text = "HTTP/1.1 200 OK\r\n";
        for (int i = 0; i < lines; ++i) {
            text += "X: 1\r\n";
        }
        text += "\r\n";
        HttpMsg m(http_get_msg_buf(static_cast<int>(text.size()) + 1));
        ASSERT_NE(m, nullptr);
        std::memcpy(m->msg_buf, text.data(), text.size() + 1);
        const int n = http_msg_parse_part1(m->msg_buf, static_cast<int>(text.size()), m.get());
        // The body's unit is one more line of the message.
        const bool taken = lines < static_cast<int>(kBound);
        EXPECT_EQ(n == static_cast<int>(text.size()), taken) << lines << ": " << n;
        EXPECT_EQ(log.has("[ERROR] http_line_parse, more than 512 lines in one message, refusing\r\n"), !taken)
            << lines;
    }
}

} // namespace
