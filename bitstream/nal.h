#pragma once
// Start codes, NAL units and emulation prevention in H.264/H.265 Annex B
// byte streams.

#include <cstdint>

// First 00 00 01 at or after `p`; when the byte before it is 00 (and the
// match is not at `p` itself) the result moves back one byte so that a
// 4-byte start code is found whole. `end` when there is none.
const uint8_t* avc_find_startcode(const uint8_t* p, const uint8_t* end);

// Finds the first start code in data[0, len): *sc_len is 4, 3 or 0 (none);
// the unit runs from the byte after the 0x01 to the next start code;
// *unit_len counts the start code plus the unit (measured from `data`, so
// any bytes before the first start code are counted too, and
// `len -= *unit_len; data = next` always lands on the next start code).
// Returns the position of the next start code, or null at the end of the
// buffer. Without any start code: null, *sc_len 0 and *unit_len = len.
const uint8_t* avc_next_nal(const uint8_t* data, int len, int* sc_len, int* unit_len);

// NAL type of the buffer's first unit (behind a 3- or 4-byte start code if
// there is one).
uint8_t avc_h264_nal_type(const uint8_t* buf, int len);
uint8_t avc_h265_nal_type(const uint8_t* buf, int len);

// Copies src, turning every 00 00 03 into 00 00; stops when dst is full.
// Returns the output length.
int avc_remove_emulation_bytes(uint8_t* dst, int dst_size, const uint8_t* src, int src_len);

// NAL-to-RBSP: ends early at 00 00 01 or 00 00 02; 00 00 03 becomes 00 00.
// `dst` must hold `len` bytes. Returns the output length.
int avc_nal_to_rbsp(const uint8_t* src, int len, uint8_t* dst);

// True when the Annex B buffer holds NAL units and all of them open an
// access unit without being part of a picture: parameter sets, SEI and
// delimiters (H.264 types 6 to 9, 13 and 15; H.265 VPS, SPS, PPS, delimiter
// and prefix SEI, types 32 to 35 and 39). Sent on its own, such a buffer is
// the head of the picture that follows it. Stops at the first other unit,
// so a picture costs only a look at its first units.
bool avc_is_unit_head(const uint8_t* buf, int len, bool h265);
