// HTTP/1.x messages: the record pool, what HTTP adds to the shared head
// (its methods and protocol tokens, Content-Type and Connection), the body
// unit and the header getters.

#include "http/http_msg.h"

#include "base/byte_util.h"
#include "base/log.h"
#include "base/log_limit.h"
#include "base/net_buf.h"
#include "util/msg_lines.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

using msg_lines::ascii_iequals;
using msg_lines::ascii_istarts_with;
using msg_lines::first_unit;
using msg_lines::next_unit;

// Created at start-up before the clients run, freed after they have ended.
PPSN_CTX* g_http_msg_pool = nullptr;

struct MethodName {
    std::string_view name;
    int code;
};

// Serves both the exact match of http_method_of and the prefix test of is_http_msg, so a new entry
// takes effect in both.
constexpr MethodName kMethods[] = {
    { "GET", HTTP_METHOD_GET },
    { "POST", HTTP_METHOD_POST },
    { "HEAD", HTTP_METHOD_HEAD },
    { "M-POST", HTTP_METHOD_M_POST },
    { "M-SEARCH", HTTP_METHOD_M_SEARCH },
    { "NOTIFY", HTTP_METHOD_NOTIFY },
    { "SUBSCRIBE", HTTP_METHOD_SUBSCRIBE },
    { "UNSUBSCRIBE", HTTP_METHOD_UNSUBSCRIBE },
};

constexpr std::string_view kProtocols[] = { "HTTP/1.1", "HTTP/1.0" };

struct ContentTypeName {
    std::string_view name;
    int code;
};

// Matched without case against the whole type token, parameters excluded. Several names may share
// one code, as the three XML types do.
constexpr ContentTypeName kContentTypes[] = {
    { "application/sdp", HTTP_CTT_SDP },
    { "text/plain", HTTP_CTT_TEXT },
    { "text/html", HTTP_CTT_HTML },
    { "application/soap+xml", HTTP_CTT_XML },
    { "text/xml", HTTP_CTT_XML },
    { "application/xml", HTTP_CTT_XML },
    { "application/octet-stream", HTTP_CTT_OCTET },
    { "image/jpeg", HTTP_CTT_JPEG },
    { "application/x-rtsp-tunnelled", HTTP_CTT_RTSP_TUNNELLED },
    { "multipart/x-mixed-replace", HTTP_CTT_MULTIPART },
    { "video/x-flv", HTTP_CTT_FLV },
    { "application/json", HTTP_CTT_JSON },
};

// A request names a method of the table exactly (case-sensitively).
bool http_method_of(std::string_view word, int* code)
{
    for (const auto& m : kMethods) {
        if (word == m.name) {
            *code = m.code;
            return true;
        }
    }
    return false;
}

// constexpr so that kHttpHead can be built at compile time. The separator is a parameter because
// http_line_parse uses the same rules with one chosen by its caller.
constexpr msg_lines::LineRules http_line_rules(char sep)
{
    msg_lines::LineRules rules;
    rules.sep = sep;
    rules.space_before_sep = true;
    rules.tag = "http_line_parse";
    rules.log_format_errors = true;
    // The body is one more unit of the same message.
    rules.max_units = msg_lines::kMaxMessageLines - 1;
    return rules;
}

constexpr MsgRules kHttpHead {
    kProtocols,
    http_method_of,
    http_line_rules(':'),
    static_cast<uint32_t>(HTTP_MAX_CTT_LEN),
};

// What HTTP reads of its headers beyond the head.
void scan_headers(HTTP_MSG* msg)
{
    // The first Connection header decides, while a later Content-Type replaces an earlier one
    // together with its boundary. "Connection: close" followed by "Connection: keep-alive"
    // therefore leaves keep_alive at 0.
    bool have_connection = false;
    for (HDRV* h = first_unit(&msg->hdr_ctx); h; h = next_unit(&msg->hdr_ctx, h)) {
        const char* value = h->value_string ? h->value_string : "";
        if (ascii_iequals(h->header, "Content-Type")) {
            msg->ctt_type = http_content_type_of(value, msg->boundary, sizeof(msg->boundary));
        } else if (!have_connection && ascii_iequals(h->header, "Connection")) {
            have_connection = true;
            msg->keep_alive = ascii_istarts_with(value, "keep-alive") ? 1 : 0;
        }
    }
}

} // namespace

// Tests a range of codes, so it depends on their order in the enum: a code added between
// HTTP_CTT_SDP and HTTP_CTT_XML becomes text, and its bodies are then logged at debug level and
// measured up to their first NUL.
bool http_ctt_is_text(int ctt_type)
{
    return (ctt_type >= HTTP_CTT_SDP && ctt_type <= HTTP_CTT_XML) || ctt_type == HTTP_CTT_JSON;
}

