// Following a redirect on arbitrary bytes: resolving a server's Location
// against the URL asked, and moving a connection record to it, with the
// properties every result must have: an absolute URL with a host, no user
// information, no control byte, bounded; a record that stays where it was on
// a refusal, never goes from TLS to plain, and keeps the credentials only
// for the same host.
//
// Input: the URL asked, a newline, then the Location.

#include "base/net_buf.h"
#include "http/http_cln.h"
#include "http/http_msg.h"
#include "http/http_redirect.h"

#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

void check(bool ok)
{
    if (!ok) {
        std::abort();
    }
}

void check_resolved(const std::string& base, const std::string& location, const std::string& out)
{
    if (out.empty()) {
        return;
    }
    check(out.size() <= base.size() + location.size() + 8);
    check(!http_url_scheme(out).empty());
    for (const char c : out) {
        const unsigned char u = static_cast<unsigned char>(c);
        check(u > 0x20 && u != 0x7F);
    }
    check(out.find('#') == std::string::npos);
    const size_t start = out.find("://") + 3;
    const size_t end = out.find_first_of("/?", start);
    const std::string authority = out.substr(start, end == std::string::npos ? std::string::npos : end - start);
    check(authority.find('@') == std::string::npos);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = sys_buf_init(16) && http_msg_buf_init(8);
    if (!ready) {
        return 0;
    }
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t nl = input.find('\n');
    const std::string base = input.substr(0, nl);
    const std::string location = nl == std::string::npos ? std::string() : input.substr(nl + 1);
    const std::string loc_text = location.c_str(); // up to a NUL, as a header value is
    const std::string resolved = http_resolve_location(base, loc_text.c_str());
    check_resolved(base, loc_text, resolved);
    if (!resolved.empty()) {
        check(http_same_host(resolved, resolved));
        check(http_same_host(base, resolved) == http_same_host(resolved, base));
    }

    // The same redirect as an answer held by a connection record.
    auto cln = std::make_unique<HTTP_CLN>();
    if (!http_cln_set_url(cln.get(), base.c_str(), "user", "secret")) {
        return 0;
    }
    const std::string answer = "HTTP/1.1 302 Found\r\nLocation: " + loc_text + "\r\nContent-Length: 0\r\n\r\n";
    HTTP_MSG* msg = http_get_msg_buf(static_cast<int>(answer.size()) + 1);
    if (!msg) {
        return 0;
    }
    std::memcpy(msg->msg_buf, answer.data(), answer.size());
    msg->msg_buf[answer.size()] = '\0';
    if (http_msg_parse_part1(msg->msg_buf, static_cast<int>(answer.size()), msg) <= 0) {
        http_free_msg(msg);
        return 0;
    }
    cln->rx_msg = msg;
    const std::string host = cln->host;
    const std::string url = cln->url;
    const uint32_t port = cln->port;
    const bool tls = (cln->flags & HTTP_CLN_FLAG_TLS) != 0;
    const std::string password = cln->auth_info.auth_pwd;
    int hops = size > 0 ? data[0] % (kMaxRedirectHops + 2) : 0;
    const int hops_before = hops;
    if (http_cln_follow_redirect(cln.get(), &hops, "fuzz")) {
        check(hops == hops_before + 1 && hops <= kMaxRedirectHops);
        check(cln->host[0] != '\0' && cln->url[0] == '/');
        check(!tls || (cln->flags & HTTP_CLN_FLAG_TLS));
        check(cln->rx_msg == nullptr);
        // The password (the URL's own, or the one given) stays only on the
        // same host.
        const bool same = strcasecmp(cln->host, host.c_str()) == 0;
        check(same ? password == cln->auth_info.auth_pwd : cln->auth_info.auth_pwd[0] == '\0');
    } else {
        check(hops == hops_before);
        check(host == cln->host && url == cln->url && port == cln->port);
    }
    return 0;
}
