#pragma once
// What the HTTP and WebSocket tunnels share: opening the HTTP connection,
// the request that starts the tunnel and its answer (once more with
// credentials after a 401), and writing a whole buffer on a connection.

#include "http/http_cln.h"

#include <functional>
#include <string>

// Where a tunnel goes: the client's `url`, whose scheme chooses TLS (https
// and wss).
struct RtspTunnelTarget {
    const char* url;  // the client's URL, without credentials
    const char* user; // for a server that demands them on the tunnel itself
    const char* pass;
    int conn_timeout_ms;
};

enum class TunnelOpen {
    Ok,         // the answer is in cln.rx_msg
    Failed,     // logged
    AuthFailed, // the server refused the credentials (logged)
};

// Connects `cln` (set up from the target's URL) and sends the request that
// `head` writes (request line and header lines, without Authorization and
// the closing empty line), then reads its answer. A 401 is answered once
// with credentials on a new connection; a second one is AuthFailed. A
// redirect is followed on a new connection (http_cln_follow_redirect: at
// most kMaxRedirectHops, never from https to http; a refused one is Failed),
// and `head` is asked again for the new place. `tag`
// names the caller in log lines; `method` is the request's method for
// Digest.
TunnelOpen rtsp_tunnel_open(HTTP_CLN& cln, const RtspTunnelTarget& target, const char* tag, const char* method,
    const std::function<std::string()>& head);

// Connects `cln` (host, port, flags already set) and sends `request` whole:
// for the second connection of a tunnel, which is not answered.
bool rtsp_tunnel_connect_send(HTTP_CLN& cln, int timeout_ms, const char* tag, const std::string& request);

// Writes `len` bytes whole within `timeout_ms`. Returns the bytes written.
int rtsp_tunnel_send_all(HTTP_CLN& cln, const void* data, int len, int timeout_ms);

// "host:port" for a Host header, the host in brackets when it is an IPv6
// address.
std::string rtsp_tunnel_host_port(const HTTP_CLN& cln);
