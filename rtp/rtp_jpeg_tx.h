#pragma once
// RTP/JPEG (RFC 2435) for baseline JPEG pictures with three components,
// 4:2:2 (type 0) or 4:2:0 (type 1), standard Huffman tables (or none, in
// which case they are implied) and sides of at most 2040 pixels. Q is
// always 255: the luminance and chrominance quantization tables travel
// in-band in the first packet. Pictures with restart markers go as types
// 64 and 65 with a restart header in every packet.
//
// The scan data is copied into a packet buffer of this function, so the
// frame needs no headroom and is left untouched.

#include <cstdint>

#include "rtp/rtp_agent.h"

// Largest RTP payload the packetizer sends.
constexpr int kRtpJpegMaxPayload = 1418;

// Sends one JPEG picture on the video medium, the marker on its last
// packet. Returns the bytes of scan data sent, 0 when the picture has no
// scan data (or the frame is empty), or -1 when the picture is refused
// (logged with the reason: malformed, truncated, or not describable by
// RTP/JPEG) or a packet could not be sent.
int rtp_jpeg_video_tx(RtpAgent* agent, uint8_t* frame, int length, uint32_t timestamp);
