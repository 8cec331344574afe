#include "relay/client_mjpeg.h"

#include "base/codec_ids.h"
#include "base/log.h"
#include "base/secure_random.h"
#include "base/url.h"
#include "http/http_cln.h"
#include "http/http_msg.h"
#include "relay/client_mjpeg_parser.h"
#include "relay/client_rtsp.h"

#include <strings.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

constexpr int kConnectTimeoutMs = 10000;
constexpr int kRequestSize = 1024;
constexpr int kWaitMs = 1000;
constexpr int kProbeTimeoutMs = 5000;

// Receive-thread results.
enum : int { RX_END = 0, RX_READ_FAILED = -1, RX_PROTOCOL = -2, RX_AUTH_REFUSED = -3, RX_NO_CONNECTION = -5 };

// The request, and the same without its Authorization line for the log.
struct Request {
    char text[kRequestSize];
    int len = 0;
    char shown[kRequestSize];
};

// `head` is the request up to its last header; the credentials and the end
// of the head are added here.
bool finish_request(HTTP_CLN& cln, Request& req, int head_len)
{
    if (head_len <= 0 || head_len >= kRequestSize) {
        return false;
    }
    std::memcpy(req.shown, req.text, static_cast<size_t>(head_len));
    std::snprintf(req.shown + head_len, sizeof req.shown - static_cast<size_t>(head_len), "\r\n");
    const int auth = http_build_auth_line(&cln, "GET", req.text + head_len, kRequestSize - head_len);
    const int end = head_len + auth;
    if (end + 3 > kRequestSize) {
        return false;
    }
    std::memcpy(req.text + end, "\r\n", 3);
    req.len = end + 2;
    return true;
}

bool send_request(HTTP_CLN& cln, const Request& req)
{
    log_print(LL_DEBUG, "TX >> %s\r\n", req.shown);
    return http_cln_tx(&cln, req.text, req.len) == req.len;
}

bool credentials_known(const HTTP_CLN& cln) { return cln.auth_info.auth_name[0] != '\0'; }

// A refused login, said once per attempt; the password never appears.
void log_refused(const HTTP_CLN& cln, const char* tag)
{
    if (cln.auth_info.auth_name[0] == '\0') {
        log_print(LL_ERROR, "%s, %s:%u asks for credentials and none are given\r\n", tag, cln.host, cln.port);
    } else {
        log_print(LL_ERROR, "%s, %s:%u refused the credentials of user \"%s\"\r\n", tag, cln.host, cln.port,
            cln.auth_info.auth_name);
    }
}

// Ends a thread that works on `cln`: its blocking calls return once the
// connection is shut down. The shutdown is repeated while the thread runs,
// since it may be between connections when the first one comes.
template <class Shutdown>
void end_thread(std::thread& thread, const std::atomic<bool>& done, Shutdown shutdown)
{
    while (thread.joinable() && !done) {
        shutdown();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (thread.joinable()) {
        thread.join();
    }
}

bool chunked_body(const HTTP_MSG* msg)
{
    const HDRV* te = http_get_header(msg, "Transfer-Encoding");
    return te && te->value_string && strcasestr(te->value_string, "chunked") != nullptr;
}

std::string boundary_of(const HTTP_MSG* msg)
{
    if (msg->boundary[0] != '\0') {
        return msg->boundary;
    }
    const HDRV* ct = http_get_header(msg, "Content-Type");
    return ct && ct->value_string ? mjpeg_boundary_of(ct->value_string) : std::string();
}

} // namespace

// ---- the probe ----

bool http_test(HTTP_CLN& cln, const char* url, const char* user, const char* pass, int* ctt_type, int timeout_ms,
    bool* refused, bool keep_stream)
{
    if (refused) {
        *refused = false;
    }
    if (!http_cln_set_url(&cln, url, user, pass)) {
        return false;
    }
    // A tunnel server pairs its two connections by this cookie: it must not
    // be guessable by anyone who could then inject into the session.
    uint8_t random[16];
    if (!sys_random_bytes(random, sizeof random)) {
        return false;
    }
    char cookie[2 * sizeof random + 1];
    for (size_t i = 0; i < sizeof random; ++i) {
        std::snprintf(cookie + 2 * i, 3, "%02x", random[i]);
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!http_cln_connect(&cln, timeout_ms, "http_test")) {
            return false;
        }
        Request req;
        const int head = std::snprintf(req.text, sizeof req.text,
            "GET %s HTTP/1.1\r\nHost: %s:%u\r\nAccept: */*\r\nx-sessioncookie: %s\r\nUser-Agent: wrenfield\r\n",
            cln.url, cln.host, cln.port, cookie);
        if (!finish_request(cln, req, head) || !send_request(cln, req) || !http_cln_rx_timeout(&cln, timeout_ms)) {
            http_cln_free(&cln);
            return false;
        }
        const int status = cln.rx_msg->msg_sub_type;
        if (status == 200) {
            *ctt_type = cln.rx_msg->ctt_type;
            if (!keep_stream || *ctt_type != HTTP_CTT_MULTIPART) {
                http_cln_free(&cln);
            }
            return true;
        }
        if (status != 401 || (cln.flags & HTTP_CLN_FLAG_AUTH) || !credentials_known(cln)) {
            if (status == 401) {
                log_refused(cln, "http_test");
                if (refused) {
                    *refused = true;
                }
            }
            http_cln_free(&cln);
            return false;
        }
        http_cln_auth_set(&cln, nullptr, nullptr);
        http_cln_free(&cln);
    }
    return false;
}

