#pragma once
// Everything RTP needs to know about a codec, one row per codec: how it is
// named in SDP, its payload type and clock, which packetizer sends it and
// what silence in it looks like. The pusher's announcements, send threads
// and silence generator read it; a receiver finds a row by the encoding name
// of an "a=rtpmap:" line.

#include "base/codec_ids.h"
#include "base/media_kind.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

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

struct CodecInfo {
    MediaKind kind;
    int codec;            // VIDEO_CODEC_* or AUDIO_CODEC_* by kind
    const char* rtp_name; // encoding name as announced (G.726 adds its rate)
    int payload_type;
    uint32_t rtp_clock; // Hz; 0: the sample rate
    SdpLineMaker rtpmap;
    RtpPacketizer packetize;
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

// Every known codec.
std::span<const CodecInfo> codec_table();

// The row of a codec number of `kind`, or null.
const CodecInfo* codec_info(MediaKind kind, int codec);

// The row for an encoding name of an "a=rtpmap:" line, any letter case
// ("H264", "mpeg4-generic", "G726-32"), or null.
const CodecInfo* codec_by_rtp_name(std::string_view name);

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
