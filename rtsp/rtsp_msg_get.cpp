// Reading header values of a parsed RTSP answer.

#include "rtsp/rtsp_msg.h"
#include "util/msg_lines.h"

#include "base/log.h"
#include "base/log_limit.h"
#include "util/text_words.h"

#include <climits>
#include <cstring>
#include <string>
#include <string_view>

namespace {

using msg_lines::ascii_iequals;
using msg_lines::ascii_lower;

// rtsp_msg_has_value compares values shorter than this.
constexpr int kHeadlineSize = 256;
// Only the start of a Session value is searched for its time-out.
constexpr size_t kSessionScan = 255;
// Session time-outs the keep-alive can work with: none or zero means the
// default of 60 s, anything below 10 s is raised to 10 s.
constexpr int kDefaultSessionTimeout = 60;
constexpr int kMinSessionTimeout = 10;
constexpr int kParamSize = 64;

// Copies at most `max_chars` characters of `v` and a NUL.
void copy_cut(char* dst, int max_chars, std::string_view v)
{
    const size_t n = v.size() < static_cast<size_t>(max_chars) ? v.size() : static_cast<size_t>(max_chars);
    std::memcpy(dst, v.data(), n);
    dst[n] = '\0';
}

// A leading decimal number (optionally signed), saturated to the int range;
// 0 when the text does not start with one.
int leading_int(std::string_view v)
{
    size_t i = 0;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) {
        ++i;
    }
    bool negative = false;
    if (i < v.size() && (v[i] == '-' || v[i] == '+')) {
        negative = v[i] == '-';
        ++i;
    }
    long long n = 0;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
        n = n * 10 + (v[i] - '0');
        if (n > INT_MAX) {
            n = INT_MAX;
        }
    }
    return static_cast<int>(negative ? -n : n);
}

// The first number of a range "a-b" as a port or channel number; false when
// the value does not start with digits or leaves the 16-bit range. `value`
// holds at most `size` - 1 characters of the parameter: digits that reach
// that end may have been cut, and a cut number is no number.
bool range_start(const char* value, size_t size, uint16_t* out)
{
    if (value[0] < '0' || value[0] > '9') {
        return false;
    }
    long n = 0;
    const char* p = value;
    for (; *p >= '0' && *p <= '9'; ++p) {
        n = n * 10 + (*p - '0');
        if (n > UINT16_MAX) {
            return false;
        }
    }
    if (static_cast<size_t>(p - value) >= size - 1) {
        return false;
    }
    if (out) {
        *out = static_cast<uint16_t>(n);
    }
    return true;
}

// Reads parameter `name` of the first Transport header.
bool transport_param(const RTSP_MSG* msg, const char* name, char (&value)[kParamSize])
{
    value[0] = '\0';
    const HDRV* h = rtsp_get_header(msg, "Transport");
    if (!h || !h->value_string) {
        return false;
    }
    const std::string_view v = msg_lines::value_of(h);
    return get_param_value(v.data(), static_cast<int>(v.size()), name, value, sizeof(value));
}

bool transport_port(const RTSP_MSG* msg, const char* name, uint16_t* out)
{
    char value[kParamSize];
    return transport_param(msg, name, value) && range_start(value, sizeof(value), out);
}

std::string lowered(std::string_view v)
{
    std::string s(v);
    for (char& c : s) {
        c = ascii_lower(c);
    }
    return s;
}

} // namespace

HDRV* rtsp_get_next_header(const RTSP_MSG* msg, const char* name, const HDRV* prev)
{
    return msg_head_next_header(msg, name, prev);
}

HDRV* rtsp_get_header(const RTSP_MSG* msg, const char* name) { return rtsp_get_next_header(msg, name, nullptr); }

bool rtsp_get_headline_string(const RTSP_MSG* msg, const char* name, char* value, int size)
{
    if (!value || size <= 0) {
        return false;
    }
    value[0] = '\0';
    const HDRV* h = rtsp_get_header(msg, name);
    if (!h || !h->value_string) {
        return false;
    }
    const std::string_view v = msg_lines::value_of(h);
    if (v.size() >= static_cast<size_t>(size)) {
        LOG_LIMITED(LL_ERROR, "%s, %s, value_string(%s) len(%d) > size(%d)\r\n", "rtsp_get_headline_string", name,
            h->value_string, static_cast<int>(v.size()), size);
        return false;
    }
    std::memcpy(value, v.data(), v.size() + 1);
    return true;
}

bool rtsp_get_session(const RTSP_MSG* msg, char* session, int size, int* timeout)
{
    if (!session || size < 0) {
        return false;
    }
    session[0] = '\0';
    const HDRV* h = rtsp_get_header(msg, "Session");
    if (!h || !h->value_string) {
        return false;
    }
    const std::string_view v = msg_lines::value_of(h);
    const std::string_view id = v.substr(0, v.find(';'));
    if (id.empty()) {
        return false;
    }
    copy_cut(session, size, id);

    if (timeout) {
        const std::string low = lowered(v.substr(0, kSessionScan));
        const size_t at = low.find("timeout=");
        if (at != std::string::npos) {
            const int t = leading_int(std::string_view(low).substr(at + 8));
            if (t <= 0) {
                *timeout = kDefaultSessionTimeout;
            } else if (t < kMinSessionTimeout) {
                *timeout = kMinSessionTimeout;
            } else {
                *timeout = t;
            }
        }
    }
    return true;
}

bool rtsp_get_tcp_transport_info(const RTSP_MSG* msg, uint16_t* channel)
{
    return transport_port(msg, "interleaved", channel);
}

bool rtsp_get_udp_transport_info(const RTSP_MSG* msg, uint16_t* client_port, uint16_t* server_port)
{
    const bool have_client = transport_port(msg, "client_port", client_port);
    const bool have_server = transport_port(msg, "server_port", server_port);
    return have_server || have_client;
}

bool rtsp_get_mc_transport_info(const RTSP_MSG* msg, char* dest, uint16_t* port)
{
    char value[kParamSize];
    bool have_dest = false;
    if (dest) {
        dest[0] = '\0';
    }
    if (transport_param(msg, "destination", value)) {
        have_dest = true;
        if (dest) {
            copy_cut(dest, 31, value);
        }
    }
    const bool have_port = transport_port(msg, "port", port);
    return have_port || have_dest;
}

bool rtsp_get_content_base(const RTSP_MSG* msg, char* url, int size)
{
    if (!url || size < 0) {
        return false;
    }
    url[0] = '\0';
    const HDRV* h = rtsp_get_header(msg, "Content-Base");
    if (!h || !h->value_string || h->value_string[0] == '\0') {
        return false;
    }
    copy_cut(url, size, msg_lines::value_of(h));
    return true;
}

bool rtsp_msg_has_value(const RTSP_MSG* msg, const char* name, const char* text)
{
    if (!text) {
        return false;
    }
    char value[kHeadlineSize];
    if (!rtsp_get_headline_string(msg, name, value, sizeof(value))) {
        return false;
    }
    return lowered(value).find(lowered(text)) != std::string::npos;
}
