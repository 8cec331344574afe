#pragma once
// The bodies of FLV tags as an RTMP stream carries them (video, audio and
// script data), turned into what a relay's listener wants: video units with
// start codes, raw audio frames, the codecs and the stream's parameters.
// Every length is checked against the bytes of the body.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

// Where the tags' contents go; called on the caller's thread.
class FlvTagSink {
public:
    // The video codec (RELAY_EVT_RTMP_VIDEO_INFO) or the audio parameters
    // (RELAY_EVT_RTMP_AUDIO_INFO) became known: once per stream each.
    virtual void flv_event(int code) = 0;
    // A picture (its units each with a 00 00 00 01 start code), or one unit
    // of it when the tag mixes forms; parameter sets have time 0.
    virtual void flv_video(const uint8_t* data, size_t size, uint32_t time_ms) = 0;
    // One frame without its FLV audio header.
    virtual void flv_audio(const uint8_t* data, size_t size, uint32_t time_ms) = 0;

protected:
    ~FlvTagSink() = default;
};

// FLV codec numbers.
enum : int { FLV_VIDEO_AVC = 7, FLV_VIDEO_HEVC = 12 };
enum : int { FLV_AUDIO_MP3 = 2, FLV_AUDIO_G711A = 7, FLV_AUDIO_G711U = 8, FLV_AUDIO_AAC = 10 };

class FlvTags {
public:
    static constexpr size_t kMaxParamSet = 256;
    static constexpr size_t kMaxAacConfig = 32;
    // Distinct AAC configurations one stream may announce; a stream that
    // changes its configuration more often than this is ended.
    static constexpr size_t kMaxAacConfigs = 4;

    explicit FlvTags(FlvTagSink& sink)
        : sink_(sink)
    {
    }

    // A video tag body. The body is written to: unit lengths become start
    // codes in place, so that no unit is copied. Negative when the body is
    // malformed and the stream should end.
    int video(std::span<uint8_t> body, uint32_t time_ms);
    // An audio tag body; negative when malformed.
    int audio(std::span<const uint8_t> body, uint32_t time_ms);
    // A script data body ("onMetaData", or "@setDataFrame" and "onMetaData").
    // Negative when it cannot be read.
    int script(std::span<const uint8_t> body);

    // System codec numbers (base/codec_ids.h), 0 while unknown.
    int video_codec() const { return video_codec_; }
    int audio_codec() const { return audio_codec_; }
    int sample_rate() const { return sample_rate_; }
    int channels() const { return channels_; }
    // The AudioSpecificConfig of AAC audio, empty while unknown. The bytes
    // stay valid and unchanged for the life of this object, while tags keep
    // arriving on another thread: a newer configuration is kept elsewhere.
    std::span<const uint8_t> aac_config() const;

    // The parameter sets of the codec (H.265: VPS, SPS, PPS; H.264: SPS,
    // PPS) with their start codes; a unit that does not fit is left out.
    size_t parameter_sets(std::span<uint8_t> out) const;
    // The same, one unit per sink call with time 0.
    void send_parameter_sets();

    // A new connection: codecs and parameters are learnt afresh.
    void reset();

private:
    struct ParamSet {
        std::array<uint8_t, kMaxParamSet> bytes {};
        size_t size = 0;
    };
    struct AacConfig {
        std::array<uint8_t, kMaxAacConfig> bytes {};
        size_t size = 0;
    };
    enum Slot : size_t { kVps = 0, kSps = 1, kPps = 2 };

    int avc(std::span<uint8_t> body, uint32_t time_ms);
    int hevc(std::span<uint8_t> body, size_t packet_type, size_t units_at, uint32_t time_ms);
    int avc_config(std::span<const uint8_t> record);
    int hevc_config(std::span<const uint8_t> record);
    void units(std::span<uint8_t> data, uint32_t time_ms);
    void keep(Slot slot, std::span<const uint8_t> unit);
    bool have(int codec) const;
    void announce_video(int codec);
    void announce_audio();
    bool keep_aac_config(std::span<const uint8_t> config);
    int aac(std::span<const uint8_t> body, uint32_t time_ms);

    FlvTagSink& sink_;
    // The stores are read from the owner's thread while tags arrive.
    mutable std::mutex lock_;
    std::array<ParamSet, 3> sets_ {};
    // Each AAC configuration is written once, before it is published, and
    // never again: the owner's thread may still be reading one the stream
    // has since replaced. Published as 1 + its index, 0 for none.
    std::array<AacConfig, kMaxAacConfigs> aac_configs_ {};
    size_t aac_configs_used_ = 0;
    std::atomic<size_t> aac_config_at_ { 0 };
    std::atomic<int> video_codec_ { 0 };
    std::atomic<int> audio_codec_ { 0 };
    std::atomic<int> sample_rate_ { 44100 };
    std::atomic<int> channels_ { 2 };
    bool video_announced_ = false;
    bool audio_announced_ = false;
};
