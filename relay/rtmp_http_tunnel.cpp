// RTMP over an HTTP tunnel as a byte pipe; see rtmp_http_tunnel.h.
#include "relay/rtmp_http_tunnel.h"

#include "base/log.h"
#include "base/log_limit.h"
#include "http/http_cln.h"
#include "relay/rtmp_connect.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

constexpr uint64_t kOpenMs = 30000;
constexpr uint64_t kCloseMs = 2000;
// A TLS handshake of a connection made again under way.
constexpr uint64_t kConnectMs = 30000;
// The longest wait between two looks at `running`.
constexpr uint64_t kSliceMs = 100;
// What one read waits at most before it returns to the session, which
// looks at its deadlines in between (as on a socket).
constexpr uint64_t kReadMs = 500;
// The pause before asking again after an answer without RTMP bytes.
constexpr uint64_t kIdlePauseMs = 50;
// Room for the request head in front of the session's bytes: the host
// (255 bytes at most), the id and the fixed lines fit with room to spare.
constexpr size_t kHeadRoom = 1024;
// What the session may write before the server takes it: a play client
// writes a few KB in all.
constexpr size_t kMaxKept = 1024 * 1024;

uint64_t now_ms()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

} // namespace

RtmpHttpTunnel::RtmpHttpTunnel(bool tls, const std::string& url, RtmpSocket& socket, const std::atomic<bool>& running)
    : tls_(tls)
    , url_(url)
    , socket_(socket)
    , running_(running)
    , cln_(std::make_unique<HTTP_CLN>())
{
    out_.reserve(kHeadRoom + 64 * 1024);
    out_.resize(kHeadRoom);
}

std::unique_ptr<RtmpHttpTunnel> RtmpHttpTunnel::open(const std::string& host, int port, bool tls,
    const std::string& url, RtmpSocket& socket, const std::atomic<bool>& running)
{
    std::unique_ptr<RtmpHttpTunnel> tunnel(new RtmpHttpTunnel(tls, url, socket, running));
    HTTP_CLN& cln = *tunnel->cln_;
    if (host.empty() || host.size() >= sizeof cln.host || port <= 0 || port > 65535) {
        tunnel->fail("the host does not fit");
        return nullptr;
    }
    std::memcpy(cln.host, host.c_str(), host.size() + 1);
    cln.port = static_cast<uint32_t>(port);
    const uint64_t until = now_ms() + kOpenMs;
    if (!tunnel->connect(until) || !tunnel->request("open", RtmpTunnelAnswer::Kind::kOpen, true)) {
        return nullptr;
    }
    size_t got = 0;
    switch (tunnel->pump({}, until, got)) {
    case Pump::kDone:
        break;
    case Pump::kTimeout:
        tunnel->fail("no answer to the tunnel's open in 30 s");
        return nullptr;
    default:
        return nullptr;
    }
    const std::string_view id = tunnel->answer_.client_id();
    std::memcpy(tunnel->id_.data(), id.data(), id.size());
    tunnel->id_[id.size()] = '\0';
    return tunnel;
}

RtmpHttpTunnel::~RtmpHttpTunnel()
{
    // Said only while the connection stands and nothing else is under
    // way on it: a stopped or broken tunnel just closes.
    if (broken_ || !running_ || in_answer_ || id_[0] == '\0' || cln_->cfd <= 0) {
        return;
    }
    quiet_ = true;
    const uint64_t until = now_ms() + kCloseMs;
    // What the session still had to say goes no further.
    out_.resize(kHeadRoom);
    if (!request("close", RtmpTunnelAnswer::Kind::kData, false)) {
        return;
    }
    std::array<uint8_t, 256> scratch {};
    size_t got = 0;
    while (pump(scratch, until, got) == Pump::kBytes) {
    }
}

bool RtmpHttpTunnel::connect(uint64_t until_ms)
{
    HTTP_CLN* cln = cln_.get();
    http_cln_free(cln);
    const int fd = socket_.connect(cln->host, static_cast<int>(cln->port), running_);
    if (fd < 0) {
        return false;
    }
    cln->cfd = fd;
    if (tls_) {
        const uint64_t now = now_ms();
        const uint64_t wait = std::min(kConnectMs, until_ms > now ? until_ms - now : 1);
        // Verified as for https sources; a refusal logs its reason.
        if (!http_cln_ssl_conn(cln, static_cast<int>(wait))) {
            http_cln_free(cln);
            return false;
        }
        LOG_LIMITED(LL_DEBUG, "%s, %s with %s\r\n", "rtmp_tunnel", SSL_get_version(cln->ssl), cln->host);
    }
    return true;
}

