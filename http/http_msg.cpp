#include "http/http_msg.h"

#include "base/log.h"
#include "base/net_buf.h"
#include "util/msg_lines.h"
#include "util/text_words.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

using msg_lines::ascii_iequals;
using msg_lines::ascii_istarts_with;
using msg_lines::first_unit;
using msg_lines::next_unit;
using msg_lines::text_len_of;

// Created at start-up before the clients run, freed after they have ended.
PPSN_CTX* g_http_msg_pool = nullptr;

struct MethodName {
    std::string_view name;
    int code;
};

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

// The first token of a first line is a method or a protocol token.
constexpr int kMaxFirstWord = 30;
// Status codes are three digits; nine keep the number inside an int.
constexpr int kStatusWordSize = 10;

bool parse_first_line(char* text, int len, HTTP_MSG* msg, int* first_len)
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
    msg->first_line_value = text + pos;

    for (std::string_view proto : kProtocols) {
        if (ascii_iequals(word, proto)) {
            char code[kStatusWordSize];
            int after = pos;
            get_word(text, pos, text_len, code, sizeof(code), &after, WORD_MODE_DIGITS);
            if (code[0] == '\0') {
                return false;
            }
            msg->msg_type = HTTP_MSG_RESPONSE;
            msg->msg_sub_type = std::atoi(code);
            *first_len = line_len;
            return true;
        }
    }
    for (const auto& m : kMethods) {
        if (word == m.name) {
            msg->msg_type = HTTP_MSG_REQUEST;
            msg->msg_sub_type = m.code;
            *first_len = line_len;
            return true;
        }
    }
    return false;
}

bool scan_headers(HTTP_MSG* msg)
{
    bool have_length = false;
    bool have_connection = false;
    for (HDRV* h = first_unit(&msg->hdr_ctx); h; h = next_unit(&msg->hdr_ctx, h)) {
        const char* value = h->value_string ? h->value_string : "";
        if (ascii_iequals(h->header, "Content-Length")) {
            int n = 0;
            // The receive path sizes its buffer from this number: a value
            // that is not plain, too big, or contradicted by a second one
            // is refused rather than guessed at.
            if (!http_parse_content_length(value, &n) || (have_length && n != msg->ctt_len)) {
                log_print(LL_ERROR, "%s, invalid Content-Length(%.32s)\r\n", "http_msg_parse_part1", value);
                msg->ctt_len = 0;
                return false;
            }
            msg->ctt_len = n;
            have_length = true;
        } else if (ascii_iequals(h->header, "Content-Type")) {
            msg->ctt_type = http_content_type_of(value, msg->boundary, sizeof(msg->boundary));
        } else if (!have_connection && ascii_iequals(h->header, "Connection")) {
            have_connection = true;
            msg->keep_alive = ascii_istarts_with(value, "keep-alive") ? 1 : 0;
        }
    }
    return true;
}

} // namespace

bool http_ctt_is_text(int ctt_type)
{
    return (ctt_type >= HTTP_CTT_SDP && ctt_type <= HTTP_CTT_XML) || ctt_type == HTTP_CTT_JSON;
}

bool http_msg_buf_init(int count)
{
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
    g_http_msg_pool = nullptr;
}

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
        pps_fl_push(g_http_msg_pool, msg);
        return nullptr;
    }
    msg->msg_buf[0] = '\0';
    hdrv_ctx_ul_init(&msg->hdr_ctx);
    hdrv_ctx_ul_init(&msg->ctt_ctx);
    return msg;
}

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

int http_get_head_len(const char* text)
{
    if (!text) {
        return 0;
    }
    for (const char* p = text; *p; ++p) {
        if (p[0] == '\r' && p[1] == '\n' && p[2] == '\r' && p[3] == '\n') {
            return static_cast<int>(p - text) + 4;
        }
        if (p[0] == '\n' && p[1] == '\n') {
            return static_cast<int>(p - text) + 2;
        }
    }
    return 0;
}

