#pragma once
// ADTS framing of AAC: some AAC encoders put a 7- or 9-byte ADTS header in
// front of every access unit, and may return several frames in one buffer.
// The RTP payload (and the subscribers of the audio encoder) want bare
// access units, so such output is split and the headers are dropped.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

struct AdtsHeader {
    size_t headerLength = 0; // 7, or 9 with the CRC (protection_absent 0)
    size_t frameLength = 0;  // header plus payload, as the header says
};

// Reads the header at the front of `data`. False without a syncword, when
// fewer bytes than a header are there, or when frame_length is shorter than
// the header itself.
bool adts_parse_header(std::span<const uint8_t> data, AdtsHeader& header);

// True when `data` begins with a well-formed ADTS header.
bool adts_has_header(std::span<const uint8_t> data);

// Splits a buffer of back-to-back ADTS frames into their raw access units
// (spans into `data`). Stops at the first malformed or truncated frame;
// `complete` tells whether the whole buffer was consumed.
std::vector<std::span<const uint8_t>> adts_split(std::span<const uint8_t> data, bool* complete = nullptr);
