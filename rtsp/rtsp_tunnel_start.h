#pragma once
// Starting RTSP over a tunnel. Both kinds connect to the target and send the
// first bytes of the tunnel; the transport returned then carries RTSP like a
// plain connection.

#include "rtsp/rtsp_transport.h"
#include "rtsp/rtsp_tunnel.h"

#include <memory>
#include <mutex>

struct RtspTunnel {
    std::unique_ptr<RtspTransport> transport; // null when the tunnel failed
    bool auth_failed = false;                 // the server refused the credentials
};

// RTSP over HTTP: a GET connection that receives and a POST connection that
// sends Base64. `write_lock` as for rtsp_make_tcp_transport.
RtspTunnel rtsp_over_http_start(const RtspTunnelTarget& target, std::timed_mutex& write_lock);
// RTSP over WebSocket (sub-protocol "rtsp.onvif.org"), binary frames.
RtspTunnel rtsp_over_ws_start(const RtspTunnelTarget& target, std::timed_mutex& write_lock);
