#pragma once
// Turns H.264/H.265 packets whose NAL units carry big-endian length
// prefixes (the MP4/Matroska form) into start-code (Annex B) form.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// Converts one packet whose units have `lengthSize`-byte prefixes (1..4).
//
// 4-byte prefixes are overwritten in place with 00 00 00 01, so the result is
// `data` itself. Narrower prefixes cannot hold a start code, so the units are
// copied into `scratch`, each behind a 4-byte start code; the caller keeps
// `scratch` between packets so that it stops allocating once it is large
// enough. A length of zero or one that runs past the packet stops the
// conversion (logged at DEBUG): the units converted so far are followed by
// the rest of the packet unchanged. Bytes after the last whole unit that are
// too few for a prefix are kept as they are. Nothing outside `data[0, size)`
// is read or written, whatever the packet holds.
//
// A packet shorter than one prefix, or a `lengthSize` outside 1..4, is
// returned unchanged.
std::span<uint8_t> annexb_from_length_prefixed(
    uint8_t* data, size_t size, int lengthSize, std::vector<uint8_t>& scratch);
