#pragma once
// The receiving half of the RTMP chunk stream layer, without I/O: takes the
// bytes after the handshake as they come and hands out whole messages.
// Chunk headers of every form, extended timestamps and the peer's chunk size
// are handled here; the owner applies Set Chunk Size and Abort as they
// arrive (one message per call, so that they take effect in time).
//
// Everything a peer can make it keep is bounded: the chunk streams it tracks,
// the length of a message, and the bytes held for messages still being
// reassembled, all together.

#include "rtmp/rtmp_message.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

class RtmpChunkReader {
public:
    struct Limits {
        // Chunk streams tracked at once; real servers use a handful.
        size_t streams = 8;
        // The longest message taken (the relay's frame limit).
        uint32_t message = 16u << 20;
        // Bytes held for all messages in reassembly together.
        size_t held = 24u << 20;
    };
    static constexpr uint32_t kDefaultChunkSize = 128;

    enum class Result { kNeedMore, kMessage, kFailed };

    RtmpChunkReader() = default;
    explicit RtmpChunkReader(const Limits& limits)
        : limits_(limits)
    {
    }

    // Takes bytes from `in`, `used` of them, up to the end of the first
    // message completed (then kMessage and `msg`). kNeedMore when all of
    // `in` was taken or a chunk header is not whole yet (the caller keeps
    // the rest and offers it again with more). kFailed for a stream the
    // layer cannot follow or that breaks a limit: see error().
    Result read(std::span<const uint8_t> in, size_t& used, RtmpMessage& msg);

    // The peer's chunk size (Set Chunk Size); false when out of range.
    bool set_chunk_size(uint32_t size);
    // Drops the partial message of a chunk stream (Abort).
    void abort(uint32_t chunk_stream);

    uint32_t chunk_size() const { return chunk_size_; }
    // Bytes taken since the start, for acknowledgements.
    uint64_t bytes_read() const { return bytes_read_; }
    // Bytes held for messages in reassembly.
    size_t held() const { return held_; }
    const char* error() const { return error_; }

private:
    struct Stream {
        uint32_t id = 0;
        bool used = false;
        bool extended = false; // the last header had an extended timestamp
        RtmpMessageHeader header;
        uint32_t delta = 0;
        uint32_t filled = 0; // body bytes of the message in reassembly
        bool partial = false;
        uint64_t last_use = 0;
        std::vector<uint8_t> body;
    };

    Result header(std::span<const uint8_t> in, size_t& used, RtmpMessage& msg);
    Stream* stream_for(uint32_t id, bool create);
    bool start_message(Stream& s);
    void release(Stream& s);
    Result fail(const char* why);

    Limits limits_;
    std::vector<Stream> streams_;
    uint32_t chunk_size_ = kDefaultChunkSize;
    Stream* current_ = nullptr; // the stream whose chunk payload is being read
    uint32_t chunk_left_ = 0;
    Stream* lent_ = nullptr; // the stream whose body the last message lent
    uint64_t bytes_read_ = 0;
    uint64_t uses_ = 0;
    size_t held_ = 0;
    bool failed_ = false;
    const char* error_ = "";
};
