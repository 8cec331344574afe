#pragma once
// A protocol client that plays a script instead of a remote stream: it
// reports events, hands out parameter sets and codec facts, and lets the
// test (or its own thread) deliver frames to the proxy. Real H.264 and AAC
// units are made with the codec classes, so a transcoding proxy can really
// decode them.

#include "base/codec_ids.h"
#include "bitstream/nal.h"
#include "media/audio_encoder/audio_encoder.h"
#include "media/video_encoder.h"
#include "relay/client_rtsp.h"
#include "relay/client_schemes.h"
#include "rtsp/rtsp_session.h"
#include "relay/protocol_client.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
}

namespace relaytest {

using Unit = std::vector<uint8_t>;

// Start-code units of a small H.264 stream: parameter sets and pictures.
struct H264Stream {
    Unit sps;
    Unit pps;
    std::vector<Unit> pictures; // slices only, one picture each
    Unit param_sets() const
    {
        Unit all = sps;
        all.insert(all.end(), pps.begin(), pps.end());
        return all;
    }
};

inline uint8_t h264_type(const Unit& u) { return avc_h264_nal_type(u.data(), static_cast<int>(u.size())); }

// `count` pictures of width x height, an IDR every `key_interval`.
inline H264Stream encode_h264(int width, int height, int count, int key_interval)
{
    H264Stream out;
    CVideoEncoder enc;
    VideoEncodeParam p {};
    p.srcWidth = width;
    p.srcHeight = height;
    p.srcPixFmt = AV_PIX_FMT_YUV420P;
    p.codec = VIDEO_CODEC_H264;
    p.width = width;
    p.height = height;
    p.frameRate = key_interval; // the encoder forces a key picture once a second
    p.bitrate = 200;
    if (!enc.init(&p)) {
        return out;
    }
    enc.addCallback(
        [](uint8_t* data, int size, int, void* user) {
            auto& s = *static_cast<H264Stream*>(user);
            int sc = 0;
            int len = 0;
            const uint8_t* at = data;
            int left = size;
            while (left > 0) {
                const uint8_t* next = avc_next_nal(at, left, &sc, &len);
                Unit unit(at, at + len);
                switch (h264_type(unit)) {
                case 7: s.sps = unit; break;
                case 8: s.pps = unit; break;
                case 1:
                case 5: s.pictures.push_back(unit); break;
                default: break;
                }
                if (!next) {
                    break;
                }
                left -= len;
                at = next;
            }
        },
        &out);
    std::vector<uint8_t> picture(static_cast<size_t>(width * height * 3 / 2));
    for (int i = 0; i < count; ++i) {
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                picture[static_cast<size_t>(y * width + x)] = static_cast<uint8_t>((x * 4 + y * 2 + i * 8) & 0xFF);
            }
        }
        std::memset(picture.data() + width * height, 128 + i, static_cast<size_t>(width * height / 2));
        enc.encodeBuffer(picture.data());
    }
    enc.encode(nullptr);
    return out;
}

// AAC access units of a 440 Hz tone.
inline std::vector<Unit> encode_aac(int rate, int channels, int frames)
{
    std::vector<Unit> out;
    CAudioEncoder enc;
    AudioEncodeParam p;
    p.srcSampleRate = rate;
    p.srcChannels = channels;
    p.srcSampleFmt = AV_SAMPLE_FMT_S16;
    p.codec = AUDIO_CODEC_AAC;
    p.sampleRate = rate;
    p.channels = channels;
    p.bitrate = 64;
    p.sampleFmt = AV_SAMPLE_FMT_S16;
    if (!enc.init(&p)) {
        return out;
    }
    enc.addCallback([](uint8_t* data, int size, int, void* user) {
        static_cast<std::vector<Unit>*>(user)->emplace_back(data, data + size);
    },
        &out);
    std::vector<int16_t> pcm(static_cast<size_t>(1024 * channels));
    for (int f = 0; f < frames + 4; ++f) {
        for (int i = 0; i < 1024; ++i) {
            const double t = static_cast<double>(f * 1024 + i) / rate;
            const auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * t));
            for (int c = 0; c < channels; ++c) {
                pcm[static_cast<size_t>(i * channels + c)] = v;
            }
        }
        enc.encodeBuffer(reinterpret_cast<uint8_t*>(pcm.data()), static_cast<int>(pcm.size() * sizeof(int16_t)));
    }
    return out;
}

class ScriptedClient;

