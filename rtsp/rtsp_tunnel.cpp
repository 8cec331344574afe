/*
 * Carries out the HTTP opening exchange that the tunnels start from, and writes their bytes
 * afterwards. Opening loops over connect, send and wait for an answer, following redirects and
 * answering one 401 with credentials, until some other status arrives for the caller to judge. The
 * connection object holds the state between rounds: url, authentication data, descriptor and last
 * answer. Request heads come from the caller without Authorization line or closing blank line, as
 * both are appended just before sending.
 */
#include "rtsp/rtsp_tunnel.h"

#include "base/log.h"
#include "base/net_util.h"
#include "base/sys_os.h"
#include "http/http_redirect.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr int kSocketBufferBytes = 2 * 1024 * 1024;

void set_buffers(const HTTP_CLN& cln, const char* tag)
{
    const int size = kSocketBufferBytes;
    if (setsockopt(cln.cfd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
        log_print(LL_WARN, "%s, setsockopt SO_RCVBUF error!\n", tag);
    }
    if (setsockopt(cln.cfd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) {
        log_print(LL_WARN, "%s, setsockopt SO_SNDBUF error!\n", tag);
    }
}

// `method` must match the one in `head`, since it is handed to the builder of the Authorization
// line.
bool connect_and_send(HTTP_CLN& cln, int timeout_ms, const char* tag, const std::string& head, const char* method)
{
    if (!http_cln_connect(&cln, timeout_ms, tag)) {
        return false;
    }
    set_buffers(cln, tag);
    char auth[1024];
    const int auth_len = http_build_auth_line(&cln, method, auth, sizeof auth);
    std::string request = head;
    // A length of 0 or less adds no line, and the request goes out without credentials.
    request.append(auth, static_cast<size_t>(auth_len > 0 ? auth_len : 0));
    request += "\r\n";
    // The Authorization line is left out of the log.
    log_print(LL_DEBUG, "TX >> %s\r\n\r\n", head.c_str());
    const int len = static_cast<int>(request.size());
    if (rtsp_tunnel_send_all(cln, request.data(), len, timeout_ms) != len) {
        log_print(LL_ERROR, "%s, http_cln_tx failed\r\n", tag);
        return false;
    }
    return true;
}

} // namespace

// Ok means only that an answer other than a redirect or 401 arrived; even a 404 counts, so callers
// check the status. With Ok, rx_msg is not null.
TunnelOpen rtsp_tunnel_open(HTTP_CLN& cln, const RtspTunnelTarget& target, const char* tag, const char* method,
    const std::function<std::string()>& head)
{
    if (!http_cln_set_url(&cln, target.url, target.user, target.pass)) {
        log_print(LL_ERROR, "%s, unusable url\r\n", tag);
        return TunnelOpen::Failed;
    }
    // Each place (the first and every redirect) is asked at most twice, the
    // second time with the credentials after a 401.
    int hops = 0;
    // If kMaxRedirectHops were 3, that would be 4 places and at most 8 requests.
    for (int attempt = 0; attempt < 2 * (kMaxRedirectHops + 1); ++attempt) {
        if (!connect_and_send(cln, target.conn_timeout_ms, tag, head(), method)) {
            return TunnelOpen::Failed;
        }
        if (!http_cln_rx_timeout(&cln, target.conn_timeout_ms) || !cln.rx_msg) {
            log_print(LL_ERROR, "%s, http_cln_rx_timeout failed\r\n", tag);
            return TunnelOpen::Failed;
        }
        if (http_is_redirect(cln.rx_msg->msg_sub_type)) {
            if (!http_cln_follow_redirect(&cln, &hops, tag)) {
                return TunnelOpen::Failed;
            }
            continue;
        }
        if (cln.rx_msg->msg_sub_type != 401) {
            return TunnelOpen::Ok;
        }
        // The flag marks that credentials are already in use, so another 401 is final and
        // repeating the request would not help.
        if (cln.flags & HTTP_CLN_FLAG_AUTH) {
            log_print(LL_ERROR, "%s, authentication failed: %s:%u refused the credentials\r\n", tag, cln.host,
                cln.port);
            return TunnelOpen::AuthFailed;
        }
        if (!cln.auth_info.auth_name[0]) {
            log_print(LL_ERROR, "%s, authentication failed: %s:%u demands credentials and none are set\r\n", tag,
                cln.host, cln.port);
            return TunnelOpen::AuthFailed;
        }
        http_cln_auth_set(&cln, nullptr, nullptr);
        // Drops this connection; the next round connects anew and sends the head with the
        // Authorization line.
        http_cln_free(&cln);
    }
    return TunnelOpen::Failed;
}

// For POST requests only, as the method is fixed here. It does not wait for an answer.
bool rtsp_tunnel_connect_send(HTTP_CLN& cln, int timeout_ms, const char* tag, const std::string& request)
{
    return connect_and_send(cln, timeout_ms, tag, request, "POST");
}

// Returns the bytes written, fewer than `len` on error or timeout. The deadline is checked only
// when a write makes no progress, so even a timeout of 0 gets one attempt.
int rtsp_tunnel_send_all(HTTP_CLN& cln, const void* data, int len, int timeout_ms)
{
    const uint64_t deadline = sys_os_get_mono_ms() + static_cast<uint64_t>(timeout_ms > 0 ? timeout_ms : 0);
    const auto* p = static_cast<const uint8_t*>(data);
    int done = 0;
    while (done < len) {
        // Cleared so that a failure which sets no errno is not mistaken for a leftover EAGAIN and
        // retried.
        errno = 0;
        const int n = http_cln_tx(&cln, p + done, len - done);
        if (n > 0) {
            done += n;
            continue;
        }
        const int err = errno;
        if (n < 0 && err != EAGAIN && err != EWOULDBLOCK && err != EINTR) {
            break;
        }
        const uint64_t now = sys_os_get_mono_ms();
        if (now >= deadline || cln.cfd <= 0) {
            break;
        }
        pollfd pfd { cln.cfd, POLLOUT, 0 };
        // Waits in slices of at most 100 ms and then tries again whatever poll reports: with 250
        // ms left and no room, 100, 100 and 50.
        poll(&pfd, 1, static_cast<int>(std::min<uint64_t>(deadline - now, 100)));
    }
    return done;
}

std::string rtsp_tunnel_host_port(const HTTP_CLN& cln)
{
    // A colon in the host marks an IPv6 literal, which needs brackets to keep the port apart:
    // "::1" with port 80 gives "[::1]:80".
    const bool v6 = std::strchr(cln.host, ':') != nullptr;
    return (v6 ? "[" : "") + std::string(cln.host) + (v6 ? "]:" : ":") + std::to_string(cln.port);
}
