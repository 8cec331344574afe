#pragma once
// SDP "a=fmtp:" lines for streams taken from a file as they are: built from
// the codec's extradata (for H.264/H.265 in start-code form). Each function
// returns an empty string when the extradata does not allow a line.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

// packetization-mode, profile-level-id (bytes 1..3 of the SPS) and
// sprop-parameter-sets (the last SPS and PPS).
std::string fmtp_h264_line(int payloadType, std::span<const uint8_t> extradata);
// profile fields and level from the VPS, sprop-vps/sps/pps.
std::string fmtp_h265_line(int payloadType, std::span<const uint8_t> extradata);
// profile-level-id=1 and the whole extradata (VOS/VOL headers) as config.
std::string fmtp_mpeg4_line(int payloadType, std::span<const uint8_t> extradata);
// AAC-hbr with the AudioSpecificConfig as config.
std::string fmtp_aac_line(int payloadType, std::span<const uint8_t> extradata);
