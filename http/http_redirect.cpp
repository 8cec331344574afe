// Following redirects: resolving a Location, the host rule for credentials,
// the bounded log lines, and moving an HTTP connection record.

#include "http/http_redirect.h"

#include "base/log.h"
#include "base/sys_os.h"
#include "base/url.h"
#include "http/http_cln.h"
#include "http/http_msg.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

// Redirect lines written per second, over all connections.
constexpr int kLinesPerSecond = 10;
// A Location is shown at most this long.
constexpr size_t kShownLocation = 200;

struct LineBudget {
    std::mutex lock;
    uint64_t second = 0;
    int written = 0;
    int held = 0;
};

// One budget for the redirects followed, one for those refused: a burst of
// the one never hides the other.
LineBudget& budget(bool refused)
{
    static LineBudget followed_lines;
    static LineBudget refused_lines;
    return refused ? refused_lines : followed_lines;
}

// Where the authority of an absolute URL ends (the first '/', '?' or '#'
// behind "scheme://"), or npos when `url` has no "://".
size_t authority_end(const std::string& url, size_t* start)
{
    const size_t sep = url.find("://");
    if (sep == std::string::npos) {
        return std::string::npos;
    }
    *start = sep + 3;
    const size_t end = url.find_first_of("/?#", *start);
    return end == std::string::npos ? url.size() : end;
}

// The URL without user information in its authority.
std::string without_userinfo(const std::string& url)
{
    size_t start = 0;
    const size_t end = authority_end(url, &start);
    if (end == std::string::npos) {
        return url;
    }
    const size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < start) {
        return url;
    }
    return url.substr(0, start) + url.substr(at + 1);
}

// No blank and no control byte: what a URL on the wire may hold.
bool printable(const std::string& text)
{
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F) {
            return false;
        }
    }
    return true;
}

bool has_scheme(const std::string& text)
{
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    for (size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':') {
            return text.compare(i, 3, "://") == 0;
        }
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    return false;
}

std::string host_of(const std::string& url)
{
    char host[256];
    url_split(url.c_str(), nullptr, 0, nullptr, 0, nullptr, 0, host, sizeof host, nullptr, 0, nullptr);
    return host;
}

// A Location as it may be shown: printable bytes only, cut.
std::string shown_location(const char* location)
{
    std::string out;
    for (const char* p = location ? location : ""; *p && out.size() < kShownLocation; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
    char clean[kShownLocation + 1];
    return url_strip_userinfo(out.c_str(), clean, sizeof clean);
}

std::string cln_url(const HTTP_CLN& cln)
{
    const bool v6 = std::strchr(cln.host, ':') != nullptr;
    return std::string((cln.flags & HTTP_CLN_FLAG_TLS) ? "https" : "http") + "://" + (v6 ? "[" : "") + cln.host
        + (v6 ? "]:" : ":") + std::to_string(cln.port) + cln.url;
}

} // namespace

bool http_is_redirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string http_url_scheme(const std::string& url)
{
    if (!has_scheme(url)) {
        return {};
    }
    std::string scheme = url.substr(0, url.find(':'));
    for (char& c : scheme) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return scheme;
}

std::string http_resolve_location(const std::string& base, const char* location)
{
    if (!location) {
        return {};
    }
    std::string loc(location);
    const size_t first = loc.find_first_not_of(" \t");
    const size_t last = loc.find_last_not_of(" \t\r\n");
    if (first == std::string::npos || last == std::string::npos) {
        return {};
    }
    loc = loc.substr(first, last - first + 1);
    if (loc.size() > kMaxLocationLength || !printable(loc)) {
        return {};
    }
    const size_t hash = loc.find('#');
    if (hash != std::string::npos) {
        loc.resize(hash);
    }

    std::string out;
    size_t base_start = 0;
    const size_t base_end = authority_end(base, &base_start);
    if (has_scheme(loc)) {
        out = loc;
    } else if (base_end == std::string::npos) {
        return {};
    } else if (loc.compare(0, 2, "//") == 0) {
        out = base.substr(0, base_start - 2) + loc;
    } else if (!loc.empty() && loc[0] == '/') {
        out = base.substr(0, base_end) + loc;
    } else {
        // The base's path without its query; the new text replaces what
        // follows its last '/'.
        const size_t query = base.find_first_of("?#", base_end);
        const std::string path = base.substr(base_end, query == std::string::npos ? std::string::npos : query - base_end);
        if (!loc.empty() && loc[0] == '?') {
            out = base.substr(0, base_end) + (path.empty() ? "/" : path) + loc;
        } else {
            const size_t slash = path.rfind('/');
            const std::string dir = slash == std::string::npos ? "/" : path.substr(0, slash + 1);
            out = base.substr(0, base_end) + dir + loc;
        }
    }
    out = without_userinfo(out);
    // "scheme://host?query" asks for the root: the path is written out, so
    // that a request line always carries one.
    size_t out_start = 0;
    const size_t out_end = authority_end(out, &out_start);
    if (out_end != std::string::npos && out_end < out.size() && out[out_end] == '?') {
        out.insert(out_end, "/");
    }
    // A base that is no URL (or not a clean one) gives nothing that is one.
    if (!has_scheme(out) || !printable(out) || host_of(out).empty()) {
        return {};
    }
    return out;
}