bool http_test(const char* url, const char* user, const char* pass, int* ctt_type, int timeout_ms)
{
    const auto cln = std::make_unique<HTTP_CLN>();
    return http_test(*cln, url, user, pass, ctt_type, timeout_ms);
}

// ---- the Motion-JPEG client ----

CHttpMjpeg::CHttpMjpeg(ProtocolListener& listener)
    : listener_(listener)
    , http_(std::make_unique<HTTP_CLN>())
{
}

CHttpMjpeg::~CHttpMjpeg() { stop(); }

int CHttpMjpeg::video_codec() const { return VIDEO_CODEC_JPEG; }

bool CHttpMjpeg::start(const char* url, const char* user, const char* pass)
{
    if (thread_.joinable() || !http_cln_set_url(http_.get(), url, user, pass)) {
        return false;
    }
    url_ = url;
    return run_thread();
}

bool CHttpMjpeg::start_answered(std::unique_ptr<HTTP_CLN> cln)
{
    if (thread_.joinable() || !cln || !cln->rx_msg) {
        return false;
    }
    http_ = std::move(cln);
    answered_ = true;
    return run_thread();
}

bool CHttpMjpeg::run_thread()
{
    running_ = true;
    try {
        thread_ = std::thread([this] { rx_thread(); });
    } catch (const std::system_error&) {
        running_ = false;
        log_print(LL_ERROR, "%s, sys_os_create_thread failed!!!\r\n", "mjpeg_start");
        return false;
    }
    return true;
}

void CHttpMjpeg::stop()
{
    {
        std::lock_guard<std::mutex> guard(callback_lock_);
        listening_ = false;
    }
    running_ = false;
    end_thread(thread_, done_, [this] { http_cln_shutdown(http_.get()); });
    http_cln_free(http_.get());
}

void CHttpMjpeg::notify(int code)
{
    std::lock_guard<std::mutex> guard(callback_lock_);
    if (listening_) {
        listener_.event(code);
    }
}

void CHttpMjpeg::picture(std::span<const uint8_t> jpeg)
{
    std::lock_guard<std::mutex> guard(callback_lock_);
    if (listening_) {
        listener_.video(jpeg.data(), jpeg.size());
    }
}

void CHttpMjpeg::rx_thread()
{
    notify(RELAY_EVT_MJPEG_CONNECTING);
    const int ret = receive();
    if (ret != RX_END && ret != RX_NO_CONNECTION) {
        log_print(LL_ERROR, "%s, mjpeg_rx failed. ret = %d\r\n", "rx_thread", ret);
    }
    if (ret == RX_AUTH_REFUSED) {
        notify(RELAY_EVT_MJPEG_AUTH_FAILED);
    }
    notify(ret == RX_NO_CONNECTION ? RELAY_EVT_MJPEG_CONNECT_FAILED : RELAY_EVT_MJPEG_CLOSED);
    log_print(LL_DEBUG, "%s, exit\r\n", "rx_thread");
    done_ = true;
}

bool CHttpMjpeg::send_request()
{
    HTTP_CLN& cln = *http_;
    Request req;
    const int head = std::snprintf(req.text, sizeof req.text,
        "GET %s HTTP/1.1\r\nHost: %s:%u\r\nAccept: */*\r\nUser-Agent: wrenfield/1.0\r\nRange: bytes=0-\r\n", cln.url,
        cln.host, cln.port);
    return finish_request(cln, req, head) && ::send_request(cln, req);
}

