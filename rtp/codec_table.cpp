#include "rtp/codec_table.h"

#include "rtp/rtp_jpeg_tx.h"
#include "rtp/rtp_packetizers.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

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
constexpr int kG722Rate = 16000;
constexpr int kG726Rate = 8000;
constexpr int kG726AutomaticKbit = 16;
constexpr int kOpusRate = 48000;
constexpr std::string_view kG726Prefix = "G726-";
// Payload types from here on are dynamic: they say nothing of the codec.
constexpr int kFirstDynamicPayloadType = 96;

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
constexpr CodecFormatRules kVideoFormat {};

// Audio rows in the order a received encoding is tested against them: a
// token that holds two names is the first one's.
constexpr CodecInfo kCodecs[] = {
    { .kind = MEDIA_KIND_VIDEO, .codec = VIDEO_CODEC_H264, .words = { "H264", nullptr }, .rtp_name = "H264",
        .payload_type = RTP_PT_DYNAMIC_VIDEO, .rtp_clock = kRtpVideoClockRate, .format = kVideoFormat,
        .received = {}, .av_id = AV_CODEC_ID_H264, .rtpmap = rtpmap_clock, .packetize = rtp_h264_video_tx,
        .depack = RtpDepackKind::H264, .silence = kNoSilence, .packetize_head = rtp_h264_head_tx },
    { .kind = MEDIA_KIND_VIDEO, .codec = VIDEO_CODEC_MP4, .words = { "MP4", nullptr }, .rtp_name = "MP4V-ES",
        .payload_type = RTP_PT_DYNAMIC_VIDEO, .rtp_clock = kRtpVideoClockRate, .format = kVideoFormat,
        .received = {}, .av_id = AV_CODEC_ID_MPEG4, .rtpmap = rtpmap_clock, .packetize = rtp_mp4_video_tx,
        .depack = RtpDepackKind::Mpeg4, .silence = kNoSilence },
    // A picture RTP/JPEG cannot describe is refused (and logged) with -1,
    // like a failed send.
    { .kind = MEDIA_KIND_VIDEO, .codec = VIDEO_CODEC_JPEG, .words = { "JPEG", nullptr }, .rtp_name = "JPEG",
        .payload_type = RTP_PT_JPEG, .rtp_clock = kRtpVideoClockRate, .format = kVideoFormat, .received = {},
        .av_id = AV_CODEC_ID_MJPEG, .rtpmap = rtpmap_clock, .packetize = rtp_jpeg_video_tx,
        .depack = RtpDepackKind::Jpeg, .silence = kNoSilence },
    { .kind = MEDIA_KIND_VIDEO, .codec = VIDEO_CODEC_H265, .words = { "H265", nullptr }, .rtp_name = "H265",
        .payload_type = RTP_PT_DYNAMIC_VIDEO, .rtp_clock = kRtpVideoClockRate, .format = kVideoFormat,
        .received = {}, .av_id = AV_CODEC_ID_HEVC, .rtpmap = rtpmap_clock, .packetize = rtp_h265_video_tx,
        .depack = RtpDepackKind::H265, .silence = kNoSilence, .packetize_head = rtp_h265_head_tx },
    // Code words of the configured size: a silence frame of another length
    // would not cover the samples its timestamp claims. A received name
    // gives the size ("G726-32").
    { .kind = MEDIA_KIND_AUDIO, .codec = AUDIO_CODEC_G726, .words = { "G726", nullptr }, .rtp_name = "G726",
        .payload_type = RTP_PT_DYNAMIC_AUDIO, .rtp_clock = 0,
        .format = { .rate = kG726Rate, .channels = 1, .bitrate = kG726AutomaticKbit }, .received = {},
        .av_id = AV_CODEC_ID_ADPCM_G726, .rtpmap = rtpmap_g726, .packetize = rtp_audio_tx,
        .depack = RtpDepackKind::Plain, .silence = { kG726Silence, 0, {} } },
    // Clocked at half its sample rate: a receiver cannot take the rate from
    // the line.
    { .kind = MEDIA_KIND_AUDIO, .codec = AUDIO_CODEC_G722, .words = { "G722", nullptr }, .rtp_name = "G722",
        .payload_type = RTP_PT_G722, .rtp_clock = kG722RtpClock, .format = { .rate = kG722Rate, .channels = 1 },
        .received = { .rate = kG722Rate, .channels = 1 }, .av_id = AV_CODEC_ID_ADPCM_G722, .rtpmap = rtpmap_clock,
        .packetize = rtp_audio_tx, .depack = RtpDepackKind::Plain, .silence = { kG722Silence, 4, {} } },
    { .kind = MEDIA_KIND_AUDIO, .codec = AUDIO_CODEC_G711U, .words = { "G711U", nullptr }, .rtp_name = "PCMU",
        .payload_type = RTP_PT_PCMU, .rtp_clock = 0, .format = { .unset_channels = 1 }, .received = {},
        .av_id = AV_CODEC_ID_PCM_MULAW, .rtpmap = rtpmap_rate_channels, .packetize = rtp_audio_tx,
        .depack = RtpDepackKind::Plain, .silence = { kUlawSilence, 8, {} } },
    // "G711" alone has always meant A-law.
    { .kind = MEDIA_KIND_AUDIO, .codec = AUDIO_CODEC_G711A, .words = { "G711", "G711A" }, .rtp_name = "PCMA",
        .payload_type = RTP_PT_PCMA, .rtp_clock = 0, .format = { .unset_channels = 1 }, .received = {},
        .av_id = AV_CODEC_ID_PCM_ALAW, .rtpmap = rtpmap_rate_channels, .packetize = rtp_audio_tx,
        .depack = RtpDepackKind::Plain, .silence = { kAlawSilence, 8, {} } },
    { .kind = MEDIA_KIND_AUDIO, .codec = AUDIO_CODEC_AAC, .words = { "AAC", nullptr }, .rtp_name = "MPEG4-GENERIC",
        .payload_type = RTP_PT_DYNAMIC_AUDIO, .rtp_clock = 0, .format = {}, .received = {},
        .av_id = AV_CODEC_ID_AAC, .rtpmap = rtpmap_rate_channels, .packetize = rtp_aac_audio_tx,
        .depack = RtpDepackKind::Aac, .silence = { 0, 0, kAacSilence }, .silence_fmtp = fmtp_aac_silence },
    // Always 48 kHz stereo on the wire, whatever the source has; a received
    // stream is decoded at 48 kHz with the channels its line names.
    { .kind = MEDIA_KIND_AUDIO, .codec = AUDIO_CODEC_OPUS, .words = { "OPUS", nullptr }, .rtp_name = "opus",
        .payload_type = RTP_PT_DYNAMIC_AUDIO, .rtp_clock = 0, .format = { .rate = kOpusRate, .channels = 2 },
        .received = { .rate = kOpusRate }, .av_id = AV_CODEC_ID_OPUS, .rtpmap = rtpmap_opus,
        .packetize = rtp_audio_tx, .depack = RtpDepackKind::Plain, .silence = { 0, 0, kOpusSilence } },
};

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

