#include "rtp/codec_table.h"

#include "rtp/rtp_jpeg_tx.h"
#include "rtp/rtp_packetizers.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace {

// Bytes that decode to silence. A zero byte would be near full scale in
// G.711 and noise in G.722.
constexpr uint8_t kAlawSilence = 0xD5;
constexpr uint8_t kUlawSilence = 0xFF;
constexpr uint8_t kG722Silence = 0xFF;
constexpr uint8_t kG726Silence = 0x00;
// A silent AAC LC raw frame and a silent Opus packet.
constexpr uint8_t kAacSilence[] = { 0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C };
constexpr uint8_t kOpusSilence[] = { 0xFC, 0xFF, 0xFE };
constexpr size_t kMaxSilenceBytes = 4096;

// G.722 samples at 16 kHz, yet its RTP clock runs at 8 kHz (RFC 3551):
// receivers place its packets on that clock.
constexpr uint32_t kG722RtpClock = 8000;
constexpr std::string_view kG726Prefix = "G726-";

size_t finish(int n, size_t size)
{
    if (n < 0 || size == 0) {
        return 0;
    }
    return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

// "NAME/clock": video and G.722, whose clock the row fixes.
size_t rtpmap_clock(const CodecInfo& c, int pt, const CodecFormat&, char* line, size_t size)
{
    return finish(std::snprintf(line, size, "a=rtpmap:%d %s/%u", pt, c.rtp_name, c.rtp_clock), size);
}

// "NAME/rate/channels" as configured.
size_t rtpmap_rate_channels(const CodecInfo& c, int pt, const CodecFormat& f, char* line, size_t size)
{
    return finish(std::snprintf(line, size, "a=rtpmap:%d %s/%d/%d", pt, c.rtp_name, f.samplerate, f.channels), size);
}

// The name carries the rate the encoder really runs at (whole bits per
// sample at 8 kHz); a receiver unpacks the code words by it.
size_t rtpmap_g726(const CodecInfo&, int pt, const CodecFormat& f, char* line, size_t size)
{
    return finish(
        std::snprintf(line, size, "a=rtpmap:%d G726-%d/%d/1", pt, g726_code_bits(f.bitrate) * 8, f.samplerate),
        size);
}

// Opus is always announced as 48 kHz stereo, whatever it carries.
size_t rtpmap_opus(const CodecInfo& c, int pt, const CodecFormat&, char* line, size_t size)
{
    return finish(std::snprintf(line, size, "a=rtpmap:%d %s/48000/2", pt, c.rtp_name), size);
}

// The silence frame is AAC LC; the configuration names its rate and channels.
size_t fmtp_aac_silence(const CodecInfo&, int pt, const CodecFormat& f, char* buf, size_t size)
{
    static constexpr struct {
        int rate;
        int index;
    } kFreqIndex[] = { { 96000, 0 }, { 88200, 1 }, { 64000, 2 }, { 48000, 3 }, { 32000, 5 }, { 24000, 6 },
        { 22050, 7 }, { 16000, 8 }, { 12000, 9 }, { 11025, 10 }, { 8000, 11 }, { 7350, 12 } };
    constexpr size_t kMaxLine = 116;
    int freq = 4;
    for (const auto& e : kFreqIndex) {
        if (e.rate == f.samplerate) {
            freq = e.index;
            break;
        }
    }
    constexpr int kAacLc = 2;
    const unsigned config =
        (kAacLc << 11) | (static_cast<unsigned>(freq) << 7) | ((static_cast<unsigned>(f.channels) & 0xF) << 3);
    const size_t limit = size < kMaxLine + 1 ? size : kMaxLine + 1;
    const int n = std::snprintf(buf, limit,
        "a=fmtp:%d streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;"
        "config=%02X%02X",
        pt, (config >> 8) & 0xFF, config & 0xFF);
    if (n < 0) {
        return 0;
    }
    return static_cast<size_t>(n) < limit ? static_cast<size_t>(n) : limit - 1;
}

constexpr CodecSilence kNoSilence {};

constexpr std::array<CodecInfo, 10> kCodecs { {
    { MEDIA_KIND_VIDEO, VIDEO_CODEC_H264, "H264", RTP_PT_DYNAMIC_VIDEO, kRtpVideoClockRate, rtpmap_clock,
        rtp_h264_video_tx, kNoSilence, nullptr, rtp_h264_head_tx },
    { MEDIA_KIND_VIDEO, VIDEO_CODEC_H265, "H265", RTP_PT_DYNAMIC_VIDEO, kRtpVideoClockRate, rtpmap_clock,
        rtp_h265_video_tx, kNoSilence, nullptr, rtp_h265_head_tx },
    { MEDIA_KIND_VIDEO, VIDEO_CODEC_MP4, "MP4V-ES", RTP_PT_DYNAMIC_VIDEO, kRtpVideoClockRate, rtpmap_clock,
        rtp_mp4_video_tx, kNoSilence },
    // A picture RTP/JPEG cannot describe is refused (and logged) with -1,
    // like a failed send.
    { MEDIA_KIND_VIDEO, VIDEO_CODEC_JPEG, "JPEG", RTP_PT_JPEG, kRtpVideoClockRate, rtpmap_clock, rtp_jpeg_video_tx,
        kNoSilence },
    { MEDIA_KIND_AUDIO, AUDIO_CODEC_G711A, "PCMA", RTP_PT_PCMA, 0, rtpmap_rate_channels, rtp_audio_tx,
        { kAlawSilence, 8, {} } },
    { MEDIA_KIND_AUDIO, AUDIO_CODEC_G711U, "PCMU", RTP_PT_PCMU, 0, rtpmap_rate_channels, rtp_audio_tx,
        { kUlawSilence, 8, {} } },
    // Code words of the configured size: a frame of another length would
    // not cover the samples its timestamp claims.
    { MEDIA_KIND_AUDIO, AUDIO_CODEC_G726, "G726", RTP_PT_DYNAMIC_AUDIO, 0, rtpmap_g726, rtp_audio_tx,
        { kG726Silence, 0, {} } },
    { MEDIA_KIND_AUDIO, AUDIO_CODEC_AAC, "MPEG4-GENERIC", RTP_PT_DYNAMIC_AUDIO, 0, rtpmap_rate_channels,
        rtp_aac_audio_tx, { 0, 0, kAacSilence }, fmtp_aac_silence },
    { MEDIA_KIND_AUDIO, AUDIO_CODEC_G722, "G722", RTP_PT_G722, kG722RtpClock, rtpmap_clock, rtp_audio_tx,
        { kG722Silence, 4, {} } },
    { MEDIA_KIND_AUDIO, AUDIO_CODEC_OPUS, "opus", RTP_PT_DYNAMIC_AUDIO, 0, rtpmap_opus, rtp_audio_tx,
        { 0, 0, kOpusSilence } },
} };

bool same_name(std::string_view a, std::string_view b)
{
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// "G726-16" to "G726-40": the rates a G.726 code word size gives.
bool is_g726_name(std::string_view name)
{
    if (name.size() != kG726Prefix.size() + 2 || !same_name(name.substr(0, kG726Prefix.size()), kG726Prefix)) {
        return false;
    }
    const std::string_view rate = name.substr(kG726Prefix.size());
    return rate == "16" || rate == "24" || rate == "32" || rate == "40";
}

} // namespace

std::span<const CodecInfo> codec_table() { return kCodecs; }

const CodecInfo* codec_info(MediaKind kind, int codec)
{
    const auto it = std::find_if(
        kCodecs.begin(), kCodecs.end(), [&](const CodecInfo& c) { return c.kind == kind && c.codec == codec; });
    return it != kCodecs.end() ? &*it : nullptr;
}

const CodecInfo* codec_by_rtp_name(std::string_view name)
{
    // G.726 is announced with its rate in the name, never bare.
    const CodecInfo* g726 = codec_info(MEDIA_KIND_AUDIO, AUDIO_CODEC_G726);
    if (is_g726_name(name)) {
        return g726;
    }
    const auto it = std::find_if(kCodecs.begin(), kCodecs.end(),
        [&](const CodecInfo& c) { return &c != g726 && same_name(name, c.rtp_name); });
    return it != kCodecs.end() ? &*it : nullptr;
}

int codec_payload_type(MediaKind kind, int codec)
{
    const CodecInfo* c = codec_info(kind, codec);
    return c ? c->payload_type : 0;
}

size_t codec_rtpmap(const CodecInfo* codec, int pt, const CodecFormat& format, char* line, size_t size)
{
    if (!codec) {
        if (size > 0) {
            line[0] = '\0';
        }
        return 0;
    }
    return codec->rtpmap(*codec, pt, format, line, size);
}

size_t codec_silence_fmtp(const CodecInfo* codec, int pt, const CodecFormat& format, char* line, size_t size)
{
    if (!codec || !codec->silence_fmtp) {
        if (size > 0) {
            line[0] = '\0';
        }
        return 0;
    }
    return codec->silence_fmtp(*codec, pt, format, line, size);
}

size_t codec_silence_frame(const CodecInfo* codec, const CodecFormat& format, uint8_t* buf, size_t size)
{
    if (!codec || codec->kind != MEDIA_KIND_AUDIO) {
        return 0;
    }
    const CodecSilence& s = codec->silence;
    if (!s.packet.empty()) {
        if (size < s.packet.size()) {
            return 0;
        }
        std::memcpy(buf, s.packet.data(), s.packet.size());
        return s.packet.size();
    }
    const size_t ch = format.channels > 0 ? static_cast<size_t>(format.channels) : 1;
    const int bits = s.bits_per_sample != 0 ? s.bits_per_sample : g726_code_bits(format.bitrate);
    const size_t bytes_per_channel = static_cast<size_t>(kCodecSilenceSamples / 8) * static_cast<size_t>(bits);
    const size_t len = std::min(bytes_per_channel * ch, kMaxSilenceBytes);
    if (len > size) {
        return 0;
    }
    std::memset(buf, s.fill, len);
    return len;
}