// What every client made while it is in force does. Tests set it before
// the proxy starts and read what happened.
struct ClientScript {
    int video_codec = VIDEO_CODEC_H264;
    int audio_codec = AUDIO_CODEC_NONE;
    int sample_rate = 0;
    int channels = 0;
    std::vector<Unit> param_units; // with start codes
    Unit aac_config;
    std::string mp4_fmtp;
    RelayEvent playing_event = rtsp_relay_event(RTSP_EVT_MEDIA_READY);
    // Starts below this number fail at once.
    int failing_starts = 0;
    // Failure events each client posts as soon as it runs.
    int failures_on_start = 0;
    // Whether the client answers a request for its parameter sets.
    bool pushes_param_sets = true;
    // Run on the client's own thread after the playing event, until stop.
    std::function<void(ProtocolListener&, const std::atomic<bool>& stop)> feed;
    // Delivered when the client is stopped, while its thread still runs.
    Unit parting_unit;
    // Called at each start, on the starting thread.
    std::function<void()> on_start;

    std::atomic<int> made { 0 };
    std::atomic<int> alive { 0 };
    std::atomic<int> starts { 0 };
    std::atomic<int> posted { 0 };
    std::atomic<ScriptedClient*> last { nullptr };
    std::vector<std::string> urls;
    std::mutex lock;
};

inline ClientScript*& script_slot()
{
    static ClientScript* s = nullptr;
    return s;
}

class ScriptedClient final : public ProtocolClient {
public:
    ScriptedClient(ProtocolListener& listener, ClientScript& script)
        : listener_(listener)
        , s_(script)
    {
        ++s_.made;
        ++s_.alive;
    }
    ~ScriptedClient() override
    {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        ScriptedClient* expected = this;
        s_.last.compare_exchange_strong(expected, nullptr);
        --s_.alive;
    }

    bool start(const char* url, const char*, const char*) override
    {
        // Published here, not when made: the proxy links its listener to the
        // client between the two, and a test feeds that listener.
        s_.last = this;
        {
            std::lock_guard<std::mutex> guard(s_.lock);
            s_.urls.emplace_back(url);
        }
        if (s_.on_start) {
            s_.on_start();
        }
        if (++s_.starts <= s_.failing_starts) {
            return false;
        }
        thread_ = std::thread([this] { run(); });
        return true;
    }

    int video_codec() const override { return s_.video_codec; }
    int audio_codec() const override { return s_.audio_codec; }
    int sample_rate() const override { return s_.sample_rate; }
    int channels() const override { return s_.channels; }
    size_t parameter_sets(std::span<uint8_t> out) const override
    {
        size_t n = 0;
        for (const Unit& u : s_.param_units) {
            if (n + u.size() <= out.size()) {
                std::memcpy(out.data() + n, u.data(), u.size());
                n += u.size();
            }
        }
        return n;
    }
    std::string mp4_fmtp() const override { return s_.mp4_fmtp; }
    std::span<const uint8_t> aac_config() const override { return s_.aac_config; }
    void send_parameter_sets() override
    {
        if (s_.pushes_param_sets) {
            for (const Unit& u : s_.param_units) {
                listener_.video(u.data(), u.size());
            }
        }
    }

    ProtocolListener& listener() { return listener_; }

private:
    void run()
    {
        for (int i = 0; i < s_.failures_on_start; ++i) {
            listener_.event(rtsp_relay_event(RTSP_EVT_CLOSED));
            ++s_.posted;
        }
        if (s_.failures_on_start == 0) {
            listener_.event(s_.playing_event);
        }
        if (s_.feed) {
            s_.feed(listener_, stop_);
        }
        while (!stop_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (!s_.parting_unit.empty()) {
            listener_.video(s_.parting_unit.data(), s_.parting_unit.size());
        }
    }

    ProtocolListener& listener_;
    ClientScript& s_;
    std::atomic<bool> stop_ { false };
    std::thread thread_;
};

inline std::unique_ptr<ProtocolClient> make_scripted_client(ProtocolListener& listener, const ClientOptions&)
{
    ClientScript* s = script_slot();
    return s ? std::make_unique<ScriptedClient>(listener, *s) : nullptr;
}

// Puts the script in force for `scheme` for the life of the object.
class ScriptInForce {
public:
    ScriptInForce(ClientScript& script, const char* scheme)
        : scheme_(scheme)
    {
        script_slot() = &script;
        previous_ = relay_register_client(scheme, make_scripted_client);
    }
    ~ScriptInForce()
    {
        relay_register_client(scheme_, previous_);
        script_slot() = nullptr;
    }

private:
    const char* scheme_;
    ClientMaker previous_ = nullptr;
};

} // namespace relaytest
