// RTSP over HTTP: the server's bytes come unencoded on the answer of a GET
// request, the client's go Base64-encoded in the body of a POST request;
// both carry the same session cookie so the server can pair them.

#include "rtsp/rtsp_tunnel_start.h"

#include "base/log.h"
#include "base/secure_random.h"
#include "base/sys_os.h"
#include "rtsp/rtsp_rx_demux.h"
#include "util/base64.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kStartTag = "rtsp_over_http_start";
constexpr const char* kUserAgent = "Wrenfield rtsp client";

// A cookie nobody can guess: it is all that ties the POST connection to
// the GET connection, so whoever knows it can inject requests.
std::string make_cookie()
{
    uint8_t bytes[16];
    if (!sys_random_bytes(bytes, sizeof bytes)) {
        return {};
    }
    char text[2 * sizeof bytes + 1];
    for (size_t i = 0; i < sizeof bytes; ++i) {
        std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
    }
    return text;
}

std::string common_head(const char* method, const HTTP_CLN& cln, const std::string& cookie)
{
    return std::string(method) + " " + cln.url + " HTTP/1.1\r\nHost: " + rtsp_tunnel_host_port(cln)
        + "\r\nUser-Agent: " + kUserAgent + "\r\nx-sessioncookie: " + cookie + "\r\n";
}

class HttpTunnel final : public RtspTransport {
public:
    HttpTunnel(std::unique_ptr<HTTP_CLN> get, std::unique_ptr<HTTP_CLN> post, std::timed_mutex& write_lock)
        : get_(std::move(get))
        , post_(std::move(post))
        , write_lock_(write_lock)
    {
        // Whatever the server sent behind its answer is the start of the
        // RTSP stream: it is handed on before anything read later.
        rest_.resize(static_cast<size_t>(http_cln_rest_len(get_.get())));
        rest_.resize(static_cast<size_t>(http_cln_take_rest(get_.get(), rest_.data(), static_cast<int>(rest_.size()))));
    }
    ~HttpTunnel() override { close(); }

    int control_fd() const override { return get_->cfd; }

    int receive(RtspRxDemux& demux) override
    {
        if (!rest_.empty()) {
            const int r = demux.feed(rest_.data(), static_cast<int>(rest_.size()));
            rest_.clear();
            rest_.shrink_to_fit();
            return r;
        }
        if (get_->cfd <= 0) {
            return -1;
        }
        const int n = http_cln_read(get_.get(), demux.read_ptr(), demux.read_room());
        if (n == HTTP_CLN_AGAIN) {
            return 2;
        }
        if (n <= 0) {
            log_print(LL_WARN, "%s, ret = %d, err = %s\r\n", "rtsp_over_http_rx", n,
                n == 0 ? "connection closed" : sys_os_get_err_str());
            return -1;
        }
        return demux.commit(n);
    }

    bool buffered() const override { return !rest_.empty() || http_cln_pending(get_.get()); }

    int send(const char* data, int len, int timeout_ms) override
    {
        const iovec iov { const_cast<char*>(data), static_cast<size_t>(len) };
        return rtsp_write_under_lock(write_lock_, timeout_ms, [&](int time_left_ms) { return send_locked(&iov, 1, time_left_ms); });
    }

    // The pieces are gathered so that the Base64 groups run across them; the
    // buffers are only touched under the write lock and grow to the largest
    // unit once.
    int send_locked(const iovec* iov, int iovcnt, int timeout_ms) override
    {
        if (post_->cfd <= 0) {
            return -1;
        }
        size_t total = 0;
        for (int i = 0; i < iovcnt; ++i) {
            total += iov[i].iov_len;
        }
        if (plain_.size() < total) {
            plain_.resize(total);
        }
        size_t at = 0;
        for (int i = 0; i < iovcnt; ++i) {
            std::memcpy(plain_.data() + at, iov[i].iov_base, iov[i].iov_len);
            at += iov[i].iov_len;
        }
        const size_t text_size = (total + 2) / 3 * 4 + 1;
        if (encoded_.size() < text_size) {
            encoded_.resize(text_size);
        }
        const int text_len = base64_encode(plain_.data(), static_cast<int>(total), encoded_.data(),
            static_cast<int>(encoded_.size()));
        if (text_len <= 0 && total > 0) {
            return 0;
        }
        const int sent = rtsp_tunnel_send_all(*post_, encoded_.data(), text_len, timeout_ms);
        return sent == text_len ? static_cast<int>(total) : 0;
    }

    void shutdown() override
    {
        http_cln_shutdown(get_.get());
        http_cln_shutdown(post_.get());
    }

    void close() override
    {
        http_cln_free(get_.get());
        http_cln_free(post_.get());
    }

    bool encrypted() const override { return (get_->flags & HTTP_CLN_FLAG_TLS) != 0; }

private:
    std::unique_ptr<HTTP_CLN> get_;
    std::unique_ptr<HTTP_CLN> post_;
    std::timed_mutex& write_lock_;
    std::vector<uint8_t> rest_;
    std::vector<uint8_t> plain_;
    std::vector<char> encoded_;
};

// The POST connection goes where the GET connection went, with its TLS
// setting and its credentials (a server that demanded them for the GET
// demands them here too).
std::unique_ptr<HTTP_CLN> post_like(const HTTP_CLN& get)
{
    auto post = std::make_unique<HTTP_CLN>();
    post->flags = get.flags;
    post->port = get.port;
    std::memcpy(post->host, get.host, sizeof post->host);
    std::memcpy(post->url, get.url, sizeof post->url);
    post->auth_mode = get.auth_mode;
    post->auth_info = get.auth_info;
    return post;
}

} // namespace

RtspTunnel rtsp_over_http_start(const RtspTunnelTarget& target, std::timed_mutex& write_lock)
{
    RtspTunnel out;
    const std::string cookie = make_cookie();
    if (cookie.empty()) {
        log_print(LL_ERROR, "%s, no random source for the session cookie\r\n", kStartTag);
        return out;
    }
    auto get = std::make_unique<HTTP_CLN>();
    const TunnelOpen opened = rtsp_tunnel_open(*get, target, kStartTag, "GET", [&] {
        return common_head("GET", *get, cookie)
            + "Accept: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n";
    });
    if (opened != TunnelOpen::Ok) {
        out.auth_failed = opened == TunnelOpen::AuthFailed;
        return out;
    }
    const HTTP_MSG* answer = get->rx_msg;
    if (answer->msg_sub_type != 200 || answer->ctt_type != HTTP_CTT_RTSP_TUNNELLED) {
        log_print(LL_ERROR, "%s, msg_sub_type=%d, ctt_type=%d\r\n", kStartTag, answer->msg_sub_type,
            answer->ctt_type);
        return out;
    }
    auto post = post_like(*get);
    const std::string head = common_head("POST", *post, cookie)
        + "Content-Type: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
          "Content-Length: 32767\r\n";
    if (!rtsp_tunnel_connect_send(*post, target.conn_timeout_ms, kStartTag, head)) {
        return out;
    }
    out.transport = std::make_unique<HttpTunnel>(std::move(get), std::move(post), write_lock);
    return out;
}
