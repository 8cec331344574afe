/*
 * Lets the RTSP client stand in as a relay's protocol client. Calls such as start and the codec
 * getters go straight to the wrapped client, while its static callbacks come back with the adapter
 * as user pointer and are handed to the listener, event numbers being translated through one table
 * on the way. Video takes an extra step: each unit is scanned for parameter sets before the
 * listener gets it, so a listener that asks for them inside its video call reads sets that are
 * already current. The cache has its own lock, so the sets can be read from a thread other than
 * the one that delivers video.
 */
#include "relay/client_rtsp.h"

#include "base/codec_ids.h"
#include "bitstream/nal.h"
#include "rtsp/rtsp_client.h"

#include <array>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// The media-ready row alone carries the two KNOWS flags. A notify number added to the client needs
// a row here to get a meaning of its own in the relay.
constexpr RelayEventRow kRtspEvents[] = {
    { RTSP_EVT_CLOSED, RelayEventKind::Closed },
    { RTSP_EVT_STARTED, RelayEventKind::Connecting },
    { RTSP_EVT_CONNECT_FAILED, RelayEventKind::Failed },
    { RTSP_EVT_MEDIA_READY, RelayEventKind::Connected, RELAY_KNOWS_VIDEO | RELAY_KNOWS_AUDIO },
    { RTSP_EVT_DATA_RESUMED, RelayEventKind::Resumed },
    { RTSP_EVT_AUTH_FAILED, RelayEventKind::Refused },
    { RTSP_EVT_RX_IDLE, RelayEventKind::NoData },
};

// Counted without the start code. A larger set is not stored, and the one kept before it stays.
constexpr size_t kMaxParamSet = 1024;
constexpr int kMp4FmtpSize = 1024;
constexpr uint8_t kStartCode[] = { 0, 0, 0, 1 };

// The stream's parameter sets as the last units carrying them had them,
// kept by the adapter: the client's own getters must not be called from its
// callbacks, and the proxy asks for them while handling a video unit.
class ParamSetCache {
public:
    // Notes the parameter-set units at the head of an access unit (they
    // come before its first picture slice, so the scan stops there).
    void note(int codec, const uint8_t* data, int len)
    {
        // The slot numbers below are defined for these two codecs alone; another codec's bytes
        // must not be read as NAL units.
        if (codec != VIDEO_CODEC_H264 && codec != VIDEO_CODEC_H265) {
            return;
        }
        const uint8_t* p = data;
        int left = len;
        while (left > 0) {
            int sc = 0;
            int unit = 0;
            const uint8_t* next = avc_next_nal(p, left, &sc, &unit);
            // Data that does not begin with a start code ends the scan and leaves the cache as it
            // was.
            if (sc == 0) {
                return;
            }
            // `unit` counts the start code as well, so it comes off here. The sets are kept bare,
            // and write() puts a uniform four-byte code before each.
            const uint8_t* body = p + sc;
            const int body_len = unit - sc;
            const int slot = slot_of(codec, p, unit);
            if (slot == kStop) {
                return; // a picture slice or other unit: the sets come before it
            }
            // The newest set replaces the one kept, so a change of parameters in mid-stream is
            // followed. An empty or oversized unit is passed over and the scan goes on.
            if (slot != kSkip && body_len > 0 && static_cast<size_t>(body_len) <= kMaxParamSet) {
                std::lock_guard<std::mutex> guard(lock_);
                sets_[static_cast<size_t>(slot)].assign(body, body + body_len);
            }
            if (!next) {
                return;
            }
            left -= unit;
            p = next;
        }
    }

    // VPS (H.265), SPS, PPS behind start codes; what does not fit is left out.
    size_t write(int codec, std::span<uint8_t> out) const
    {
        std::lock_guard<std::mutex> guard(lock_);
        size_t n = 0;
        // Slot 0 is the VPS, which H.264 does not have, so its sets start at slot 1.
        const size_t first = codec == VIDEO_CODEC_H265 ? 0 : 1;
        for (size_t i = first; i < sets_.size(); ++i) {
            const std::vector<uint8_t>& s = sets_[i];
            // A set that does not fit is skipped, not cut, and a smaller one after it may still go
            // in. With 40 bytes of room, a 60-byte SPS is left out and a 4-byte PPS is written as
            // 8 bytes.
            if (s.empty() || n + sizeof kStartCode + s.size() > out.size()) {
                continue;
            }
            std::memcpy(out.data() + n, kStartCode, sizeof kStartCode);
            std::memcpy(out.data() + n + sizeof kStartCode, s.data(), s.size());
            n += sizeof kStartCode + s.size();
        }
        return n;
    }

private:
    static constexpr int kSkip = -1; // a delimiter or SEI, which may precede the sets
    static constexpr int kStop = -2; // anything else