int CHttpMjpeg::receive()
{
    HTTP_CLN& cln = *http_;
    for (;;) {
        if (!running_) {
            return RX_END;
        }
        if (answered_) {
            answered_ = false;
        } else if (!http_cln_connect(&cln, kConnectTimeoutMs, "mjpeg_conn") || !running_ || !send_request()) {
            return running_ ? RX_NO_CONNECTION : RX_END;
        } else if (!http_cln_rx_timeout(&cln, rx_timeout_ * 1000)) {
            if (!running_) {
                return RX_END;
            }
            log_print(LL_ERROR, "%s, no answer from %s:%u\r\n", "mjpeg_parse_header", cln.host, cln.port);
            return RX_PROTOCOL;
        }
        const HTTP_MSG* msg = cln.rx_msg;
        if (msg->msg_sub_type == 401) {
            if ((cln.flags & HTTP_CLN_FLAG_AUTH) || !credentials_known(cln)) {
                log_refused(cln, "mjpeg_rx");
                return RX_AUTH_REFUSED;
            }
            http_cln_auth_set(&cln, nullptr, nullptr);
            http_cln_free(&cln);
            continue;
        }
        if (msg->msg_sub_type != 200 || msg->ctt_type != HTTP_CTT_MULTIPART) {
            log_print(LL_ERROR, "%s, %s:%u answered %d, not a multipart/x-mixed-replace stream\r\n",
                "mjpeg_parse_header", cln.host, cln.port, msg->msg_sub_type);
            return RX_PROTOCOL;
        }
        const std::string boundary = boundary_of(msg);
        if (boundary.empty()) {
            log_print(LL_ERROR, "%s, no multipart boundary\r\n", "mjpeg_parse_header");
            return RX_PROTOCOL;
        }
        const bool chunked = chunked_body(msg);
        // The answer's pool units are not held for the life of the stream.
        http_cln_drop_answer(&cln);
        notify(RELAY_EVT_MJPEG_CONNECTED);
        return stream(chunked, boundary);
    }
}

int CHttpMjpeg::stream(bool chunked, const std::string& boundary)
{
    HTTP_CLN& cln = *http_;
    MjpegPartParser parser(boundary, chunked, [this](std::span<const uint8_t> jpeg) { picture(jpeg); });
    // What came in behind the answer's head is the start of the stream.
    while (http_cln_rest_len(&cln) > 0 && parser.state() == MjpegPartParser::State::More) {
        const std::span<uint8_t> room = parser.writable();
        const int n = http_cln_take_rest(&cln, room.data(), static_cast<int>(room.size()));
        if (n <= 0) {
            break;
        }
        parser.commit(static_cast<size_t>(n));
    }
    int idle = 0;
    bool timed_out = false;
    while (running_ && parser.state() == MjpegPartParser::State::More) {
        if (!http_cln_pending(&cln)) {
            const int ready = http_cln_wait(&cln, kWaitMs);
            if (ready < 0) {
                log_print(LL_ERROR, "%s, select err[%s], sret[%d]!!!\r\n", "rx_thread", std::strerror(errno), ready);
                return RX_READ_FAILED;
            }
            if (ready == 0) {
                if (++idle >= rx_timeout_ && !timed_out) {
                    timed_out = true;
                    notify(RELAY_EVT_MJPEG_NODATA);
                }
                continue;
            }
        }
        const std::span<uint8_t> room = parser.writable();
        if (room.empty()) {
            log_print(LL_ERROR, "%s, picture beyond %zu bytes\r\n", "mjpeg_rx", MjpegPartParser::kMaxPicture);
            return RX_PROTOCOL;
        }
        const int n = http_cln_read(&cln, room.data(), static_cast<int>(room.size()));
        if (n == HTTP_CLN_AGAIN) {
            continue;
        }
        if (n <= 0) {
            if (!running_) {
                return RX_END;
            }
            log_print(LL_INFO, "%s, recv return = %d, dlen[%d], mlen[%d]\r\n", "mjpeg_rx", n, 0,
                static_cast<int>(parser.capacity()));
            return RX_READ_FAILED;
        }
        if (timed_out) {
            timed_out = false;
            notify(RELAY_EVT_MJPEG_RESUMED);
        }
        idle = 0;
        parser.commit(static_cast<size_t>(n));
    }
    if (parser.state() == MjpegPartParser::State::Failed) {
        log_print(LL_ERROR, "%s, %s\r\n", "mjpeg_parse_header_ex", parser.error());
        return RX_PROTOCOL;
    }
    if (parser.state() == MjpegPartParser::State::End) {
        log_print(LL_INFO, "%s, %s:%u ended the stream\r\n", "mjpeg_rx", cln.host, cln.port);
    }
    return RX_END;
}

// ---- the client of http(s) sources ----

namespace {

class HttpSourceClient final : public ProtocolClient {
public:
    HttpSourceClient(ProtocolListener& listener, const ClientOptions& options)
        : listener_(listener)
        , options_(options)
        , probe_(std::make_unique<HTTP_CLN>())
    {
    }

    // A probe of a camera that does not answer would hold up whoever stops
    // the proxy (under the proxies' map lock) for its whole time-out.
    ~HttpSourceClient() override
    {
        cancelled_ = true;
        end_thread(thread_, done_, [this] {
            std::lock_guard<std::mutex> guard(probe_lock_);
            http_cln_shutdown(probe_.get());
        });
        client_.reset();
    }

