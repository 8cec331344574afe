// The head of a received HTTP or RTSP message: first line, header lines and
// Content-Length.

#include "util/msg_head.h"

#include "util/text_words.h"

#include <cstdlib>
#include <cstring>

namespace {

using msg_lines::ascii_iequals;

// Status codes are three digits; nine keep the number inside an int.
constexpr int kStatusWordSize = 10;

bool blank(char c) { return c == ' ' || c == '\t'; }

// Parses the first line; on success stores its length (line end included).
bool parse_first_line(char* text, int len, const MsgRules& rules, MsgHead* msg, int* first_len)
{
    int line_len = 0;
    bool more = true;
    if (!get_line_len(text, len, &line_len, &more)) {
        return false;
    }
    const int text_len = msg_lines::text_len_of(text, line_len);
    char word[256];
    int next = 0;
    get_word(text, 0, text_len, word, sizeof(word), &next, WORD_MODE_WORD);
    const size_t word_len = std::strlen(word);
    if (word_len < 1 || word_len > kMsgMaxFirstWord) {
        return false;
    }
    std::memcpy(msg->first_word, word, word_len + 1);

    int pos = next;
    while (pos < text_len && text[pos] == ' ') {
        ++pos;
    }
    // The line's end is already a NUL, so the value is cut there.
    msg->first_line_value = text + pos;

    for (std::string_view proto : rules.protocols) {
        if (ascii_iequals(word, proto)) {
            char code[kStatusWordSize];
            int after = pos;
            get_word(text, pos, text_len, code, sizeof(code), &after, WORD_MODE_DIGITS);
            if (code[0] == '\0') {
                return false;
            }
            msg->msg_type = MSG_HEAD_RESPONSE;
            msg->msg_sub_type = std::atoi(code);
            *first_len = line_len;
            return true;
        }
    }
    int method = 0;
    if (!rules.method_of(word, &method)) {
        return false;
    }
    msg->msg_type = MSG_HEAD_REQUEST;
    msg->msg_sub_type = method;
    *first_len = line_len;
    return true;
}

// The receive paths size their buffers from this number: a value that is not
// plain, too big, or contradicted by a second one is refused rather than
// guessed at.
bool read_content_length(MsgHead* msg, uint32_t max, const HDRV** bad_length)
{
    bool have_length = false;
    for (HDRV* h = msg_lines::first_unit(&msg->hdr_ctx); h; h = msg_lines::next_unit(&msg->hdr_ctx, h)) {
        if (!ascii_iequals(h->header, "Content-Length")) {
            continue;
        }
        int n = 0;
        if (!msg_head_content_length(msg_lines::value_of(h), max, &n) || (have_length && n != msg->ctt_len)) {
            msg->ctt_len = 0;
            *bad_length = h;
            return false;
        }
        msg->ctt_len = n;
        have_length = true;
    }
    return true;
}

} // namespace

bool msg_head_content_length(std::string_view v, uint32_t max, int* out)
{
    while (!v.empty() && blank(v.front())) {
        v.remove_prefix(1);
    }
    while (!v.empty() && (blank(v.back()) || v.back() == '\r' || v.back() == '\n')) {
        v.remove_suffix(1);
    }
    if (v.empty()) {
        return false;
    }
    // n stays within max before each step, so it never exceeds ten times a
    // 32-bit bound.
    uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') {
            return false;
        }
        n = n * 10 + static_cast<uint64_t>(c - '0');
        if (n > max) {
            return false;
        }
    }
    *out = static_cast<int>(n);
    return true;
}

int msg_head_parse(char* text, int len, const MsgRules& rules, MsgHead* msg, const HDRV** bad_length)
{
    *bad_length = nullptr;
    if (!msg) {
        return -1;
    }
    msg->msg_type = MSG_HEAD_UNKNOWN;
    if (!text || len <= 0) {
        return -1;
    }
    int first_len = 0;
    if (!parse_first_line(text, len, rules, msg, &first_len)) {
        return -1;
    }
    const int hdr_len = msg_lines::parse_lines(text + first_len, len - first_len, rules.lines, &msg->hdr_ctx);
    if (hdr_len <= 0) {
        return -1;
    }
    msg->hdr_len = hdr_len;
    if (!read_content_length(msg, rules.max_content_length, bad_length)) {
        return -1;
    }
    return first_len + hdr_len;
}

HDRV* msg_head_next_header(const MsgHead* msg, const char* name, const HDRV* prev)
{
    if (!msg || !name) {
        return nullptr;
    }
    HDRV* h = prev ? msg_lines::next_unit(&msg->hdr_ctx, prev) : msg_lines::first_unit(&msg->hdr_ctx);
    for (; h; h = msg_lines::next_unit(&msg->hdr_ctx, h)) {
        if (ascii_iequals(h->header, name)) {
            return h;
        }
    }
    return nullptr;
}