bool http_msg_buf_init(int count)
{
    // A repeated call keeps the existing pool and ignores the new count.
    if (g_http_msg_pool) {
        return true;
    }
    if (count <= 0) {
        log_print(LL_ERROR, "%s, invalid count %d\r\n", "http_msg_buf_init", count);
        return false;
    }
    g_http_msg_pool = pps_ctx_fl_init(static_cast<uint32_t>(count), sizeof(HTTP_MSG), true);
    return g_http_msg_pool != nullptr;
}

void http_msg_buf_deinit()
{
    pps_ctx_fl_free(g_http_msg_pool);
    // Cleared so that http_msg_buf_init can create a new pool later.
    g_http_msg_pool = nullptr;
}

// Takes a record from the pool and a text buffer from net_buf or the heap, depending on `size`.
// `size` counts the closing NUL and must be at least 1, since the first byte is written here. The
// caller owns the result and gives it back with http_free_msg.
HTTP_MSG* http_get_msg_buf(int size)
{
    auto* msg = static_cast<HTTP_MSG*>(pps_fl_pop(g_http_msg_pool));
    if (!msg) {
        log_print(LL_ERROR, "%s, pop null!!!\r\n", "http_get_msg_buf");
        return nullptr;
    }
    *msg = HTTP_MSG {};
    msg->msg_type = HTTP_MSG_UNKNOWN;
    if (size <= HTTP_MSG_POOL_TEXT) {
        msg->msg_buf = net_buf_get_idle();
    } else {
        // net_buf_free gives a pointer that is not a pool buffer to free().
        msg->msg_buf = static_cast<char*>(std::malloc(static_cast<size_t>(size)));
    }
    if (!msg->msg_buf) {
        log_print(LL_ERROR, "%s, net_buf_get_idle failed\r\n", "http_get_msg_buf");
        // The record goes back, or each failure here would cost the pool one unit.
        pps_fl_push(g_http_msg_pool, msg);
        return nullptr;
    }
    msg->msg_buf[0] = '\0';
    // Both lists are set up at once, so http_free_msg can release a message that was never parsed.
    hdrv_ctx_ul_init(&msg->hdr_ctx);
    hdrv_ctx_ul_init(&msg->ctt_ctx);
    return msg;
}

// Accepts null, which http_cln relies on when no answer is held. The lists go before the text
// because their values may point into it, and the record goes last because another thread may take
// it as soon as it is back in the pool.
void http_free_msg(HTTP_MSG* msg)
{
    if (!msg) {
        return;
    }
    hdrv_ctx_free(&msg->hdr_ctx);
    hdrv_ctx_free(&msg->ctt_ctx);
    net_buf_free(msg->msg_buf);
    msg->msg_buf = nullptr;
    msg->first_line_value = nullptr;
    pps_fl_push(g_http_msg_pool, msg);
}

// A quick look at the first bytes only: "GETX" passes as well, and the real check is left to the
// parser.
bool is_http_msg(const char* bytes)
{
    if (!bytes) {
        return false;
    }
    // strncmp stops at the text's NUL, so a short text is never overread.
    for (const auto& m : kMethods) {
        if (std::strncmp(bytes, m.name.data(), m.name.size()) == 0) {
            return true;
        }
    }
    for (std::string_view proto : kProtocols) {
        if (std::strncmp(bytes, proto.data(), proto.size()) == 0) {
            return true;
        }
    }
    return false;
}

// `text` must be zero-terminated, since no other limit is given. read_head takes a result of 0 as
// a head that is not complete yet.
int http_get_head_len(const char* text)
{
    // The search ends at the text's NUL.
    return static_cast<int>(find_header_end(text, SIZE_MAX, true));
}

bool http_parse_content_length(const char* value, int* out)
{
    return value && out && msg_head_content_length(value, static_cast<uint32_t>(HTTP_MAX_CTT_LEN), out);
}

