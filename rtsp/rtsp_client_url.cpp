// The RTSP client's URLs: its schemes, the split of the URL it is started
// with, and the session's URL, request URL and tunnel URL.

#include "rtsp/rtsp_client_url.h"

#include "base/net_util.h"
#include "base/url.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

namespace {

// Looks schemes up in a fixed table, splits and checks the start URL, and builds URL text from
// host, port and path. A parsed URL's info points into this static table, so nobody frees it. All
// three builders add a missing slash, but rtsp_format_url writes the host as given, without IPv6
// brackets.
constexpr RtspScheme kSchemes[] = {
    { "rtsp", 554, false, false },
    { "http", 80, true, false },
    { "https", 443, true, false },
    { "ws", 80, false, true },
    { "wss", 443, false, true },
};

} // namespace

const RtspScheme* rtsp_scheme_of(const char* scheme)
{
    const RtspScheme* info = nullptr;
    for (const RtspScheme& sc : kSchemes) {
        if (strcasecmp(scheme, sc.name) == 0) {
            info = &sc;
        }
    }
    return info;
}

bool rtsp_client_url_parse(const char* url, RtspClientUrl* out)
{
    url_split(url, out->scheme, sizeof out->scheme, out->user, sizeof out->user, out->pass, sizeof out->pass,
        out->host, sizeof out->host, out->path, sizeof out->path, &out->port);
    // The terminating NUL must fit too: for an N-byte field, N-1 characters pass and N are
    // refused.
    const bool credentials_fit
        = std::strlen(out->user) < sizeof AUTH_INFO::auth_name && std::strlen(out->pass) < sizeof AUTH_INFO::auth_pwd;
    out->info = rtsp_scheme_of(out->scheme);
    // A URL without a port still passes; the scheme's default is not filled in here.
    return out->info && out->host[0] && credentials_fit;
}

int rtsp_format_url(char* out, size_t size, const char* scheme, const char* host, int port, const char* path)
{
    const char* sep = path[0] == '/' ? "" : "/";
    return std::snprintf(out, size, "%s://%s:%d%s%s", scheme, host, port, sep, path);
}

void rtsp_set_request_url(RcuaSession& s)
{
    const char* sep = s.path[0] == '/' ? "" : "/";
    const bool v6 = is_ipv6_addr(s.host);
    std::snprintf(s.request_url, sizeof s.request_url, v6 ? "rtsp://[%s]:%d%s%s" : "rtsp://%s:%d%s%s", s.host,
        s.port, sep, s.path);
}

std::string rtsp_tunnel_url(const RcuaSession& s)
{
    // Only the scheme comes from s.url, so wss stays wss; the rest comes from the session's own
    // fields.
    const char* end = std::strstr(s.url, "://");
    const bool v6 = is_ipv6_addr(s.host);
    return std::string(s.url, end ? static_cast<size_t>(end - s.url) : 0) + "://" + (v6 ? "[" : "") + s.host
        + (v6 ? "]:" : ":") + std::to_string(s.port) + (s.path[0] == '/' ? "" : "/") + s.path;
}
