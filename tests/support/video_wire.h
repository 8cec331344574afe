#pragma once
// Looking inside what a video sender put on the wire: RTP packets grouped
// into the frames the sender handed over (one marker per frame), Annex B
// units, MPEG-4 Visual start codes, RTP/JPEG headers, and the verdict of
// the ffmpeg tools on a received elementary stream.

#include "support/media_tools.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vxtest::video_wire {

// Consecutive packets up to and including each one with the marker bit;
// packets after the last marker form no frame.
std::vector<std::vector<RtpPacket>> split_at_markers(const std::vector<RtpPacket>& packets);

// The payloads of the packets one after another.
std::vector<uint8_t> concat_payloads(const std::vector<RtpPacket>& packets);

// The units of an Annex B stream, without their start codes.
std::vector<std::vector<uint8_t>> annexb_units(const std::vector<uint8_t>& stream);

// NAL unit type: the low 5 bits (H.264) or bits 1..6 of the first byte (H.265).
int nal_type(const std::vector<uint8_t>& unit, bool h265);
inline bool is_vcl(int type, bool h265) { return h265 ? type < 32 : type >= 1 && type <= 5; }
inline bool is_key(int type, bool h265) { return h265 ? type >= 16 && type <= 23 : type == 5; }

// Offsets of MPEG-4 Visual start codes 00 00 01 xx whose xx satisfies `code`.
std::vector<size_t> mpeg4_start_codes(const std::vector<uint8_t>& es, uint8_t lo, uint8_t hi);

// Standard base64 with padding; empty on malformed input.
std::vector<uint8_t> base64_decode(std::string_view text);

// The value of `key=` in an fmtp line (up to ';', blank or end), or "".
std::string fmtp_param(const std::string& fmtp, const std::string& key);
// The "a=fmtp:" line of an SDP for payload type `pt`, or "".
std::string sdp_fmtp_line(const std::string& sdp, int pt);

// What ffprobe made of every picture of a file (decoding each one).
struct ProbeResult {
    int frames = 0;            // pictures decoded
    int wrong_size = 0;        // pictures not at the expected size
    std::string other_output;  // anything ffprobe printed besides the sizes (errors)
};
ProbeResult probe_pictures(const std::string& path, const std::string& format, int width, int height);

// Lowest per-picture PSNR (dB, over Y, U and V) of `received` against the
// reference file played `passes` times and scaled to width x height; -1 when
// the comparison did not run or the picture counts differ.
double min_psnr(const std::string& received, const std::string& format, const std::string& reference,
    int passes, int width, int height, const std::string& workdir);

} // namespace vxtest::video_wire