    // 0 VPS, 1 SPS, 2 PPS.
    static int slot_of(int codec, const uint8_t* unit, int len)
    {
        if (codec == VIDEO_CODEC_H264) {
            const uint8_t t = avc_h264_nal_type(unit, len);
            return t == 7 ? 1 : t == 8 ? 2 : (t == 9 || t == 6) ? kSkip : kStop;
        }
        const uint8_t t = avc_h265_nal_type(unit, len);
        // An H.265 unit with types 35, 32, 33, 34, 39, 19 gives skip, slots 0, 1 and 2, skip, then
        // stop at the picture slice.
        return t == 32 ? 0 : t == 33 ? 1 : t == 34 ? 2 : (t == 35 || t == 39) ? kSkip : kStop;
    }

    mutable std::mutex lock_;
    std::array<std::vector<uint8_t>, 3> sets_;
};

class RtspPlayClient final : public ProtocolClient {
public:
    RtspPlayClient(ProtocolListener& listener, const ClientOptions& options)
        : listener_(listener)
    {
        // The adapter is handed over here alone, yet all four callbacks cast their user pointer
        // back to it, so they depend on the client passing this same pointer to each.
        client_.set_notify_cb(on_event, this);
        client_.set_video_cb(on_video);
        client_.set_audio_cb(on_audio);
        client_.set_metadata_cb(on_metadata);
        // Any other transport value leaves the client's own default in place.
        if (options.transport == RELAY_TRANSPORT_UDP) {
            client_.set_rtp_over_udp(true);
        } else if (options.transport == RELAY_TRANSPORT_MULTICAST) {
            client_.set_rtp_multicast(true);
        }
    }

    ~RtspPlayClient() override
    {
        // Done in the destructor's body, while the cache and the listener that late callbacks use
        // still exist. Teardown goes first, as it needs the session that close ends.
        client_.rtsp_teardown();
        client_.rtsp_close();
    }

    bool start(const char* url, const char* user, const char* pass) override
    {
        return client_.rtsp_start(url, user, pass, false, false);
    }

    int video_codec() const override { return client_.video_codec; }
    int audio_codec() const override { return client_.audio_codec; }
    int sample_rate() const override { return client_.sample_rate; }
    int channels() const override { return client_.channels; }
    int g726_bits() const override { return client_.g726_bits; }

    size_t parameter_sets(std::span<uint8_t> out) const override { return cache_.write(client_.video_codec, out); }

    std::string mp4_fmtp() const override
    {
        char text[kMp4FmtpSize] {};
        return client_.get_mp4_params(text, sizeof text) ? std::string(text) : std::string();
    }

    std::span<const uint8_t> aac_config() const override
    {
        if (!client_.aac_config || client_.aac_config_len <= 0) {
            return {};
        }
        // Points into the client's own buffer without a copy, so it must not be kept beyond the
        // client's life.
        return { client_.aac_config, static_cast<size_t>(client_.aac_config_len) };
    }

    void send_parameter_sets() override
    {
        if (client_.video_codec == VIDEO_CODEC_H264) {
            client_.send_h264_params();
        } else if (client_.video_codec == VIDEO_CODEC_H265) {
            client_.send_h265_params();
        }
    }

private:
    static RtspPlayClient& self(void* user) { return *static_cast<RtspPlayClient*>(user); }

    static void on_event(int event, void* user) { self(user).listener_.event(rtsp_relay_event(event)); }

    static void on_video(uint8_t* data, int len, uint32_t, uint16_t, void* user)
    {
        // A negative length would turn into a huge size_t further down.
        if (len <= 0) {
            return;
        }
        RtspPlayClient& c = self(user);
        // Must come before the listener's call, which may ask for the parameter sets of this very
        // unit.
        c.cache_.note(c.client_.video_codec, data, len);
        c.listener_.video(data, static_cast<size_t>(len));
    }

    static void on_audio(uint8_t* data, int len, uint32_t, uint16_t, void* user)
    {
        if (len > 0) {
            self(user).listener_.audio(data, static_cast<size_t>(len));
        }
    }

    static void on_metadata(uint8_t* data, int len, uint32_t, uint16_t, void* user)
    {
        if (len > 0) {
            self(user).listener_.metadata(data, static_cast<size_t>(len));
        }
    }

    ProtocolListener& listener_;
    ParamSetCache cache_;
    // Last: it stops calling back before the cache and listener go.
    mutable CRtspClient client_;
};

} // namespace

std::span<const RelayEventRow> rtsp_relay_events() { return kRtspEvents; }

RelayEvent rtsp_relay_event(int code) { return relay_event(kRtspEvents, code); }

std::unique_ptr<ProtocolClient> make_rtsp_play_client(ProtocolListener& listener, const ClientOptions& options)
{
    return std::make_unique<RtspPlayClient>(listener, options);
}