bool RtmpHttpTunnel::connection_stands()
{
    HTTP_CLN* cln = cln_.get();
    if (cln->cfd <= 0) {
        return false;
    }
    if (http_cln_wait(cln, 0) == 0) {
        return true;
    }
    uint8_t byte = 0;
    const int n = http_cln_read(cln, &byte, 1);
    if (n == HTTP_CLN_AGAIN) {
        // TLS records without data (a session ticket).
        return true;
    }
    if (n > 0) {
        fail("bytes the tunnel did not ask for");
        return false;
    }
    LOG_LIMITED(LL_DEBUG, "%s, the server closed the connection, connecting again. url=%s\r\n", "rtmp_tunnel",
        url_.c_str());
    http_cln_free(cln);
    return false;
}

bool RtmpHttpTunnel::request(const char* verb, RtmpTunnelAnswer::Kind kind, bool may_connect)
{
    if (broken_) {
        return false;
    }
    if (!connection_stands()) {
        if (broken_ || !may_connect || !connect(now_ms() + kConnectMs)) {
            return false;
        }
        may_resend_ = false;
    } else {
        // The server may close a kept connection just as the request goes.
        may_resend_ = may_connect;
    }
    if (out_.size() == kHeadRoom) {
        // A request without the session's bytes carries one zero byte.
        out_.push_back(0);
    }
    sent_len_ = out_.size() - kHeadRoom;
    const HTTP_CLN* cln = cln_.get();
    const bool v6 = std::strchr(cln->host, ':') != nullptr;
    std::array<char, RtmpTunnelAnswer::kIdMax + 32> seq {};
    if (kind == RtmpTunnelAnswer::Kind::kOpen) {
        std::snprintf(seq.data(), seq.size(), "1");
    } else {
        std::snprintf(seq.data(), seq.size(), "%s/%llu", id_.data(), static_cast<unsigned long long>(++seq_));
    }
    std::array<char, kHeadRoom> head {};
    const int len = std::snprintf(head.data(), head.size(),
        "POST /%s/%s HTTP/1.1\r\nHost: %s%s%s:%u\r\nContent-Type: application/x-fcs\r\n"
        "User-Agent: Shockwave Flash\r\nContent-Length: %zu\r\nConnection: Keep-Alive\r\n"
        "Cache-Control: no-cache\r\n\r\n",
        verb, seq.data(), v6 ? "[" : "", cln->host, v6 ? "]" : "", cln->port, sent_len_);
    if (len <= 0 || static_cast<size_t>(len) >= head.size()) {
        return fail("the request does not fit");
    }
    req_off_ = kHeadRoom - static_cast<size_t>(len);
    std::memcpy(out_.data() + req_off_, head.data(), static_cast<size_t>(len));
    answer_.begin(kind);
    in_answer_ = true;
    if (transmit()) {
        return true;
    }
    if (may_resend_) {
        may_resend_ = false;
        if (connect(now_ms() + kConnectMs) && transmit()) {
            return true;
        }
    }
    return fail("the request could not be sent");
}

