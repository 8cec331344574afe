#pragma once
// The media proxy: pulls one remote stream through a protocol client, learns
// its codecs and picture size, passes each medium through or transcodes it
// to what its pushers want, and fans the frames out to every subscribed
// agent. It replaces a failed client by itself after a growing pause.
//
// Proxies are shared by the agents that relay the same source with the same
// target media, and never across different sources.

#include "base/shared_registry.h"
#include "bitstream/param_set_injector.h"
#include "relay/protocol_client.h"

#include <array>
#include <atomic>
#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class CAudioDecoder;
class CAudioEncoder;
class CVideoDecoder;
class CVideoEncoder;
struct AVFrame;
struct VideoEncodeParam;

// ProxySettings.flags: the pusher configured target media.
enum : uint8_t { PROXY_FLAG_TARGET = 1u << 0 };
// ProxySettings.media_flags and the source's media.
enum : uint8_t { PROXY_MEDIA_VIDEO = 1u << 0, PROXY_MEDIA_AUDIO = 1u << 1 };

// What a pusher asks of a relayed source. Target values left 0 are filled
// from the source when the proxy decides how to deliver each medium.
struct ProxySettings {
    uint8_t flags = 0;
    std::string url;
    std::string user;
    std::string pass;
    int transport = RELAY_TRANSPORT_DEFAULT;
    uint8_t media_flags = 0;
    int video_codec = 0;
    int width = 0;
    int height = 0;
    double frame_rate = 0;
    int video_bitrate = 0; // kbit/s
    int audio_codec = 0;
    int sample_rate = 0;
    int channels = 0;
    int audio_bitrate = 0; // kbit/s

    auto operator<=>(const ProxySettings&) const = default;
};

// How the source of a proxy fares, for the status of the pushers that relay
// it. A source is lost from its client's first failure (or refusal) until a
// client of the proxy connects again.
struct SourceHealth {
    bool lost = false;
    // The last failure was the source refusing the credentials.
    bool refused = false;
    // Clients that failed (each is replaced after the pause).
    uint64_t failures = 0;
    // When the current loss began; meaningful while lost.
    std::chrono::steady_clock::time_point lost_since {};
    // "source URL failed: why" or "source URL refused the credentials[:
    // why]": the URL without its user part, `why` in the log's words unless
    // they name a user or a password; "" before the first failure.
    std::string failure;
};

// Told of every change of the health, on the thread that saw it; it must
// only note what it is told (no call back into the proxy).
using SourceHealthCallback = void (*)(const SourceHealth& health, void* user);

// A subscriber: (data, size, media kind, user). The data is lent for the
// call, which runs on the client's thread.
using ProxyCallback = void (*)(const uint8_t* data, size_t size, int kind, void* user);

// Recodec states.
enum : int { RECODEC_UNDECIDED = 0, RECODEC_TRANSCODE = 1, RECODEC_PASS = -1 };

struct ProxyOptions {
    // The reconnect pause doubles from two of these up to sixteen.
    std::chrono::milliseconds pause_unit { 1000 };
};

class CMediaProxy {
public:
    // Starts connecting at once, on the proxy's own thread.
    explicit CMediaProxy(const ProxySettings& settings, const ProxyOptions& options = {});
    // Stops the client, then releases the codecs.
    ~CMediaProxy();
    CMediaProxy(const CMediaProxy&) = delete;
    CMediaProxy& operator=(const CMediaProxy&) = delete;

    // Adds a subscriber unless the same pair is listed already.
    void addCallback(ProxyCallback callback, void* user);
    // Removes the pair; once this returns it is not called again.
    void delCallback(ProxyCallback callback, void* user);

    // Adds a health listener and tells it the health as it is now; once
    // delHealthCallback returns it is not called again.
    void addHealthCallback(SourceHealthCallback callback, void* user);
    void delHealthCallback(SourceHealthCallback callback, void* user);
    SourceHealth health() const;

    // "a=fmtp:" line of the video or audio delivered; empty when there is
    // none.
    std::string getVideoAuxSDPLine(int payloadType);
    std::string getAudioAuxSDPLine(int payloadType);

    bool connected() const { return connected_; }
    // True while the current client is connected to the source: from its
    // connection until it fails (connected() stays true once it was).
    bool sourceUp() const { return source_up_; }
    // PROXY_MEDIA_* the source has.
    uint8_t sourceMedia() const { return source_media_; }
    int videoRecodec() const { return video_state_; }
    int audioRecodec() const { return audio_state_; }
    // True once connected and every medium of the source is decided.
    bool ready() const;
    // The client describes its stream only some time after it reports it
    // (its scheme line says so).
    bool clientMediaComesLate() const { return late_media_; }
    // The source is a Motion-JPEG camera: its pictures are stamped by their
    // arrival, which may come in bursts.
    bool sourceIsMjpeg() const { return mjpeg_source_; }
    // The settings with the values the proxy filled in.
    ProxySettings settings() const;
    // The current reconnect pause in pause units (1 before the first).
    int reconnectPause() const { return pause_; }

private:
    // What one client reports to, stamped with the client's generation so
    // that a client being replaced reaches nothing any more.
    class ClientLink;
    struct Connection {
        std::unique_ptr<ClientLink> link;
        std::unique_ptr<ProtocolClient> client;
    };
    struct Subscriber {
        ProxyCallback callback;
        void* user;
        // Follows what this subscriber got of a passed-through H.264/H.265
        // stream; made with its first unit, when the codec is known.
        std::optional<ParamSetInjector> injector;
        // Nothing is passed on before a unit a decoder can start with: one
        // that joins a running source would otherwise get pictures that
        // refer to a key picture it never saw.
        bool started = false;
    };
    static constexpr size_t kEventSlots = 10;
    // The longest parameter sets fetched from the client, per codec.
    static constexpr size_t kH264ParamSetLimit = 1024;
    static constexpr size_t kH265ParamSetLimit = 2048;
    // H.264 and H.265 streams carry parameter sets.
    static bool has_param_sets(int codec);

