// RTMP over an HTTP tunnel as a byte pipe; see rtmp_http_tunnel.h.
#include "relay/rtmp_http_tunnel.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include <algorithm>
#include <chrono>
#include <climits>

namespace {

constexpr uint64_t kOpenMs = 30000;
constexpr uint64_t kWriteMs = 30000;
constexpr uint64_t kCloseMs = 2000;
// The tunnel speaks HTTP(S) and nothing else: a redirect elsewhere fails.
constexpr const char* kProtocols = "ffrtmphttp,http,https,tcp,tls";

uint64_t now_ms()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// An option set for one open, freed with it.
class Options {
public:
    Options() = default;
    Options(const Options&) = delete;
    Options& operator=(const Options&) = delete;
    ~Options() { av_dict_free(&dict_); }
    void set(const char* key, const char* value) { av_dict_set(&dict_, key, value, 0); }
    AVDictionary** get() { return &dict_; }

private:
    AVDictionary* dict_ = nullptr;
};

} // namespace

int RtmpHttpTunnel::interrupted(void* self)
{
    const auto* tunnel = static_cast<const RtmpHttpTunnel*>(self);
    return !tunnel->running_ || now_ms() >= tunnel->give_up_ms_ ? 1 : 0;
}

std::unique_ptr<RtmpHttpTunnel> RtmpHttpTunnel::open(
    const std::string& host, int port, bool tls, const std::atomic<bool>& running)
{
    std::unique_ptr<RtmpHttpTunnel> tunnel(new RtmpHttpTunnel(running));
    const bool v6 = host.find(':') != std::string::npos;
    const std::string url
        = "ffrtmphttp://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
    Options options;
    options.set("protocol_whitelist", kProtocols);
    options.set("ffrtmphttp_tls", tls ? "1" : "0");
    const AVIOInterruptCB callback { &RtmpHttpTunnel::interrupted, tunnel.get() };
    tunnel->give_up_ms_ = now_ms() + kOpenMs;
    if (avio_open2(&tunnel->io_, url.c_str(), AVIO_FLAG_READ_WRITE, &callback, options.get()) < 0) {
        tunnel->io_ = nullptr;
        return nullptr;
    }
    return tunnel;
}

RtmpHttpTunnel::~RtmpHttpTunnel()
{
    if (io_ != nullptr) {
        give_up_ms_ = now_ms() + kCloseMs;
        avio_closep(&io_);
    }
}

long RtmpHttpTunnel::read(std::span<uint8_t> buf, uint64_t deadline_ms)
{
    if (broken_ || io_ == nullptr) {
        return -1;
    }
    give_up_ms_ = deadline_ms;
    const int n = avio_read_partial(io_, buf.data(), static_cast<int>(std::min<size_t>(buf.size(), INT_MAX)));
    if (n > 0) {
        return n;
    }
    if (n == AVERROR_EXIT) {
        broken_ = true;
        // The deadline was reached: the caller's session ends on it.
        return running_ ? 0 : -1;
    }
    return -1;
}

bool RtmpHttpTunnel::write(std::span<const uint8_t> bytes)
{
    if (broken_ || io_ == nullptr) {
        return false;
    }
    give_up_ms_ = now_ms() + kWriteMs;
    for (size_t at = 0; at < bytes.size();) {
        const size_t n = std::min<size_t>(bytes.size() - at, INT_MAX);
        avio_write(io_, bytes.data() + at, static_cast<int>(n));
        at += n;
    }
    // The tunnel keeps what is written until the next request goes out.
    avio_flush(io_);
    if (io_->error < 0) {
        broken_ = true;
        return false;
    }
    return true;
}
