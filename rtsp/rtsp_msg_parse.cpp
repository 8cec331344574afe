// Cutting received RTSP text into the first line, header units and body units.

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
using msg_lines::text_len_of;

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

constexpr std::string_view kProtocol = "RTSP/1.0";

// The first token of a first line is a method or the protocol token; longer
// ones are not RTSP.
constexpr int kMaxFirstWord = 30;
// Status codes are three digits; nine keep the number inside an int.
constexpr int kStatusWordSize = 10;
constexpr int kContentTypeWordSize = 64;

int method_code(std::string_view word)
{
    for (const auto& m : kMethods) {
        if (ascii_iequals(word, m.name)) {
            return m.code;
        }
    }
    return RTSP_METHOD_UNKNOWN;
}

// Parses the first line; on success stores its length (line end included).
bool parse_first_line(char* text, int len, RTSP_MSG* msg, int* first_len)
{
    int line_len = 0;
    bool more = true;
    if (!get_line_len(text, len, &line_len, &more)) {
        return false;
    }
    const int text_len = text_len_of(text, line_len);
    char word[256];
    int next = 0;
    get_word(text, 0, text_len, word, sizeof(word), &next, WORD_MODE_WORD);
    const size_t word_len = std::strlen(word);
    if (word_len < 1 || word_len > kMaxFirstWord) {
        return false;
    }
    std::memcpy(msg->first_word, word, word_len + 1);

    int pos = next;
    while (pos < text_len && text[pos] == ' ') {
        ++pos;
    }
    // The line's end is already a NUL, so the value is cut there.
    msg->first_line_value = text + pos;

    if (ascii_iequals(word, kProtocol)) {
        char code[kStatusWordSize];
        int after = pos;
        get_word(text, pos, text_len, code, sizeof(code), &after, WORD_MODE_DIGITS);
        if (code[0] == '\0') {
            return false;
        }
        msg->msg_type = RTSP_MSG_RESPONSE;
        msg->msg_sub_type = std::atoi(code);
    } else {
        msg->msg_type = RTSP_MSG_REQUEST;
        msg->msg_sub_type = method_code(word);
    }
    *first_len = line_len;
    return true;
}

// Content-Length: decimal digits only (trailing blanks allowed), within int.
// A sign, an empty value or an overflow is refused rather than guessed at:
// the receive path sizes the body from it.
bool parse_content_length(std::string_view v, int* out)
{
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) {
        v.remove_suffix(1);
    }
    if (v.empty()) {
        return false;
    }
    long long n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') {
            return false;
        }
        n = n * 10 + (c - '0');
        if (n > INT_MAX) {
            return false;
        }
    }
    *out = static_cast<int>(n);
    return true;
}

// Reads Content-Length and Content-Type from the parsed header units.
bool scan_headers(RTSP_MSG* msg)
{
    bool have_length = false;
    for (HDRV* h = msg_lines::first_unit(&msg->hdr_ctx); h; h = msg_lines::next_unit(&msg->hdr_ctx, h)) {
        const std::string_view value = msg_lines::value_of(h);
        if (ascii_iequals(h->header, "Content-Length")) {
            int n = 0;
            // Two lengths that disagree leave the body size open to
            // interpretation; refuse the message instead of picking one.
            if (!parse_content_length(value, &n) || (have_length && n != msg->ctt_len)) {
                LOG_LIMITED(LL_ERROR, "%s, invalid Content-Length(%s)\r\n", "rtsp_msg_parse_part1", h->value_string);
                msg->ctt_len = 0;
                return false;
            }
            msg->ctt_len = n;
            have_length = true;
        } else if (ascii_iequals(h->header, "Content-Type")) {
            char word[kContentTypeWordSize];
            int next = 0;
            get_word(value.data(), 0, static_cast<int>(value.size()), word, sizeof(word), &next, WORD_MODE_WORD);
            msg->ctt_type = ascii_iequals(word, "application/sdp") ? RTSP_CTT_SDP : 0;
        }
    }
    return true;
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
    msg_lines::LineRules rules;
    rules.sep = sep;
    rules.skip_blank_runs = true;
    rules.tag = "rtsp_line_parse";
    rules.max_units = max_units;
    return msg_lines::parse_lines(text, len, rules, list);
}

} // namespace

int rtsp_line_parse(char* text, int len, char sep, PPSN_CTX* list)
{
    return parse_rtsp_lines(text, len, sep, list, msg_lines::kMaxMessageLines);
}

int rtsp_msg_parse_part1(char* text, int len, RTSP_MSG* msg)
{
    if (!msg) {
        return -1;
    }
    msg->msg_type = RTSP_MSG_UNKNOWN;
    if (!text || len <= 0) {
        return -1;
    }
    int first_len = 0;
    if (!parse_first_line(text, len, msg, &first_len)) {
        return -1;
    }
    const int hdr_len = rtsp_line_parse(text + first_len, len - first_len, ':', &msg->hdr_ctx);
    if (hdr_len <= 0) {
        return -1;
    }
    msg->hdr_len = hdr_len;
    if (!scan_headers(msg)) {
        return -1;
    }
    return first_len + hdr_len;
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