int http_content_type_of(const char* value, char* boundary, int boundary_size)
{
    // Emptied before anything else, so the caller never sees an old boundary, whatever type is
    // found.
    if (boundary && boundary_size > 0) {
        boundary[0] = '\0';
    }
    if (!value) {
        return HTTP_CTT_NONE;
    }
    std::string_view v(value);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) {
        v.remove_prefix(1);
    }
    const size_t end = v.find_first_of(" \t;,");
    // Without a delimiter `end` is npos, and substr then takes the whole value.
    const std::string_view token = v.substr(0, end);
    int code = HTTP_CTT_NONE;
    for (const auto& t : kContentTypes) {
        if (ascii_iequals(token, t.name)) {
            code = t.code;
            break;
        }
    }
    if (code != HTTP_CTT_MULTIPART || !boundary || boundary_size <= 0) {
        return code;
    }
    // "boundary=" anywhere among the parameters, without case.
    for (size_t i = 0; i + 9 <= v.size(); ++i) {
        if (!ascii_istarts_with(v.substr(i), "boundary=")) {
            continue;
        }
        // 9 is the length of "boundary=". For `multipart/x-mixed-replace; boundary="--frame"` the
        // quotes go first, then the dashes, and "frame" is stored.
        std::string_view b = v.substr(i + 9);
        if (!b.empty() && b.front() == '"') {
            b.remove_prefix(1);
            // Inside quotes, spaces and semicolons belong to the value. If the closing quote is
            // missing, the rest of the header is taken.
            b = b.substr(0, b.find('"'));
        } else {
            b = b.substr(0, b.find_first_of(" \t;,"));
        }
        // "--frame" and "frame" give the same result, so a user of the boundary must not expect
        // its leading dashes.
        while (!b.empty() && b.front() == '-') {
            b.remove_prefix(1);
        }
        // A boundary that is too long is cut, leaving one byte for the NUL.
        const size_t n = std::min(b.size(), static_cast<size_t>(boundary_size - 1));
        std::memcpy(boundary, b.data(), n);
        boundary[n] = '\0';
        break;
    }
    return code;
}

int http_line_parse(char* text, int len, char sep, PPSN_CTX* list)
{
    return msg_lines::parse_lines(text, len, http_line_rules(sep), list);
}

// Returns the number of head bytes consumed, or -1. On success, msg holds the content type as
// well, which read_head needs along with the length to decide how the body ends.
int http_msg_parse_part1(char* text, int len, HTTP_MSG* msg)
{
    const HDRV* bad_length = nullptr;
    const int n = msg_head_parse(text, len, kHttpHead, msg, &bad_length);
    if (bad_length) {
        // The value comes from the peer, so at most 32 characters of it are logged, and the
        // message is rate-limited.
        const char* value = bad_length->value_string ? bad_length->value_string : "";
        LOG_LIMITED(LL_ERROR, "%s, invalid Content-Length(%.32s)\r\n", "http_msg_parse_part1", value);
    }
    if (n < 0) {
        return -1;
    }
    // Runs only after a successful parse because it reads the header list filled there.
    scan_headers(msg);
    return n;
}

// Stores the body as a single unit with an empty name. The unit points at `body` without copying
// it, so the bytes must live as long as the message; complete_answer passes a part of msg_buf
// itself.
int http_msg_parse_part2(char* body, int len, HTTP_MSG* msg)
{
    if (!msg || !body || len < 0) {
        return -1;
    }
    HDRV* unit = hdrv_buf_get_idle();
    if (!unit) {
        log_print(LL_ERROR, "%s, hdrv_buf_get_idle return NULL!!!\r\n", "http_msg_parse_part2");
        return -1;
    }
    unit->header[0] = '\0';
    unit->value_string = body;
    if (!pps_ctx_ul_add(&msg->ctt_ctx, unit)) {
        // The list did not take the unit, so it has to be given back here.
        hdrv_buf_free(unit);
        return -1;
    }
    // Binary data may contain zero bytes, so its length is taken as given.
    if (!http_ctt_is_text(msg->ctt_type)) {
        return len;
    }
    const int text_len = static_cast<int>(strnlen(body, static_cast<size_t>(len)));
    // A difference is only logged here; the shorter count returned makes complete_answer refuse
    // the answer. msg->ctt_len must already hold the body length.
    if (text_len != msg->ctt_len) {
        LOG_LIMITED(LL_ERROR, "%s, text len[%d] != ctx len[%d]!!!\r\n", "http_msg_parse_part2", text_len, msg->ctt_len);
    }
    return text_len;
}

HDRV* http_get_header(const HTTP_MSG* msg, const char* name)
{
    return http_get_next_header(msg, name, nullptr);
}

// A null `prev` starts at the first header. Passing the previous result back in steps through
// repeated headers such as WWW-Authenticate until null is returned.
HDRV* http_get_next_header(const HTTP_MSG* msg, const char* name, const HDRV* prev)
{
    return msg_head_next_header(msg, name, prev);
}

const char* http_get_body(const HTTP_MSG* msg)
{
    if (!msg) {
        return nullptr;
    }
    // Null means that part2 has stored no body. An answer with an empty body still has its unit,
    // so it gives an empty string instead.
    const HDRV* unit = first_unit(&msg->ctt_ctx);
    return unit ? unit->value_string : nullptr;
}
