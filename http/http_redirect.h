#pragma once
// Following a redirect answer (HTTP, and RTSP, which shares its codes and its
// Location header): where a Location leads from the URL that was asked,
// whether the credentials may go along, and moving an HTTP connection record
// to the new place. A server's Location is outside input: it is bounded,
// cleaned of user information and never followed more than kMaxRedirectHops
// times for one request, nor from https to http.

#include <string>

struct HTTP_CLN;

// Redirects followed for one request; the next one is refused.
constexpr int kMaxRedirectHops = 3;
// The longest Location taken.
constexpr size_t kMaxLocationLength = 1024;

// 301, 302, 303, 307 and 308: the answers an HTTP client follows. 305 (use
// a proxy) is not one: a server must not be able to choose the proxy.
bool http_is_redirect(int status);

// The absolute URL that `location` leads to from `base` (an absolute URL
// without user information): an absolute URL, a scheme-relative one
// ("//host/path"), an absolute path, a query, or a path relative to the
// base's last '/'. User information and a fragment in `location` are
// dropped, leading and trailing blanks ignored. Empty when there is nothing
// usable: no text, more than kMaxLocationLength bytes, a control byte or a
// blank inside, no host.
std::string http_resolve_location(const std::string& base, const char* location);

// The scheme of an absolute URL, lower case ("" when it has none).
std::string http_url_scheme(const std::string& url);

// True when both URLs name the same host (case-insensitive; the port is not
// compared): the credentials given for one may be sent to the other.
bool http_same_host(const std::string& a, const std::string& b);

// Logs why a redirect from `from` to `location` was not followed, or (with
// `why` null) that it was: ERROR or INFO. The URLs are shown without user
// information and the Location cut and cleaned of control bytes. A server
// decides how often this is called, so the lines are bounded process-wide
// to a few per second (refusals and followed redirects each); how many were
// left out is told with the next one.
void http_log_redirect(const char* tag, const std::string& from, const char* location, const char* why);

// Where the redirect from `from` to `location`, after `hops` redirects
// already followed, leads: the absolute URL, or "" (logged with `tag`)
// when it may not be followed, for more than kMaxRedirectHops or no usable
// Location. What the scheme may be is the caller's to check.
std::string http_redirect_target(const char* tag, const std::string& from, const char* location, int hops);

// https and wss: the schemes that run inside TLS.
bool http_scheme_encrypted(const std::string& scheme);

// `cln->rx_msg` is a redirect answer to the request for cln's URL: releases
// the connection and points `cln` at the Location, counting the hop in
// `hops`. The credentials stay only when the new host is the same; they are
// put in use again only after a new 401. False (logged) when the redirect is
// not followed: no usable Location, more than kMaxRedirectHops, from https
// to http, or not an http(s)/ws(s) URL; `cln` is left as it was then.
bool http_cln_follow_redirect(HTTP_CLN* cln, int* hops, const char* tag);
