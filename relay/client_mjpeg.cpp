#include "relay/client_mjpeg.h"

#include "base/codec_ids.h"
#include "base/log.h"
#include "base/secure_random.h"
#include "base/url.h"
#include "http/http_cln.h"
#include "http/http_msg.h"
#include "http/http_redirect.h"
#include "relay/client_mjpeg_parser.h"
#include "relay/client_thread.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

constexpr int kConnectTimeoutMs = 10000;
constexpr int kRequestSize = 1024;
constexpr int kWaitMs = 1000;
// How long a part that ends no picture is held back to see what follows it.
constexpr int kHoldMs = 100;
// Requests for one stream: each place (the first and every redirect) may be
// asked twice, the second time with the credentials after a 401.
constexpr int kMaxRequests = 2 * (kMaxRedirectHops + 1);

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
    // snprintf returns the length it wanted to write, so kRequestSize or more means a cut request
    // and a negative value an error. Both are refused before head_len serves as an offset.
    if (head_len <= 0 || head_len >= kRequestSize) {
        return false;
    }
    std::memcpy(req.shown, req.text, static_cast<size_t>(head_len));
    std::snprintf(req.shown + head_len, sizeof req.shown - static_cast<size_t>(head_len), "\r\n");
    const int auth = http_build_auth_line(&cln, "GET", req.text + head_len, kRequestSize - head_len);
    const int end = head_len + auth;
    // The CRLF that ends the head and a NUL need three bytes: with end at 1021 they just fill the
    // 1024, at 1022 the request is refused. len leaves out the NUL, so it is not sent.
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

bool chunked_body(const HTTP_MSG* msg)
{
    const HDRV* te = http_get_header(msg, "Transfer-Encoding");
    return te && te->value_string && strcasestr(te->value_string, "chunked") != nullptr;
}

std::string boundary_of(const HTTP_MSG* msg)
{
    // A boundary already stored in the message wins, and the header is parsed only when that field
    // is empty. The result is a copy because receive() drops the answer before the stream is read.
    if (msg->boundary[0] != '\0') {
        return msg->boundary;
    }
    const HDRV* ct = http_get_header(msg, "Content-Type");
    return ct && ct->value_string ? mjpeg_boundary_of(ct->value_string) : std::string();
}

} // namespace

bool mjpeg_may_be_unlabelled(const HTTP_MSG* msg)
{
    if (!msg || msg->msg_sub_type != 200 || http_get_header(msg, "Content-Length")) {
        return false;
    }
    return msg->ctt_type == HTTP_CTT_OCTET || msg->ctt_type == HTTP_CTT_TEXT || msg->ctt_type == HTTP_CTT_NONE;
}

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
    cln.flags |= HTTP_CLN_FLAG_STREAM;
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
    int hops = 0;
    for (int attempt = 0; attempt < kMaxRequests; ++attempt) {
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
            if (!keep_stream || (*ctt_type != HTTP_CTT_MULTIPART && !mjpeg_may_be_unlabelled(cln.rx_msg))) {
                http_cln_free(&cln);
            }
            return true;
        }
        if (http_is_redirect(status)) {
            if (!http_cln_follow_redirect(&cln, &hops, "http_test")) {
                http_cln_free(&cln);
                return false;
            }
            continue;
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
    http_->flags |= HTTP_CLN_FLAG_STREAM;
    url_ = url;
    return run_thread();
}

bool CHttpMjpeg::start_answered(std::unique_ptr<HTTP_CLN> cln)
{
    if (thread_.joinable() || !cln || !cln->rx_msg) {
        return false;
    }
    // Both members are set before the thread exists, and creating the thread makes them visible to
    // it, so answered_ needs no atomic. The argument is passed by value: a refused call destroys
    // the caller's HTTP_CLN too.
    http_ = std::move(cln);
    answered_ = true;
    return run_thread();
}