bool http_same_host(const std::string& a, const std::string& b)
{
    const std::string ha = host_of(a);
    return !ha.empty() && strcasecmp(ha.c_str(), host_of(b).c_str()) == 0;
}

void http_log_redirect(const char* tag, const std::string& from, const char* location, const char* why)
{
    LineBudget& b = budget(why != nullptr);
    int held = 0;
    {
        std::lock_guard<std::mutex> guard(b.lock);
        const uint64_t second = sys_os_get_mono_ms() / 1000;
        if (second != b.second) {
            b.second = second;
            b.written = 0;
        }
        if (b.written >= kLinesPerSecond) {
            ++b.held;
            return;
        }
        ++b.written;
        held = b.held;
        b.held = 0;
    }
    if (held > 0) {
        log_print(LL_WARN, "%s, %d redirect lines left out\r\n", tag, held);
    }
    char shown_from[kShownLocation + 1];
    url_strip_userinfo(from.c_str(), shown_from, sizeof shown_from);
    const std::string to = shown_location(location);
    if (why) {
        log_print(LL_ERROR, "%s, redirect from %s to %s refused: %s\r\n", tag, shown_from, to.c_str(), why);
    } else {
        log_print(LL_INFO, "%s, %s redirects to %s\r\n", tag, shown_from, to.c_str());
    }
}

std::string http_redirect_target(const char* tag, const std::string& from, const char* location, int hops)
{
    const std::string to = http_resolve_location(from, location);
    if (hops >= kMaxRedirectHops) {
        http_log_redirect(tag, from, to.empty() ? location : to.c_str(), "more than 3 redirects");
        return "";
    }
    if (to.empty()) {
        http_log_redirect(tag, from, location, "no usable Location");
    }
    return to;
}

bool http_scheme_encrypted(const std::string& scheme) { return scheme == "https" || scheme == "wss"; }

bool http_cln_follow_redirect(HTTP_CLN* cln, int* hops, const char* tag)
{
    if (!cln || !hops || !cln->rx_msg) {
        return false;
    }
    const std::string from = cln_url(*cln);
    const HDRV* h = http_get_header(cln->rx_msg, "Location");
    const char* location = h && h->value_string ? h->value_string : "";
    const std::string to = http_redirect_target(tag, from, location, *hops);
    if (to.empty()) {
        return false;
    }
    const std::string scheme = http_url_scheme(to);
    const bool tls = http_scheme_encrypted(scheme);
    if (!tls && scheme != "http" && scheme != "ws") {
        http_log_redirect(tag, from, to.c_str(), "not an http URL");
        return false;
    }
    if ((cln->flags & HTTP_CLN_FLAG_TLS) && !tls) {
        http_log_redirect(tag, from, to.c_str(), "from https to http");
        return false;
    }
    const bool same = http_same_host(from, to);
    AUTH_INFO kept {};
    if (same) {
        std::memcpy(kept.auth_name, cln->auth_info.auth_name, sizeof kept.auth_name);
        std::memcpy(kept.auth_pwd, cln->auth_info.auth_pwd, sizeof kept.auth_pwd);
    }
    // Tried on a record of its own first: on a refusal `cln` stays as it was.
    const auto probe = std::make_unique<HTTP_CLN>();
    if (!http_cln_set_url(probe.get(), to.c_str(), nullptr, nullptr)) {
        http_log_redirect(tag, from, to.c_str(), "no usable Location");
        return false;
    }
    http_log_redirect(tag, from, to.c_str(), nullptr);
    // How the caller reads answers holds at the new place too.
    const uint32_t stream = cln->flags & HTTP_CLN_FLAG_STREAM;
    http_cln_free(cln);
    http_cln_set_url(cln, to.c_str(), kept.auth_name, kept.auth_pwd);
    cln->flags |= stream;
    explicit_bzero(&kept, sizeof kept);
    ++*hops;
    return true;
}
