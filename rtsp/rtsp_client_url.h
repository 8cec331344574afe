#pragma once
// The URLs of the RTSP client: the schemes it takes (rtsp, and RTSP tunnelled
// over http, https, ws and wss), the split and check of the URL it is
// started with, and the forms of the server's place that a session keeps
// (its URL, its request URL, the URL a tunnel connects to).

#include "http/auth.h"
#include "rtsp/rtsp_session.h"

#include <cstddef>
#include <string>

struct RtspScheme {
    const char* name;
    int default_port;
    bool http; // RTSP over HTTP (http, https)
    bool ws;   // RTSP over WebSocket (ws, wss)
};

// The scheme named `scheme` (case-insensitive), or null for one the client
// does not take.
const RtspScheme* rtsp_scheme_of(const char* scheme);

// The URL the client is started with, split.
struct RtspClientUrl {
    char scheme[32];
    // One byte more than the credential fields: a value that fills them is
    // one that did not fit, and is refused rather than cut.
    char user[sizeof AUTH_INFO::auth_name + 1];
    char pass[sizeof AUTH_INFO::auth_pwd + 1];
    char host[100];
    char path[200];
    int port = -1;                      // -1 when the URL has none
    const RtspScheme* info = nullptr;   // the scheme's entry
};

// Splits `url` into `out`. False when its scheme is not taken, it names no
// host, or its credentials do not fit the session.
bool rtsp_client_url_parse(const char* url, RtspClientUrl* out);

// Room for "scheme://host:port/path" of a session.
constexpr size_t kRtspUrlText = sizeof RtspClientUrl::scheme + sizeof RcuaSession::host + sizeof RcuaSession::path + 16;

// Writes "scheme://host:port/path" (the '/' put in when the path lacks it)
// into `out` of `size` bytes, cut to fit. Returns the length of the whole
// text (as snprintf).
int rtsp_format_url(char* out, size_t size, const char* scheme, const char* host, int port, const char* path);

// The session's request URL from its host, port and path:
// "rtsp://host:port/path", an IPv6 host in brackets.
void rtsp_set_request_url(RcuaSession& s);

// The URL a tunnel connects to: the session's URL with an IPv6 host in
// brackets, as the HTTP side needs it.
std::string rtsp_tunnel_url(const RcuaSession& s);