bool CHttpMjpeg::run_thread()
{
    // Set before the thread is created, because receive() checks it first and would otherwise
    // return RX_END at once.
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
        // Taking the lock waits for a listener call in progress, and none starts afterwards. A
        // listener calling stop() from its own callback would block on the mutex its thread
        // already holds.
        std::lock_guard<std::mutex> guard(callback_lock_);
        listening_ = false;
    }
    // Cleared before the shutdown, so that a read failing because of it counts as a stop and not
    // as an error. The HTTP_CLN is freed after end_thread, since the receive thread works on it
    // until then.
    running_ = false;
    end_thread(thread_, done_, [this] { http_cln_shutdown(http_.get()); });
    http_cln_free(http_.get());
}

void CHttpMjpeg::notify(int code)
{
    std::lock_guard<std::mutex> guard(callback_lock_);
    if (listening_) {
        listener_.event(mjpeg_event(code));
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
    // A refused login gives two events, AUTH_FAILED and then CLOSED. A failed connection gives
    // CONNECT_FAILED in place of CLOSED, so one of these two comes last unless stop() has silenced
    // the listener.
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
    // The leading :: is needed: inside the class the plain name would find this member and not the
    // helper.
    return finish_request(cln, req, head) && ::send_request(cln, req);
}

int CHttpMjpeg::receive()
{
    HTTP_CLN& cln = *http_;
    int hops = 0;
    for (int attempt = 0; attempt < kMaxRequests; ++attempt) {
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
        if (http_is_redirect(msg->msg_sub_type)) {
            if (!http_cln_follow_redirect(&cln, &hops, "mjpeg_rx")) {
                return RX_PROTOCOL;
            }
            continue;
        }
        if (msg->msg_sub_type == 401) {
            if ((cln.flags & HTTP_CLN_FLAG_AUTH) || !credentials_known(cln)) {
                log_refused(cln, "mjpeg_rx");
                return RX_AUTH_REFUSED;
            }
            http_cln_auth_set(&cln, nullptr, nullptr);
            http_cln_free(&cln);
            continue;
        }
        const bool labelled = msg->ctt_type == HTTP_CTT_MULTIPART;
        if (msg->msg_sub_type != 200 || (!labelled && !mjpeg_may_be_unlabelled(msg))) {
            log_print(LL_ERROR, "%s, %s:%u answered %d, not a multipart/x-mixed-replace stream\r\n",
                "mjpeg_parse_header", cln.host, cln.port, msg->msg_sub_type);
            return RX_PROTOCOL;
        }
        const bool chunked = chunked_body(msg);
        if (!labelled) {
            return stream_unlabelled(chunked);
        }
        const std::string boundary = boundary_of(msg);
        if (boundary.empty()) {
            log_print(LL_ERROR, "%s, no multipart boundary\r\n", "mjpeg_parse_header");
            return RX_PROTOCOL;
        }
        // The answer's pool units are not held for the life of the stream.
        http_cln_drop_answer(&cln);
        notify(RELAY_EVT_MJPEG_CONNECTED);
        return stream(chunked, boundary, {});
    }
    return RX_PROTOCOL;
}

// An answer labelled application/octet-stream, text/plain or nothing: its
// first bytes tell whether it is Motion JPEG all the same.
int CHttpMjpeg::stream_unlabelled(bool chunked)
{
    HTTP_CLN& cln = *http_;
    const HDRV* ct = http_get_header(cln.rx_msg, "Content-Type");
    char type[64];
    std::snprintf(type, sizeof type, "%s", ct && ct->value_string ? ct->value_string : "");
    http_cln_drop_answer(&cln);

    std::array<uint8_t, kMjpegSniffBytes> head {};
    size_t have = static_cast<size_t>(std::max(0, http_cln_take_rest(&cln, head.data(), static_cast<int>(head.size()))));
    std::string boundary;
    MjpegBodyStart kind = mjpeg_body_start(std::span<const uint8_t>(head.data(), have), chunked, boundary);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(rx_timeout_.load());
    while (kind == MjpegBodyStart::NeedMore && running_ && std::chrono::steady_clock::now() < deadline) {
        if (!http_cln_pending(&cln)) {
            const int ready = http_cln_wait(&cln, kWaitMs);
            if (ready < 0) {
                return RX_READ_FAILED;
            }
            if (ready == 0) {
                continue;
            }
        }
        const int n = http_cln_read(&cln, head.data() + have, static_cast<int>(head.size() - have));
        if (n == HTTP_CLN_AGAIN) {
            continue;
        }
        if (n <= 0) {
            return running_ ? RX_READ_FAILED : RX_END;
        }
        have += static_cast<size_t>(n);
        kind = mjpeg_body_start(std::span<const uint8_t>(head.data(), have), chunked, boundary);
    }
    if (!running_) {
        return RX_END;
    }
    if (kind != MjpegBodyStart::Multipart && kind != MjpegBodyStart::Jpeg) {
        log_print(LL_ERROR, "%s, %s:%u answered %d, not a multipart/x-mixed-replace stream\r\n",
            "mjpeg_parse_header", cln.host, cln.port, 200);
        return RX_PROTOCOL;
    }
    log_print(LL_DEBUG, "%s, %s:%u labels its stream \"%s\"; its first bytes show %s\r\n", "mjpeg_parse_header",
        cln.host, cln.port, type[0] ? type : "(no type)",
        kind == MjpegBodyStart::Jpeg ? "bare JPEG pictures" : "a multipart stream");
    notify(RELAY_EVT_MJPEG_CONNECTED);
    return stream(chunked, boundary, std::span<const uint8_t>(head.data(), have));
}

// Said for the 1st, 2nd, 4th, 8th ... dropped part: a camera that gets
// every part wrong cannot fill the log.
void CHttpMjpeg::note_damaged(size_t count)
{
    if (count == damaged_) {
        return;
    }
    damaged_ = count;
    if ((count & (count - 1)) == 0) {
        log_print(LL_WARN, "%s, %s:%u sent a picture that does not end where its part or its markers say, "
                           "dropped (%zu so far)\r\n",
            "mjpeg_rx", http_->host, http_->port, count);
    }
}

int CHttpMjpeg::stream(bool chunked, const std::string& boundary, std::span<const uint8_t> first)
{
    HTTP_CLN& cln = *http_;
    const auto sink = [this](std::span<const uint8_t> jpeg) { picture(jpeg); };
    MjpegPartParser parser = boundary.empty() ? MjpegPartParser(MjpegPartParser::BareJpeg {}, chunked, sink)
                                              : MjpegPartParser(boundary, chunked, sink);
    parser.feed(first);
    // What came in behind the answer's head is the start of the stream.
    while (http_cln_rest_len(&cln) > 0 && parser.state() == MjpegPartParser::State::More) {
        const std::span<uint8_t> room = parser.writable();
        const int n = http_cln_take_rest(&cln, room.data(), static_cast<int>(room.size()));
        if (n <= 0) {
            break;
        }
        parser.commit(static_cast<size_t>(n));
    }
    note_damaged(parser.damaged());
    int idle = 0;
    bool timed_out = false;
    while (running_ && parser.state() == MjpegPartParser::State::More) {
        if (!http_cln_pending(&cln)) {
            const bool holding = parser.holding();
            const int ready = http_cln_wait(&cln, holding ? kHoldMs : kWaitMs);
            if (ready < 0) {
                log_print(LL_ERROR, "%s, select err[%s], sret[%d]!!!\r\n", "rx_thread", std::strerror(errno), ready);
                return RX_READ_FAILED;
            }
            if (ready == 0 && holding) {
                parser.idle();
                continue;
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
        note_damaged(parser.damaged());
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