    bool start(const char* url, const char* user, const char* pass) override
    {
        if (thread_.joinable()) {
            return false;
        }
        url_ = url;
        user_ = user ? user : "";
        pass_ = pass ? pass : "";
        try {
            thread_ = std::thread([this] {
                choose_and_start();
                done_ = true;
            });
        } catch (const std::system_error&) {
            log_print(LL_ERROR, "%s, sys_os_create_thread failed!!!\r\n", "mjpeg_start");
            return false;
        }
        return true;
    }

    int video_codec() const override { return with_client(&ProtocolClient::video_codec); }
    int audio_codec() const override { return with_client(&ProtocolClient::audio_codec); }
    int sample_rate() const override { return with_client(&ProtocolClient::sample_rate); }
    int channels() const override { return with_client(&ProtocolClient::channels); }
    int g726_bits() const override { return with_client(&ProtocolClient::g726_bits); }
    size_t parameter_sets(std::span<uint8_t> out) const override
    {
        const ProtocolClient* c = current_;
        return c ? c->parameter_sets(out) : 0;
    }
    std::string mp4_fmtp() const override
    {
        const ProtocolClient* c = current_;
        return c ? c->mp4_fmtp() : std::string();
    }
    std::span<const uint8_t> aac_config() const override
    {
        const ProtocolClient* c = current_;
        return c ? c->aac_config() : std::span<const uint8_t>();
    }
    void send_parameter_sets() override
    {
        if (ProtocolClient* c = current_) {
            c->send_parameter_sets();
        }
    }

private:
    int with_client(int (ProtocolClient::*get)() const) const
    {
        const ProtocolClient* c = current_;
        return c ? (c->*get)() : 0;
    }

    void choose_and_start()
    {
        int ctt = HTTP_CTT_NONE;
        bool refused = false;
        const bool answered
            = http_test(*probe_, url_.c_str(), user_.c_str(), pass_.c_str(), &ctt, kProbeTimeoutMs, &refused, true);
        if (cancelled_) {
            return;
        }
        if (refused) {
            // Asking again for the stream would only be refused again.
            listener_.event(RELAY_EVT_MJPEG_AUTH_FAILED);
            listener_.event(RELAY_EVT_MJPEG_CONNECT_FAILED);
            return;
        }
        const bool tunnel = answered && ctt == HTTP_CTT_RTSP_TUNNELLED;
        if (answered && ctt == HTTP_CTT_MULTIPART) {
            play_probed_stream();
            return;
        }
        std::unique_ptr<ProtocolClient> client;
        if (tunnel) {
            client = make_rtsp_play_client(listener_, options_);
        } else {
            client = std::make_unique<CHttpMjpeg>(listener_);
        }
        ProtocolClient& started = *client;
        client_ = std::move(client);
        current_ = &started;
        if (!started.start(url_.c_str(), user_.c_str(), pass_.c_str())) {
            log_print(LL_ERROR, "%s, start failed\r\n", tunnel ? "rtsp_over_http" : "mjpeg_start");
            listener_.event(tunnel ? RELAY_EVT_RTSP_CONNECT_FAILED : RELAY_EVT_MJPEG_CONNECT_FAILED);
        }
    }

    // The probe's answer is the stream already: it is played on that
    // connection.
    void play_probed_stream()
    {
        std::unique_ptr<HTTP_CLN> answered;
        {
            std::lock_guard<std::mutex> guard(probe_lock_);
            answered = std::exchange(probe_, std::make_unique<HTTP_CLN>());
        }
        auto mjpeg = std::make_unique<CHttpMjpeg>(listener_);
        CHttpMjpeg& started = *mjpeg;
        client_ = std::move(mjpeg);
        current_ = &started;
        if (!started.start_answered(std::move(answered))) {
            listener_.event(RELAY_EVT_MJPEG_CONNECT_FAILED);
        }
    }

    ProtocolListener& listener_;
    const ClientOptions options_;
    std::string url_;
    std::string user_;
    std::string pass_;
    std::mutex probe_lock_;
    std::unique_ptr<HTTP_CLN> probe_;
    // Written by the probing thread only, read after it was joined.
    std::unique_ptr<ProtocolClient> client_;
    std::atomic<ProtocolClient*> current_ { nullptr };
    std::atomic<bool> cancelled_ { false };
    std::atomic<bool> done_ { false };
    std::thread thread_;
};

} // namespace

std::unique_ptr<ProtocolClient> make_http_source_client(ProtocolListener& listener, const ClientOptions& options)
{
    return std::make_unique<HttpSourceClient>(listener, options);
}