template <typename Match>
const CodecInfo* find_row(Match match)
{
    const auto* it = std::find_if(std::begin(kCodecs), std::end(kCodecs), match);
    return it != std::end(kCodecs) ? it : nullptr;
}

// The number at the front of `text` as atoi reads it (blanks, a sign,
// then digits); 0 when there is none, the nearest int when it does not fit.
int atoi_like(std::string_view text)
{
    size_t i = text.find_first_not_of(" \t\n\v\f\r");
    if (i == std::string_view::npos) {
        return 0;
    }
    const bool negative = text[i] == '-';
    if (text[i] == '-' || text[i] == '+') {
        ++i;
    }
    int64_t value = 0;
    constexpr int64_t kLimit = static_cast<int64_t>(INT_MAX) + 1;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = std::min(value * 10 + (text[i] - '0'), kLimit);
    }
    value = negative ? -value : std::min(value, static_cast<int64_t>(INT_MAX));
    return static_cast<int>(value);
}

// Where `name` first stands in `text`, any letter case; npos when nowhere.
size_t find_name(std::string_view text, std::string_view name)
{
    if (name.empty() || name.size() > text.size()) {
        return name.empty() ? 0 : std::string_view::npos;
    }
    for (size_t at = 0; at + name.size() <= text.size(); ++at) {
        if (same_name(text.substr(at, name.size()), name)) {
            return at;
        }
    }
    return std::string_view::npos;
}

