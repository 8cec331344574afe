#include "pusher/source_relay.h"

#include "base/hqueue.h"
#include "base/log.h"
#include "base/url.h"
#include "pusher/media_lane.h"
#include "pusher/media_params.h"
#include "pusher/pusher_config.h"
#include "pusher/pusher_stats.h"
#include "pusher/reconnect_interval.h"
#include "relay/client_schemes.h"
#include "relay/media_proxy.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr auto kReadyPoll = 20ms;
constexpr auto kRunPoll = 200ms;
// RTMP and SRT clients report a medium as soon as they meet it in the
// stream; the other one may follow a little later.
constexpr auto kLateMediaWait = 5s;

// A pusher whose target failed is rebuilt after the reconnect interval. The
// source it relays did not fail: its proxy is kept a while after the agent
// lets go of it, so that the rebuilt agent finds it still playing instead of
// opening a new session at the source.
constexpr auto kKeepMargin = 5s;

class ProxyKeeper {
public:
    ~ProxyKeeper()
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    void keep(ProxyRef proxy, std::chrono::steady_clock::duration span)
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (stopping_) {
            return;
        }
        kept_.push_back({ std::chrono::steady_clock::now() + span, std::move(proxy) });
        if (!thread_.joinable()) {
            thread_ = std::thread([this] { run(); });
        }
        wake_.notify_all();
    }

    void release_all()
    {
        std::vector<Kept> all;
        {
            std::lock_guard<std::mutex> guard(lock_);
            all = std::move(kept_);
            kept_.clear();
        }
        for (Kept& k : all) {
            freeProxy(k.proxy);
        }
    }

