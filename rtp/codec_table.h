#pragma once
// Everything the system knows about a codec, one row per codec, for both
// directions: the configuration words that name it, how it is named in SDP,
// its payload type and clock, the audio format it runs at, the libavcodec
// codec id, which packetizer sends it, which depacketizer rebuilds its
// frames and what silence in it looks like. The configuration, the codec
// classes, the pusher's announcements, send threads and silence generator,
// capture and the relay clients read it; a receiver finds a row by the
// encoding of an "a=rtpmap:" line or by a static payload type.
//
// Adding a codec is a row here (and its number in base/codec_ids.h).

#include "base/codec_ids.h"
#include "base/media_kind.h"

#include <array>
#include <cstddef>
#include <cstdint> // before the libav headers, which want UINT64_C
#include <span>
#include <string>
#include <string_view>

extern "C" {
#include <libavcodec/codec_id.h>
}

// Payload types.
enum : int {
    RTP_PT_PCMU = 0,
    RTP_PT_PCMA = 8,
    RTP_PT_G722 = 9,
    RTP_PT_JPEG = 26,
    RTP_PT_DYNAMIC_VIDEO = 96,
    RTP_PT_DYNAMIC_AUDIO = 97,
    RTP_PT_METADATA = 98,
};

// Video and metadata timestamps run on this clock.
constexpr uint32_t kRtpVideoClockRate = 90000;
// Samples one silence frame covers.
constexpr int kCodecSilenceSamples = 1024;

// The configured audio format; video rows ignore it.
struct CodecFormat {
    int samplerate = 0;
    int channels = 0;
    int bitrate = 0; // kbit/s, 0 automatic (sets the G.726 code word size)
};

struct CodecInfo;
struct RtpAgent;

// Writes an SDP attribute line ("a=rtpmap:", "a=fmtp:") for payload type
// `pt`; returns its length.
using SdpLineMaker = size_t (*)(const CodecInfo& codec, int pt, const CodecFormat& format, char* line, size_t size);
// One of rtp/rtp_packetizers.h (or the JPEG one).
using RtpPacketizer = int (*)(RtpAgent* agent, uint8_t* frame, int length, uint32_t timestamp);

// A silence frame of kCodecSilenceSamples samples: `bits_per_sample` bits
// per sample and channel filled with `fill` (0 bits: the G.726 code word
// size of the configured rate), or, when `packet` is set, that packet as is.
struct CodecSilence {
    uint8_t fill = 0;
    uint8_t bits_per_sample = 0;
    std::span<const uint8_t> packet {};
};

// The audio format a codec runs at, applied to what the configuration and
// the source leave open; video rows leave it empty.
struct CodecFormatRules {
    int rate = 0;           // the only sample rate it runs at; 0: any (rounded up to a standard rate)
    int channels = 0;       // the only channel count it runs at; 0: the source's, at most 2
    int unset_channels = 0; // channels when the configuration leaves them open; 0: the source's
    int bitrate = 0;        // kbit/s when the configuration leaves it open; 0: automatic
};

// The format a received stream of a codec has whatever its "a=rtpmap:"
// line says (0: as the line says).
struct ReceivedFormat {
    int rate = 0;
    int channels = 0;
};

// How received RTP payloads of a codec become frames (rtp/rtp_depack.h).
enum class RtpDepackKind : uint8_t { Plain, H264, H265, Mpeg4, Jpeg, Aac };

// The words a configuration names a codec by (any letter case); the first
// is the one messages list, a second an alias or null.
using CodecWords = std::array<const char*, 2>;