bool RtmpHttpTunnel::transmit()
{
    const uint8_t* data = out_.data() + req_off_;
    size_t left = kHeadRoom - req_off_ + sent_len_;
    while (left > 0) {
        if (!running_) {
            return false;
        }
        const int n = http_cln_tx(cln_.get(), data, static_cast<int>(std::min<size_t>(left, INT_MAX)));
        if (n <= 0) {
            return false;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

void RtmpHttpTunnel::answer_started()
{
    // The server has the request: its bytes go, what the session wrote
    // meanwhile stays for the next one.
    out_.erase(out_.begin() + static_cast<std::ptrdiff_t>(kHeadRoom),
        out_.begin() + static_cast<std::ptrdiff_t>(kHeadRoom + sent_len_));
    sent_len_ = 0;
    may_resend_ = false;
}

bool RtmpHttpTunnel::wait_readable(uint64_t until_ms)
{
    for (;;) {
        const uint64_t now = now_ms();
        if (!running_ || now >= until_ms) {
            return false;
        }
        const int r = http_cln_wait(cln_.get(), static_cast<int>(std::min(kSliceMs, until_ms - now)));
        if (r != 0) {
            // Ready, or an error the next read reports.
            return true;
        }
    }
}

void RtmpHttpTunnel::answer_done()
{
    in_answer_ = false;
    idle_at_ms_ = answer_.had_rtmp() ? 0 : now_ms() + kIdlePauseMs;
    if (answer_.closes()) {
        http_cln_free(cln_.get());
    }
}

RtmpHttpTunnel::Pump RtmpHttpTunnel::pump(std::span<uint8_t> buf, uint64_t until_ms, size_t& got)
{
    got = 0;
    for (;;) {
        if (!running_) {
            broken_ = true;
            return Pump::kFailed;
        }
        std::span<uint8_t> into;
        switch (answer_.state()) {
        case RtmpTunnelAnswer::State::kFailed:
            fail(answer_.why());
            return Pump::kFailed;
        case RtmpTunnelAnswer::State::kDone:
            answer_done();
            return Pump::kDone;
        case RtmpTunnelAnswer::State::kRtmp:
            if (!answer_.held().empty()) {
                got = answer_.take_held(buf);
                if (answer_.state() == RtmpTunnelAnswer::State::kDone) {
                    answer_done();
                }
                return got > 0 ? Pump::kBytes : Pump::kTimeout;
            }
            into = buf.first(std::min(buf.size(), answer_.rtmp_left()));
            break;
        default:
            into = answer_.room();
            break;
        }
        if (into.empty()) {
            // The reader has no room: it takes what it has first.
            return Pump::kTimeout;
        }
        const bool first = !answer_.started();
        const int n = http_cln_read(cln_.get(), into.data(), static_cast<int>(std::min<size_t>(into.size(), INT_MAX)));
        if (n > 0) {
            if (first) {
                answer_started();
            }
            if (answer_.state() == RtmpTunnelAnswer::State::kRtmp) {
                answer_.rtmp_read(static_cast<size_t>(n));
                got = static_cast<size_t>(n);
                if (answer_.state() == RtmpTunnelAnswer::State::kDone) {
                    answer_done();
                }
                return Pump::kBytes;
            }
            answer_.received(static_cast<size_t>(n));
            continue;
        }
        if (n == HTTP_CLN_AGAIN) {
            if (!wait_readable(until_ms)) {
                return running_ ? Pump::kTimeout : Pump::kFailed;
            }
            continue;
        }
        if (first && may_resend_) {
            // The server closed the kept connection as the request went:
            // once more on a new one.
            may_resend_ = false;
            LOG_LIMITED(LL_DEBUG, "%s, the server closed the connection, connecting again. url=%s\r\n",
                "rtmp_tunnel", url_.c_str());
            if (connect(now_ms() + kConnectMs) && transmit()) {
                continue;
            }
            fail("the request could not be sent again");
            return Pump::kFailed;
        }
        fail(n == 0 ? "the server closed the connection during an answer" : "the connection failed");
        return Pump::kFailed;
    }
}

long RtmpHttpTunnel::read(std::span<uint8_t> buf, uint64_t deadline_ms)
{
    if (broken_) {
        return -1;
    }
    const uint64_t until = std::min(deadline_ms, now_ms() + kReadMs);
    for (;;) {
        if (!running_) {
            return -1;
        }
        if (!in_answer_) {
            const bool kept = out_.size() > kHeadRoom;
            const uint64_t now = now_ms();
            if (!kept && now < idle_at_ms_) {
                if (now >= until) {
                    return 0;
                }
                const uint64_t pause = std::min({ kSliceMs, idle_at_ms_ - now, until - now });
                std::this_thread::sleep_for(std::chrono::milliseconds(pause));
                continue;
            }
            if (!request(kept ? "send" : "idle", RtmpTunnelAnswer::Kind::kData, true)) {
                return -1;
            }
        }
        size_t got = 0;
        switch (pump(buf, until, got)) {
        case Pump::kBytes:
            return static_cast<long>(got);
        case Pump::kDone:
            continue;
        case Pump::kTimeout:
            return 0;
        case Pump::kFailed:
            return -1;
        }
    }
}

bool RtmpHttpTunnel::write(std::span<const uint8_t> bytes)
{
    if (broken_) {
        return false;
    }
    if (out_.size() - kHeadRoom + bytes.size() > kMaxKept) {
        return fail("more than 1 MiB written that the server did not take");
    }
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return true;
}

bool RtmpHttpTunnel::fail(const char* why)
{
    if (running_ && !broken_) {
        LOG_LIMITED(quiet_ ? LL_DEBUG : LL_ERROR, "%s, %s. url=%s\r\n", "rtmp_tunnel", why, url_.c_str());
    }
    broken_ = true;
    return false;
}
