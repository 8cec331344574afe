// Cutting received RTSP text: what RTSP adds to the head that it shares
// with HTTP (util/msg_head: its methods, its protocol token, whether the body
// is SDP), and the body lines.

#include "rtsp/rtsp_msg.h"
#include "util/msg_lines.h"

#include "base/log.h"
#include "base/log_limit.h"
#include "base/net_buf.h"
#include "util/text_words.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

using msg_lines::ascii_iequals;

struct MethodName {
    std::string_view name;
    int code;
};

constexpr MethodName kMethods[] = {
    { "DESCRIBE", RTSP_METHOD_DESCRIBE },
    { "ANNOUNCE", RTSP_METHOD_ANNOUNCE },
    { "OPTIONS", RTSP_METHOD_OPTIONS },
    { "PAUSE", RTSP_METHOD_PAUSE },
    { "PLAY", RTSP_METHOD_PLAY },
    { "RECORD", RTSP_METHOD_RECORD },
    { "REDIRECT", RTSP_METHOD_REDIRECT },
    { "SETUP", RTSP_METHOD_SETUP },
    { "SET_PARAMETER", RTSP_METHOD_SET_PARAMETER },
    { "GET_PARAMETER", RTSP_METHOD_GET_PARAMETER },
    { "TEARDOWN", RTSP_METHOD_TEARDOWN },
};

constexpr std::string_view kProtocols[] = { "RTSP/1.0" };

constexpr int kContentTypeWordSize = 64;

// Any first word that is no protocol token starts a request; the methods of
// the table are known by their code, compared without case.
bool rtsp_method_of(std::string_view word, int* code)
{
    *code = RTSP_METHOD_UNKNOWN;
    for (const auto& m : kMethods) {
        if (ascii_iequals(word, m.name)) {
            *code = m.code;
            break;
        }
    }
    return true;
}

constexpr msg_lines::LineRules rtsp_line_rules(char sep, uint32_t max_units)
{
    msg_lines::LineRules rules;
    rules.sep = sep;
    rules.skip_blank_runs = true;
    rules.tag = "rtsp_line_parse";
    rules.max_units = max_units;
    return rules;
}

constexpr MsgRules kRtspHead {
    kProtocols,
    rtsp_method_of,
    rtsp_line_rules(':', msg_lines::kMaxMessageLines),
    static_cast<uint32_t>(INT_MAX),
};

// What RTSP reads of its headers beyond the head: whether the body is SDP.
void scan_headers(RTSP_MSG* msg)
{
    for (HDRV* h = msg_lines::first_unit(&msg->hdr_ctx); h; h = msg_lines::next_unit(&msg->hdr_ctx, h)) {
        if (ascii_iequals(h->header, "Content-Type")) {
            const std::string_view value = msg_lines::value_of(h);
            char word[kContentTypeWordSize];
            int next = 0;
            get_word(value.data(), 0, static_cast<int>(value.size()), word, sizeof(word), &next, WORD_MODE_WORD);
            msg->ctt_type = ascii_iequals(word, "application/sdp") ? RTSP_CTT_SDP : 0;
        }
    }
}

// Removes the units that a failed pass appended after the first `keep`.
void drop_units_after(PPSN_CTX* list, uint32_t keep)
{
    HDRV* unit = msg_lines::first_unit(list);
    for (uint32_t i = 0; unit && i < keep; ++i) {
        unit = msg_lines::next_unit(list, unit);
    }
    while (unit) {
        HDRV* next = msg_lines::next_unit(list, unit);
        if (pps_ctx_ul_del(list, unit)) {
            hdrv_buf_free(unit);
        }
        unit = next;
    }
}

int parse_rtsp_lines(char* text, int len, char sep, PPSN_CTX* list, uint32_t max_units)
{
    return msg_lines::parse_lines(text, len, rtsp_line_rules(sep, max_units), list);
}

} // namespace

int rtsp_line_parse(char* text, int len, char sep, PPSN_CTX* list)
{
    return parse_rtsp_lines(text, len, sep, list, msg_lines::kMaxMessageLines);
}

int rtsp_msg_parse_part1(char* text, int len, RTSP_MSG* msg)
{
    const HDRV* bad_length = nullptr;
    const int n = msg_head_parse(text, len, kRtspHead, msg, &bad_length);
    if (bad_length) {
        LOG_LIMITED(LL_ERROR, "%s, invalid Content-Length(%s)\r\n", "rtsp_msg_parse_part1", bad_length->value_string);
    }
    if (n < 0) {
        return -1;
    }
    scan_headers(msg);
    return n;
}

int rtsp_msg_parse_part2(char* body, int len, RTSP_MSG* msg)
{
    if (!msg || !body || len < 0) {
        return -1;
    }
    // A body inside the message's buffer must end inside it too.
    if (msg->msg_buf && body >= msg->msg_buf && body < msg->msg_buf + msg->buf_size
        && len > msg->msg_buf + msg->buf_size - body) {
        LOG_LIMITED(LL_ERROR, "%s, body len(%d) beyond buffer\r\n", "rtsp_msg_parse_part2", len);
        return -1;
    }
    // The first pass writes NUL bytes over line ends (and blanks over joined
    // ones); the second pass must see the body as it arrived, and must not
    // keep units of the first pass that point into the rewritten text.
    const std::string arrived(body, static_cast<size_t>(len));
    const uint32_t before = msg->sdp_ctx.node_count;
    // The bound is on the whole message: its header lines count too.
    const uint32_t taken = msg->hdr_ctx.node_count;
    const uint32_t max_units = taken < msg_lines::kMaxMessageLines ? msg_lines::kMaxMessageLines - taken : 0;
    int n = parse_rtsp_lines(body, len, '=', &msg->sdp_ctx, max_units);
    if (n < 0 && msg->sdp_ctx.node_count < max_units) {
        drop_units_after(&msg->sdp_ctx, before);
        std::memcpy(body, arrived.data(), arrived.size());
        n = parse_rtsp_lines(body, len, ':', &msg->sdp_ctx, max_units);
    }
    msg->sdp_len = n < 0 ? 0 : n;
    return n;
}
