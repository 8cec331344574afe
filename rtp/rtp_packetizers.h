#pragma once
// Payload packetizers: each cuts one whole encoded frame into RTP payloads
// of its format and sends them with the frame's timestamp, the marker bit
// on the packet that ends the frame. Video uses medium 0, audio 1,
// metadata 2.
//
// Frames: the payloads are sent from the frame itself. Keep
// kRtpFrameHeadroom (32) writable bytes in front of the frame, and do not
// use the frame after the call: when packets go out one at a time (SRTP, or
// `rtp_per_packet`), the RTP and payload headers are written into the bytes
// in front of each piece, down to 20 bytes before the frame's first byte
// (an AAC frame without ADTS header: 4-byte AU header + 16). Batched sends
// leave the frame untouched.
//
// Results: the byte count of the last packet sent (>= 0), or -1 at the
// first failed packet, after which nothing more of the frame is sent.

#include <cstdint>

#include "rtp/rtp_agent.h"

// H.264 in Annex B form (RFC 6184): NAL units of up to 1416 bytes go whole,
// longer ones as FU-A fragments. A frame without start code sends nothing
// and returns 1.
int rtp_h264_video_tx(RtpAgent* agent, uint8_t* frame, int length, uint32_t timestamp);
// The head of an access unit whose picture follows in a later call (the
// parameter sets sent ahead of a key picture): sent as above with the
// picture's timestamp, but no packet carries the marker, which RFC 6184
// and RFC 7798 keep for the last packet of the access unit.
int rtp_h264_head_tx(RtpAgent* agent, uint8_t* frame, int length, uint32_t timestamp);
// One H.264 NAL unit (header byte first, no start code).
int rtp_h264_nal_tx(RtpAgent* agent, uint8_t* nal, int length, uint32_t timestamp, int marker);

// H.265 in Annex B form (RFC 7798): NAL units of up to 1416 bytes go whole,
// longer ones as fragmentation units. A frame without any NAL unit is a
// failure (-1).
int rtp_h265_video_tx(RtpAgent* agent, uint8_t* frame, int length, uint32_t timestamp);
// The head of an access unit, as rtp_h264_head_tx.
int rtp_h265_head_tx(RtpAgent* agent, uint8_t* frame, int length, uint32_t timestamp);
// One H.265 NAL unit (two header bytes first, no start code).
int rtp_h265_nal_tx(RtpAgent* agent, uint8_t* nal, int length, uint32_t timestamp, int marker);

// MPEG-4 Part 2 video (RFC 6416), cut into pieces of 1418 bytes.
int rtp_mp4_video_tx(RtpAgent* agent, uint8_t* frame, int length, uint32_t timestamp);

// AAC (RFC 3640, AAC-hbr). A buffer of ADTS frames sends each frame as its
// own access unit (the header, 7 or 9 bytes, removed), the n-th one with
// `timestamp` + its predecessors' samples (1024 per raw data block); a
// buffer without ADTS sync is one raw access unit. Every packet carries one
// AU header; an access unit above 1418 bytes is fragmented. A malformed
// ADTS frame (shorter than its header or than its stated length) and
// everything after it is dropped with a warning.
int rtp_aac_audio_tx(RtpAgent* agent, uint8_t* frame, int length, uint32_t timestamp);

// G.711, G.726, G.722 and Opus, cut into pieces of 1418 bytes.
int rtp_audio_tx(RtpAgent* agent, uint8_t* frame, int length, uint32_t timestamp);

// ONVIF metadata, cut into pieces of 1418 bytes.
int rtp_metadata_tx(RtpAgent* agent, uint8_t* frame, int length, uint32_t timestamp);