private:
    struct Kept {
        std::chrono::steady_clock::time_point until;
        ProxyRef proxy;
    };

    void run()
    {
        std::unique_lock<std::mutex> lock(lock_);
        while (!stopping_) {
            if (kept_.empty()) {
                wake_.wait(lock);
                continue;
            }
            // A copy: the list may grow (and move) while this waits.
            const auto until = std::ranges::min_element(kept_, {}, &Kept::until)->until;
            if (wake_.wait_until(lock, until) == std::cv_status::no_timeout) {
                continue;
            }
            const auto next = std::ranges::min_element(kept_, {}, &Kept::until);
            if (next == kept_.end() || next->until > std::chrono::steady_clock::now()) {
                continue;
            }
            Kept expired = std::move(*next);
            kept_.erase(next);
            // Freeing a proxy stops its client: not under the lock.
            lock.unlock();
            freeProxy(expired.proxy);
            lock.lock();
        }
        std::vector<Kept> rest = std::move(kept_);
        lock.unlock();
        for (Kept& k : rest) {
            freeProxy(k.proxy);
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::vector<Kept> kept_;
    bool stopping_ = false;
    std::thread thread_;
};

ProxyKeeper& proxy_keeper()
{
    static ProxyKeeper keeper;
    return keeper;
}

// Waits up to `span` in polling steps; false when `running` was cleared.
bool wait_while_running(const std::atomic<bool>& running, std::chrono::milliseconds span)
{
    const auto until = std::chrono::steady_clock::now() + span;
    while (running && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(kReadyPoll);
    }
    return running;
}

ProxySettings settings_for(const MediaRequest& request)
{
    ProxySettings s;
    s.url = request.src;
    const PusherConfig* config = request.config;
    if (!config) {
        return s;
    }
    static_assert(static_cast<int>(SOURCE_TRANSPORT_UDP) == static_cast<int>(RELAY_TRANSPORT_UDP)
        && static_cast<int>(SOURCE_TRANSPORT_MULTICAST) == static_cast<int>(RELAY_TRANSPORT_MULTICAST));
    s.transport = config->src_transport;
    const uint8_t media = config->flags & (PUSHER_FLAG_VIDEO | PUSHER_FLAG_AUDIO);
    if (media) {
        s.flags |= PROXY_FLAG_TARGET;
        s.media_flags = (media & PUSHER_FLAG_VIDEO ? PROXY_MEDIA_VIDEO : 0)
            | (media & PUSHER_FLAG_AUDIO ? PROXY_MEDIA_AUDIO : 0);
    }
    s.video_codec = config->video.codec;
    s.width = config->video.width;
    s.height = config->video.height;
    s.frame_rate = config->video.framerate;
    s.video_bitrate = config->video.bitrate;
    s.audio_codec = config->audio.codec;
    s.sample_rate = config->audio.samplerate;
    s.channels = config->audio.channels;
    s.audio_bitrate = config->audio.bitrate;
    return s;
}

class RelaySource final : public MediaSource {
public:
    ~RelaySource() override
    {
        if (proxy_) {
            proxy_->delHealthCallback(on_health, this);
        }
        {
            // The status endpoint may be asking the proxy right now.
            const std::lock_guard<std::mutex> lock(up_lock_);
            up_proxy_ = nullptr;
        }
        // A rebuilt agent learns the source's health afresh.
        if (stats_) {
            stats_->note_source(false, false, {}, 0, nullptr);
        }
        if (proxy_) {
            proxy_keeper().keep(std::move(proxy_), std::chrono::seconds(reconn_interval()) + kKeepMargin);
        }
    }

    std::optional<MediaDescription> open(const char*) override
    {
        // What the stream really carries is known once the proxy has
        // connected.
        MediaDescription media;
        media.kind = PusherSourceKind::Relay;
        media.video = true;
        media.audio = true;
        return media;
    }

    std::optional<MediaDescription> prepare(const MediaRequest& request) override
    {
        // A scheme this build has no client for can never play.
        if (!relay_client_for(request.src).make) {
            char safe[256];
            log_print(LL_ERROR, "%s, no client for %s\r\n", "rtsp_media_proxy_init",
                url_strip_userinfo(request.src, safe, sizeof(safe)));
            return std::nullopt;
        }
        proxy_ = getProxy(settings_for(request));
        if (!proxy_) {
            log_print(LL_ERROR, "%s, malloc media proxy failed\r\n", "rtsp_media_proxy_init");
            return std::nullopt;
        }
        stats_ = request.stats;
        {
            const std::lock_guard<std::mutex> lock(up_lock_);
            up_proxy_ = proxy_.get();
        }
        proxy_->addHealthCallback(on_health, this);
        return request.media;
    }

    std::optional<MediaDescription> wait_ready(
        const MediaDescription& prepared, const std::atomic<bool>& running) override
    {
        if (!proxy_) {
            return std::nullopt;
        }
        while (running && !proxy_->ready()) {
            std::this_thread::sleep_for(kReadyPoll);
        }
        const ClientFamily family = proxy_->clientFamily();
        if (family == ClientFamily::Rtmp || family == ClientFamily::Srt) {
            wait_while_running(running, kLateMediaWait);
        }
        if (!running) {
            return std::nullopt;
        }
        return settle(prepared);
    }

    bool source_up() const override
    {
        const std::lock_guard<std::mutex> lock(up_lock_);
        return up_proxy_ && up_proxy_->sourceUp();
    }

    std::string video_fmtp(int pt) override { return proxy_ ? proxy_->getVideoAuxSDPLine(pt) : std::string(); }
    std::string audio_fmtp(int pt) override { return proxy_ ? proxy_->getAudioAuxSDPLine(pt) : std::string(); }

    QueuePlan queue_plan() const override { return { kLiveQueueUnits, HQ_GET_WAIT }; }

    const char* log_tag() const override { return "rtsp_media_proxy_thread"; }

    void run(FrameSink& sink, const std::atomic<bool>& running) override
    {
        if (!proxy_) {
            log_print(LL_ERROR, "%s, proxy object is null\r\n", "rtsp_media_proxy_send");
            return;
        }
        proxy_->addCallback(deliver, &sink);
        while (running) {
            std::this_thread::sleep_for(kRunPoll);
        }
        proxy_->delCallback(deliver, &sink);
    }

private:
    // The source's health into the pusher's record; the failures counted are
    // those that happened while this agent relayed.
    static void on_health(const SourceHealth& health, void* user)
    {
        auto& self = *static_cast<RelaySource*>(user);
        // First told of a source that is down already: why, though not
        // counted again.
        const bool first = !self.failures_seen_;
        const uint64_t fresh = first ? 0 : health.failures - *self.failures_seen_;
        self.failures_seen_ = health.failures;
        const bool tell = fresh > 0 || (first && health.lost);
        if (PusherStats* stats = self.stats_) {
            stats->note_source(
                health.lost, health.refused, health.lost_since, fresh, tell ? health.failure.c_str() : nullptr);
        }
    }

    static void deliver(const uint8_t* data, size_t size, int kind, void* user)
    {
        static_cast<FrameSink*>(user)->put(kind, data, size, 0, false);
    }

    // The agent sends what the source has of what it was configured for, as
    // the proxy delivers it.
    MediaDescription settle(const MediaDescription& prepared) const
    {
        MediaDescription media = prepared;
        const uint8_t has = proxy_->sourceMedia();
        const ProxySettings s = proxy_->settings();
        if (!(has & PROXY_MEDIA_VIDEO)) {
            media.video = false;
        }
        media.smooth_video_stamps = proxy_->sourceIsMjpeg();
        if (media.video) {
            PusherVideo& v = media.video_format;
            v.width = s.width;
            v.height = s.height;
            v.framerate = s.frame_rate;
            if (v.codec == VIDEO_CODEC_NONE) {
                v.codec = s.video_codec;
            }
        }
        const bool audio_wanted = media.audio || media.silence;
        if (audio_wanted && (has & PROXY_MEDIA_AUDIO)) {
            media.audio = true;
            media.silence = false;
            PusherAudio& a = media.audio_format;
            a.samplerate = s.sample_rate;
            a.channels = s.channels;
            if (a.codec == AUDIO_CODEC_NONE) {
                a.codec = s.audio_codec;
            }
        } else {
            media.audio = false;
            if (s.media_flags & PROXY_MEDIA_AUDIO) {
                media.silence = true;
                media.audio_format.samplerate = s.sample_rate;
                media.audio_format.channels = s.channels;
            }
        }
        rtsp_media_audio_default(media.audio_format, AUDIO_CODEC_G711U, 8000, 1);
        return media;
    }

    ProxyRef proxy_;
    // The status record of the pusher, told of the source's health.
    PusherStats* stats_ = nullptr;
    // The proxy as other threads may ask it, while it is held.
    mutable std::mutex up_lock_;
    CMediaProxy* up_proxy_ = nullptr;
    // Written by the health callback only, under the proxy's health lock.
    std::optional<uint64_t> failures_seen_;
};

} // namespace

std::unique_ptr<MediaSource> make_relay_source() { return std::make_unique<RelaySource>(); }

void release_kept_relay_sources() { proxy_keeper().release_all(); }