bool http_parse_content_length(const char* value, int* out)
{
    if (!value || !out) {
        return false;
    }
    std::string_view v(value);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) {
        v.remove_prefix(1);
    }
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) {
        v.remove_suffix(1);
    }
    if (v.empty()) {
        return false;
    }
    uint32_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') {
            return false;
        }
        // Checked before each step, so n never exceeds the bound times ten.
        n = n * 10 + static_cast<uint32_t>(c - '0');
        if (n > static_cast<uint32_t>(HTTP_MAX_CTT_LEN)) {
            return false;
        }
    }
    *out = static_cast<int>(n);
    return true;
}

int http_content_type_of(const char* value, char* boundary, int boundary_size)
{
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
        std::string_view b = v.substr(i + 9);
        if (!b.empty() && b.front() == '"') {
            b.remove_prefix(1);
            b = b.substr(0, b.find('"'));
        } else {
            b = b.substr(0, b.find_first_of(" \t;,"));
        }
        while (!b.empty() && b.front() == '-') {
            b.remove_prefix(1);
        }
        const size_t n = std::min(b.size(), static_cast<size_t>(boundary_size - 1));
        std::memcpy(boundary, b.data(), n);
        boundary[n] = '\0';
        break;
    }
    return code;
}

int http_line_parse(char* text, int len, char sep, PPSN_CTX* list)
{
    msg_lines::LineRules rules;
    rules.sep = sep;
    rules.space_before_sep = true;
    rules.tag = "http_line_parse";
    rules.log_format_errors = true;
    // The body is one more unit of the same message.
    rules.max_units = msg_lines::kMaxMessageLines - 1;
    return msg_lines::parse_lines(text, len, rules, list);
}

int http_msg_parse_part1(char* text, int len, HTTP_MSG* msg)
{
    if (!msg) {
        return -1;
    }
    msg->msg_type = HTTP_MSG_UNKNOWN;
    if (!text || len <= 0) {
        return -1;
    }
    int first_len = 0;
    if (!parse_first_line(text, len, msg, &first_len)) {
        msg->msg_type = HTTP_MSG_UNKNOWN;
        return -1;
    }
    const int hdr_len = http_line_parse(text + first_len, len - first_len, ':', &msg->hdr_ctx);
    if (hdr_len <= 0) {
        return -1;
    }
    msg->hdr_len = hdr_len;
    if (!scan_headers(msg)) {
        return -1;
    }
    return first_len + hdr_len;
}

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
        hdrv_buf_free(unit);
        return -1;
    }
    if (!http_ctt_is_text(msg->ctt_type)) {
        return len;
    }
    const int text_len = static_cast<int>(strnlen(body, static_cast<size_t>(len)));
    if (text_len != msg->ctt_len) {
        log_print(LL_ERROR, "%s, text len[%d] != ctx len[%d]!!!\r\n", "http_msg_parse_part2", text_len, msg->ctt_len);
    }
    return text_len;
}

HDRV* http_get_header(const HTTP_MSG* msg, const char* name)
{
    return http_get_next_header(msg, name, nullptr);
}

HDRV* http_get_next_header(const HTTP_MSG* msg, const char* name, const HDRV* prev)
{
    if (!msg || !name) {
        return nullptr;
    }
    HDRV* h = prev ? next_unit(&msg->hdr_ctx, prev) : first_unit(&msg->hdr_ctx);
    for (; h; h = next_unit(&msg->hdr_ctx, h)) {
        if (ascii_iequals(h->header, name)) {
            return h;
        }
    }
    return nullptr;
}

const char* http_get_body(const HTTP_MSG* msg)
{
    if (!msg) {
        return nullptr;
    }
    const HDRV* unit = first_unit(&msg->ctt_ctx);
    return unit ? unit->value_string : nullptr;
}