    // Client thread side.
    void onEvent(const ClientLink& link, const RelayEvent& event);
    void onVideo(const ClientLink& link, const uint8_t* data, size_t size);
    void onAudio(const ClientLink& link, const uint8_t* data, size_t size);
    void onMetadata(const ClientLink& link, const uint8_t* data, size_t size);
    bool current(const ClientLink& link) const;
    void post(const RelayEvent& event);
    // The first failure (or refusal) of client `generation` makes the source
    // lost; `why` is the failure in the log's words ("" when unknown).
    void noteSourceFailed(uint32_t generation, bool refused, const char* why);
    void noteSourceUp();
    void tellHealth();

    // Proxy thread side.
    void notifyHandler();
    bool startConn();
    void stopConn();
    void reconnect();
    bool takeEvent(RelayEvent& event);

    int needVideoRecodec(ProtocolClient& client, const uint8_t* data, size_t size);
    void sayJpegReencode(const char* reason) const;
    int openVideoTranscoder(ProtocolClient& client, VideoEncodeParam param);
    int needAudioRecodec();
    void deliver(const uint8_t* data, size_t size, int kind);
    void deliverPassThrough(ProtocolClient& client, const uint8_t* data, size_t size);
    std::span<const uint8_t> sourceParamSets(ProtocolClient& client, size_t limit);
    static void decodedVideo(AVFrame* frame, void* user);
    static void decodedAudio(AVFrame* frame, void* user);
    static void encodedVideo(uint8_t* data, int size, int timed, void* user);
    static void encodedAudio(uint8_t* data, int size, int samples, void* user);

    const ProxyOptions options_;

    std::atomic<bool> connected_ { false };
    std::atomic<bool> source_up_ { false };
    std::atomic<bool> mjpeg_source_ { false };
    std::atomic<uint8_t> source_media_ { 0 };
    std::atomic<int> video_state_ { RECODEC_UNDECIDED };
    std::atomic<int> audio_state_ { RECODEC_UNDECIDED };
    std::atomic<int> pause_ { 1 };
    std::atomic<bool> late_media_ { false };
    std::atomic<uint32_t> generation_ { 0 };

    // Guards what the media paths share: settings, what is known of the
    // source, the codecs and the parameter-set buffer.
    mutable std::mutex media_lock_;
    ProxySettings settings_;
    struct {
        int video_codec = 0;
        int width = 0;
        int height = 0;
        int audio_codec = 0;
        int sample_rate = 0;
        int channels = 0;
        int g726_bits = 0;
    } source_;
    std::array<uint8_t, 2048> param_sets_ {};
    std::unique_ptr<CVideoDecoder> video_decoder_;
    std::unique_ptr<CAudioDecoder> audio_decoder_;
    std::unique_ptr<CVideoEncoder> video_encoder_;
    std::unique_ptr<CAudioEncoder> audio_encoder_;

    std::mutex subscriber_lock_;
    std::vector<Subscriber> subscribers_;

    // The source's health and who is told of it; the text is written only on
    // failures, never per packet.
    mutable std::mutex health_lock_;
    const std::string source_name_; // the URL without its user part
    const std::vector<std::string> credentials_;
    SourceHealth health_;
    std::optional<uint32_t> failed_generation_;
    std::vector<std::pair<SourceHealthCallback, void*>> health_listeners_;

    // Events for the proxy's thread. Posting never waits: a failure that is
    // already pending absorbs later ones, other events beyond the slots are
    // dropped.
    std::mutex event_lock_;
    std::condition_variable event_cv_;
    std::array<RelayEvent, kEventSlots> events_ {};
    size_t event_head_ = 0;
    size_t event_count_ = 0;
    std::optional<RelayEvent> pending_failure_;
    bool stopping_ = false;

    // The client; replaced only by the proxy's thread, read under the lock
    // by agents asking for their fmtp lines.
    mutable std::mutex client_lock_;
    Connection conn_;

    std::thread notify_thread_;
};

// What one client reports to (defined here so that each of the proxy's
// files can hold its connection).
class CMediaProxy::ClientLink final : public ProtocolListener {
public:
    ClientLink(CMediaProxy& proxy, uint32_t generation)
        : generation(generation)
        , proxy_(proxy)
    {
    }
    void event(const RelayEvent& event) override { proxy_.onEvent(*this, event); }
    void video(const uint8_t* data, size_t size) override { proxy_.onVideo(*this, data, size); }
    void audio(const uint8_t* data, size_t size) override { proxy_.onAudio(*this, data, size); }
    void metadata(const uint8_t* data, size_t size) override { proxy_.onMetadata(*this, data, size); }

    const uint32_t generation;
    ProtocolClient* client = nullptr;

private:
    CMediaProxy& proxy_;
};

using ProxyRegistry = SharedRegistry<ProxySettings, CMediaProxy>;
using ProxyRef = ProxyRegistry::Ref;

// The proxy of these settings: shared with every agent that asks with equal
// settings, made (and connecting) when there is none.
ProxyRef getProxy(const ProxySettings& settings);
// Drops the share; the last one destroys the proxy.
void freeProxy(ProxyRef& proxy);
// How many proxies exist.
size_t proxyCount();
