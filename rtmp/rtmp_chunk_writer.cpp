// The sending half of the RTMP chunk stream layer; see rtmp_chunk_writer.h.
#include "rtmp/rtmp_chunk_writer.h"

#include <algorithm>

namespace {

// Cuts one message into chunks appended to the caller's buffer. write() puts a full type 0 header
// first, then alternates payload pieces with type 3 headers, using basic_header() for the stream
// id and be() for big-endian fields. Nothing is remembered between messages, so no header relies
// on an earlier message.
void basic_header(std::vector<uint8_t>& out, uint8_t fmt, uint32_t id)
{
    if (id < 64) {
        out.push_back(static_cast<uint8_t>(fmt << 6 | id));
    } else if (id < 64 + 256) {
        out.push_back(static_cast<uint8_t>(fmt << 6));
        out.push_back(static_cast<uint8_t>(id - 64));
    } else {
        out.push_back(static_cast<uint8_t>(fmt << 6 | 1));
        out.push_back(static_cast<uint8_t>((id - 64) & 0xFF));
        out.push_back(static_cast<uint8_t>((id - 64) >> 8));
    }
}

void be(std::vector<uint8_t>& out, uint32_t v, int bytes)
{
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
        out.push_back(static_cast<uint8_t>(v >> shift));
    }
}

} // namespace

void RtmpChunkWriter::write(std::vector<uint8_t>& out, uint32_t chunk_stream, uint8_t type, uint32_t stream_id,
    uint32_t timestamp, std::span<const uint8_t> body) const
{
    // Ids 0 and 1 mark the longer header forms, and 65599 is 64 + 65535, the most the three-byte
    // form can hold.
    const uint32_t id = std::clamp<uint32_t>(chunk_stream, 2, 65599);
    const bool extended = timestamp >= 0xFFFFFF;
    basic_header(out, 0, id);
    be(out, extended ? 0xFFFFFF : timestamp, 3);
    be(out, static_cast<uint32_t>(body.size()), 3);
    out.push_back(type);
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(stream_id >> (8 * i)));
    }
    if (extended) {
        be(out, timestamp, 4);
    }
    size_t at = 0;
    while (true) {
        const size_t n = std::min<size_t>(chunk_size_, body.size() - at);
        out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(at),
            body.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
        // Tested after the insert, so an empty body still gets its header and a body of exactly
        // one chunk gets no trailing one.
        if (at == body.size()) {
            break;
        }
        basic_header(out, 3, id);
        // The extended timestamp is repeated in each continuation, as RtmpChunkReader expects.
        if (extended) {
            be(out, timestamp, 4);
        }
    }
}