struct CodecInfo {
    MediaKind kind;
    int codec;            // VIDEO_CODEC_* or AUDIO_CODEC_* by kind
    CodecWords words;     // in the configuration's <codec> element
    const char* rtp_name; // encoding name as announced (G.726 adds its rate)
    int payload_type;     // static ones (below 96) identify the codec when received
    uint32_t rtp_clock;   // Hz; 0: the sample rate
    CodecFormatRules format;
    ReceivedFormat received;
    AVCodecID av_id;
    SdpLineMaker rtpmap;
    RtpPacketizer packetize;
    RtpDepackKind depack;
    CodecSilence silence;
    // Set for a codec a receiver cannot decode without an "a=fmtp:" line:
    // writes the one for the silence frames. Other frames are announced
    // with their source's line.
    SdpLineMaker silence_fmtp = nullptr;
    // Set for a codec whose access unit may reach the send thread in parts
    // (parameter sets ahead of the picture): sends such a head with the
    // picture's timestamp and without the marker.
    RtpPacketizer packetize_head = nullptr;
};

// Every known codec. Audio rows stand in the order a received encoding
// is tested against them.
std::span<const CodecInfo> codec_table();

// The row of a codec number of `kind`, or null.
const CodecInfo* codec_info(MediaKind kind, int codec);

// The row of `kind` a configuration word names (any letter case), or null.
const CodecInfo* codec_by_word(MediaKind kind, std::string_view word);

// Every word of `kind` by codec number, ", " between them: "H264, MP4, ...".
std::string codec_word_list(MediaKind kind);

// The row of `kind` whose libavcodec id is `id`, or null (also for
// AV_CODEC_ID_NONE).
const CodecInfo* codec_by_av_id(MediaKind kind, AVCodecID id);

// The row for an encoding name of an "a=rtpmap:" line, any letter case
// ("H264", "mpeg4-generic", "G726-32"), or null.
const CodecInfo* codec_by_rtp_name(std::string_view name);

// The numbers of an "a=rtpmap:" encoding token, "NAME/rate[/channels]":
// each read like atoi (0 when absent or not a number).
struct RtpmapEncoding {
    bool has_rate = false; // a "/" follows the name
    int rate = 0;
    int channels = 0; // behind a second "/"
};
RtpmapEncoding split_rtpmap_encoding(std::string_view token);

// The video row a received encoding token names: the whole token is the
// row's name and clock ("H264/90000"), in any letter case; or null.
const CodecInfo* codec_by_video_encoding(std::string_view token);

// The audio row a received encoding token names: the first row, in table
// order, whose name the token contains in any letter case; or null. For
// G.726 `code_bits` is the number behind "G726-" divided by 8, or 2 when
// that gives none.
struct ReceivedAudioCodec {
    const CodecInfo* codec = nullptr;
    int code_bits = 0;
};
ReceivedAudioCodec codec_by_audio_encoding(std::string_view token);

// The row whose static payload type (PCMU, PCMA, G722, JPEG) is `pt`, of
// `kind`, or null.
const CodecInfo* codec_by_static_payload_type(MediaKind kind, int pt);

// Payload type of a codec number; 0 when unknown.
int codec_payload_type(MediaKind kind, int codec);

// RTP timestamp clock of a row at the configured sample rate.
constexpr uint32_t codec_rtp_clock(const CodecInfo& codec, int samplerate)
{
    return codec.rtp_clock != 0 ? codec.rtp_clock : static_cast<uint32_t>(samplerate);
}

// Writes the row's "a=rtpmap:" line; an unknown codec (null) gets an empty
// line. Returns the length.
size_t codec_rtpmap(const CodecInfo* codec, int pt, const CodecFormat& format, char* line, size_t size);

// Writes the "a=fmtp:" line announced with the silence frames of `codec`
// (empty for a codec that needs none); returns its length.
size_t codec_silence_fmtp(const CodecInfo* codec, int pt, const CodecFormat& format, char* line, size_t size);

// Writes one silence frame of `codec` into buf; returns its length (0 for a
// codec without one, or when buf is too small).
size_t codec_silence_frame(const CodecInfo* codec, const CodecFormat& format, uint8_t* buf, size_t size);
