#pragma once
// The sending half of the RTMP chunk stream layer: a message cut into
// chunks of the chunk size we announced, a full header on the first and
// continuation headers on the rest.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

class RtmpChunkWriter {
public:
    static constexpr uint32_t kDefaultChunkSize = 128;

    // Our chunk size: set after sending Set Chunk Size with it.
    void set_chunk_size(uint32_t size) { chunk_size_ = size == 0 ? kDefaultChunkSize : size; }
    uint32_t chunk_size() const { return chunk_size_; }

    // Appends the chunks of one message to `out`. `chunk_stream` is 2 to
    // 65599.
    void write(std::vector<uint8_t>& out, uint32_t chunk_stream, uint8_t type, uint32_t stream_id,
        uint32_t timestamp, std::span<const uint8_t> body) const;

private:
    uint32_t chunk_size_ = kDefaultChunkSize;
};