bool contains_name(std::string_view text, std::string_view name)
{
    return find_name(text, name) != std::string_view::npos;
}

} // namespace

std::span<const CodecInfo> codec_table() { return kCodecs; }

const CodecInfo* codec_info(MediaKind kind, int codec)
{
    return find_row([&](const CodecInfo& c) { return c.kind == kind && c.codec == codec; });
}

const CodecInfo* codec_by_word(MediaKind kind, std::string_view word)
{
    return find_row([&](const CodecInfo& c) {
        return c.kind == kind && std::any_of(c.words.begin(), c.words.end(), [&](const char* w) {
            return w != nullptr && same_name(word, w);
        });
    });
}

std::string codec_word_list(MediaKind kind)
{
    std::vector<const CodecInfo*> rows;
    for (const CodecInfo& c : kCodecs) {
        if (c.kind == kind) {
            rows.push_back(&c);
        }
    }
    std::sort(rows.begin(), rows.end(), [](const CodecInfo* a, const CodecInfo* b) { return a->codec < b->codec; });
    std::string list;
    for (const CodecInfo* c : rows) {
        for (const char* w : c->words) {
            if (w != nullptr) {
                list += list.empty() ? "" : ", ";
                list += w;
            }
        }
    }
    return list;
}

const CodecInfo* codec_by_av_id(MediaKind kind, AVCodecID id)
{
    if (id == AV_CODEC_ID_NONE) {
        return nullptr;
    }
    return find_row([&](const CodecInfo& c) { return c.kind == kind && c.av_id == id; });
}

const CodecInfo* codec_by_rtp_name(std::string_view name)
{
    // G.726 is announced with its rate in the name, never bare.
    const CodecInfo* g726 = codec_info(MEDIA_KIND_AUDIO, AUDIO_CODEC_G726);
    if (is_g726_name(name)) {
        return g726;
    }
    return find_row([&](const CodecInfo& c) { return &c != g726 && same_name(name, c.rtp_name); });
}

RtpmapEncoding split_rtpmap_encoding(std::string_view token)
{
    RtpmapEncoding e;
    const size_t slash = token.find('/');
    if (slash == std::string_view::npos) {
        return e;
    }
    e.has_rate = true;
    const std::string_view rest = token.substr(slash + 1);
    e.rate = atoi_like(rest);
    const size_t second = rest.find('/');
    if (second != std::string_view::npos) {
        e.channels = atoi_like(rest.substr(second + 1));
    }
    return e;
}

const CodecInfo* codec_by_video_encoding(std::string_view token)
{
    const size_t slash = token.find('/');
    if (slash == std::string_view::npos) {
        return nullptr;
    }
    const CodecInfo* c = codec_by_rtp_name(token.substr(0, slash));
    if (c == nullptr || c->kind != MEDIA_KIND_VIDEO) {
        return nullptr;
    }
    char clock[16];
    const auto [end, error] = std::to_chars(clock, clock + sizeof clock, c->rtp_clock);
    const bool same_clock
        = error == std::errc {} && token.substr(slash + 1) == std::string_view(clock, static_cast<size_t>(end - clock));
    return same_clock ? c : nullptr;
}

ReceivedAudioCodec codec_by_audio_encoding(std::string_view token)
{
    const CodecInfo* c = find_row(
        [&](const CodecInfo& row) { return row.kind == MEDIA_KIND_AUDIO && contains_name(token, row.rtp_name); });
    if (c == nullptr) {
        return {};
    }
    int bits = 0;
    if (c->codec == AUDIO_CODEC_G726) {
        const size_t at = find_name(token, kG726Prefix);
        bits = at != std::string_view::npos ? atoi_like(token.substr(at + kG726Prefix.size())) / 8 : 0;
        bits = bits > 0 ? bits : g726_code_bits(0);
    }
    return { c, bits };
}

const CodecInfo* codec_by_static_payload_type(MediaKind kind, int pt)
{
    if (pt < 0 || pt >= kFirstDynamicPayloadType) {
        return nullptr;
    }
    return find_row([&](const CodecInfo& c) { return c.kind == kind && c.payload_type == pt; });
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
