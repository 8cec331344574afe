#include "base/url.h"

#include "base/byte_util.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Copies `text` cut to `size` (terminating zero included).
void copy_cut(char* dst, size_t size, std::string_view text)
{
    if (!dst || size == 0) {
        return;
    }
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(dst, text.data(), n);
    dst[n] = '\0';
}

void clear(char* dst, size_t size)
{
    if (dst && size > 0) {
        dst[0] = '\0';
    }
}

bool is_space(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Decodes the escape in the two bytes after a '%': blanks first, then one or
// two hex digits. Returns the number of bytes used (0 when it is no escape).
size_t decode_escape(const char* two, unsigned char& value)
{
    size_t i = 0;
    while (i < 2 && is_space(two[i])) {
        ++i;
    }
    int v = 0;
    size_t digits = 0;
    while (i < 2) {
        const int h = hex_digit_value(two[i]);
        if (h < 0) {
            break;
        }
        v = v * 16 + h;
        ++digits;
        ++i;
    }
    if (digits == 0) {
        return 0;
    }
    value = static_cast<unsigned char>(v);
    return i;
}

std::string decoded(std::string_view text)
{
    std::string out(text.size() + 1, '\0');
    out.resize(url_decode(out.data(), text.data(), text.size()));
    return out;
}

// The decimal number at the start of `text`, or -1 when there is none or it
// does not fit an int.
int parse_port(std::string_view text)
{
    const std::string buf(text); // strtol needs a terminated text
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(buf.c_str(), &end, 10);
    if (end == buf.c_str() || errno == ERANGE || v < INT_MIN || v > INT_MAX) {
        return -1;
    }
    return static_cast<int>(v);
}

// Where the scheme, the authority and the path lie within a URL.
struct UrlParts {
    std::string_view scheme;
    std::string_view authority;
    std::string_view rest; // path and query
    size_t authority_pos = 0;
};

// False when the text has no ':' at all (it is then a bare path).
bool locate_parts(std::string_view url, UrlParts& parts)
{
    const size_t colon = url.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    parts.scheme = url.substr(0, colon);
    size_t pos = colon + 1;
    if (url.substr(pos, 2) == "//") {
        pos += 2;
    }
    const size_t end = std::min(url.find_first_of("/?", pos), url.size());
    parts.authority_pos = pos;
    parts.authority = url.substr(pos, end - pos);
    parts.rest = url.substr(end);
    return true;
}

} // namespace

size_t url_decode(char* dst, const char* src, size_t length)
{
    if (!dst) {
        return 0;
    }
    size_t out = 0;
    for (size_t i = 0; src && i < length;) {
        const char c = src[i];
        if (c == '+') {
            dst[out++] = ' ';
            ++i;
            continue;
        }
        if (c == '%' && length - i > 2) {
            unsigned char value = 0;
            const size_t used = decode_escape(src + i + 1, value);
            if (used > 0) {
                dst[out++] = static_cast<char>(value);
                i += 1 + used;
                continue;
            }
        }
        dst[out++] = c;
        ++i;
    }
    dst[out] = '\0';
    return out;
}

void url_split(const char* url, char* scheme, size_t scheme_size, char* user, size_t user_size,
    char* pass, size_t pass_size, char* host, size_t host_size, char* path, size_t path_size,
    int* port)
{
    clear(scheme, scheme_size);
    clear(user, user_size);
    clear(pass, pass_size);
    clear(host, host_size);
    clear(path, path_size);
    if (port) {
        *port = -1;
    }
    if (!url) {
        return;
    }
    const std::string_view text(url);
    UrlParts parts;
    if (!locate_parts(text, parts)) {
        copy_cut(path, path_size, text);
        return;
    }
    copy_cut(scheme, scheme_size, parts.scheme);
    copy_cut(path, path_size, parts.rest);
    std::string_view auth = parts.authority;
    if (auth.empty()) {
        return;
    }

    const size_t at = auth.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view cred = auth.substr(0, at);
        const size_t earlier = cred.rfind('@');
        if (earlier != std::string_view::npos) {
            cred = cred.substr(earlier + 1);
        }
        const size_t colon = cred.find(':');
        if (colon != std::string_view::npos) {
            copy_cut(user, user_size, decoded(cred.substr(0, colon)));
            copy_cut(pass, pass_size, decoded(cred.substr(colon + 1)));
        }
        auth = auth.substr(at + 1);
    }

    std::string_view port_text;
    bool has_port = false;
    const size_t close = auth.find(']');
    if (!auth.empty() && auth.front() == '[' && close != std::string_view::npos) {
        copy_cut(host, host_size, auth.substr(1, close - 1));
        if (close + 1 < auth.size() && auth[close + 1] == ':') {
            port_text = auth.substr(close + 2);
            has_port = true;
        }
    } else {
        const size_t colon = auth.find(':');
        copy_cut(host, host_size, auth.substr(0, colon));
        if (colon != std::string_view::npos) {
            port_text = auth.substr(colon + 1);
            has_port = true;
        }
    }
    if (has_port && port) {
        *port = parse_port(port_text);
    }
}

namespace {

// An SRT source carries its encryption secret as a query option; it is as
// secret as a password, so its value is replaced wherever it occurs.
void mask_passphrases(std::string& text)
{
    constexpr std::string_view kKey = "passphrase=";
    const size_t query = text.find('?');
    if (query == std::string::npos) {
        return;
    }
    for (size_t at = text.find(kKey, query); at != std::string::npos; at = text.find(kKey, at + 1)) {
        if (text[at - 1] != '?' && text[at - 1] != '&') {
            continue;
        }
        const size_t value = at + kKey.size();
        const size_t end = text.find('&', value);
        text.replace(value, (end == std::string::npos ? text.size() : end) - value, "***");
    }
}

} // namespace

const char* url_strip_userinfo(const char* url, char* out, size_t size)
{
    if (!out || size == 0) {
        return "";
    }
    if (!url) {
        out[0] = '\0';
        return out;
    }
    // Masking first: a passphrase may hold the colon that would otherwise be
    // read as the scheme's, and the user parts must be found in the text as
    // it is finally shown. Removing one user part can expose another (a "//"
    // that follows it now opens the authority), so strip until none is left.
    // Each round shortens the text, so this ends.
    std::string text(url);
    mask_passphrases(text);
    for (;;) {
        UrlParts parts;
        if (!locate_parts(text, parts)) {
            break;
        }
        const size_t at = parts.authority.rfind('@');
        if (at == std::string_view::npos) {
            break;
        }
        text.erase(parts.authority_pos, at + 1);
    }
    copy_cut(out, size, text);
    return out;
}
