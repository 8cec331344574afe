// The chunk stream layer: messages written by the writer come back whole
// from the reader, however the bytes are cut; headers of every form,
// extended timestamps, chunk size changes and aborts; and the limits on
// what a peer can make the reader hold.

#include "rtmp/rtmp_chunk_reader.h"
#include "rtmp/rtmp_chunk_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Got {
    RtmpMessageHeader header;
    std::vector<uint8_t> body;
};

// Feeds `bytes` in pieces of `piece` bytes, as a socket might deliver them.
std::vector<Got> read_all(RtmpChunkReader& reader, const std::vector<uint8_t>& bytes, size_t piece,
    RtmpChunkReader::Result* last = nullptr)
{
    std::vector<Got> got;
    std::vector<uint8_t> pending;
    size_t at = 0;
    RtmpChunkReader::Result r = RtmpChunkReader::Result::kNeedMore;
    while (at < bytes.size() || !pending.empty()) {
        const size_t n = std::min(piece, bytes.size() - at);
        pending.insert(pending.end(), bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + n));
        at += n;
        size_t used = 0;
        size_t off = 0;
        RtmpMessage msg;
        while ((r = reader.read(std::span<const uint8_t>(pending).subspan(off), used, msg))
            == RtmpChunkReader::Result::kMessage) {
            off += used;
            got.push_back({ msg.header, std::vector<uint8_t>(msg.body.begin(), msg.body.end()) });
            if (msg.header.type == RTMP_MSG_SET_CHUNK_SIZE && msg.body.size() == 4) {
                reader.set_chunk_size(static_cast<uint32_t>(msg.body[0]) << 24 | msg.body[1] << 16 | msg.body[2] << 8 | msg.body[3]);
            }
        }
        off += used;
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(off));
        if (r == RtmpChunkReader::Result::kFailed || (n == 0 && used == 0)) {
            break;
        }
    }
    if (last != nullptr) {
        *last = r;
    }
    return got;
}

std::vector<uint8_t> body_of(size_t n, uint8_t seed)
{
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(seed + i * 7);
    }
    return b;
}

TEST(RtmpChunkTest, MessagesComeBackWholeHoweverTheBytesAreCut)
{
    RtmpChunkWriter w;
    std::vector<uint8_t> wire;
    const std::vector<uint8_t> big = body_of(70000, 3);
    w.write(wire, 6, RTMP_MSG_VIDEO, 1, 40, big);
    w.write(wire, 4, RTMP_MSG_AUDIO, 1, 0x1000000, body_of(300, 9)); // extended timestamp
    w.write(wire, 70, RTMP_MSG_DATA, 1, 7, body_of(5, 1));           // two-byte basic header
    w.write(wire, 400, RTMP_MSG_COMMAND, 0, 0, {});                  // three-byte basic header, empty
    for (const size_t piece : { size_t { 1 }, size_t { 7 }, size_t { 4096 }, wire.size() }) {
        SCOPED_TRACE(piece);
        RtmpChunkReader reader;
        const auto got = read_all(reader, wire, piece);
        ASSERT_EQ(got.size(), 4u);
        EXPECT_EQ(got[0].header.chunk_stream, 6u);
        EXPECT_EQ(got[0].header.type, RTMP_MSG_VIDEO);
        EXPECT_EQ(got[0].header.timestamp, 40u);
        EXPECT_EQ(got[0].header.stream_id, 1u);
        EXPECT_EQ(got[0].body, big);
        EXPECT_EQ(got[1].header.timestamp, 0x1000000u);
        EXPECT_EQ(got[1].body, body_of(300, 9));
        EXPECT_EQ(got[2].header.chunk_stream, 70u);
        EXPECT_EQ(got[3].header.chunk_stream, 400u);
        EXPECT_TRUE(got[3].body.empty());
        EXPECT_EQ(reader.bytes_read(), wire.size());
    }
}

// Hand-made chunks: compressed headers carry deltas, type 3 starts a message
// with the last delta, messages of two streams interleave, a new chunk size
// takes effect with the next chunk, and an abort drops a partial message.
TEST(RtmpChunkTest, CompressedHeadersInterleavingChunkSizeAndAbort)
{
    std::vector<uint8_t> wire = {
        // csid 4, fmt 0: ts 100, length 200, video, stream 1; first 128 bytes
        0x04, 0, 0, 100, 0, 0, 200, 9, 1, 0, 0, 0,
    };
    wire.insert(wire.end(), 128, 0xAA);
    // csid 5, fmt 0: ts 10, length 3, audio
    wire.insert(wire.end(), { 0x05, 0, 0, 10, 0, 0, 3, 8, 1, 0, 0, 0, 1, 2, 3 });
    // csid 4 continues (fmt 3): the last 72 bytes
    wire.push_back(0xC4);
    wire.insert(wire.end(), 72, 0xBB);
    // csid 5, fmt 2: delta 20, same length and type
    wire.insert(wire.end(), { 0x85, 0, 0, 20, 4, 5, 6 });
    // csid 5, fmt 3 starting a message: the delta again
    wire.insert(wire.end(), { 0xC5, 7, 8, 9 });
    // csid 5, fmt 1: delta 5, length 2, data
    wire.insert(wire.end(), { 0x45, 0, 0, 5, 0, 0, 2, 18, 'o', 'k' });
    // Set Chunk Size 4 on csid 2
    wire.insert(wire.end(), { 0x02, 0, 0, 0, 0, 0, 4, 1, 0, 0, 0, 0, 0, 0, 0, 4 });
    // csid 6, length 10: first chunk of 4, then Abort 6, then a fresh message
    wire.insert(wire.end(), { 0x06, 0, 0, 0, 0, 0, 10, 9, 1, 0, 0, 0, 1, 1, 1, 1 });
    RtmpChunkReader reader;
    auto got = read_all(reader, wire, wire.size());
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0].header.chunk_stream, 5u);
    EXPECT_EQ(got[1].header.chunk_stream, 4u);
    EXPECT_EQ(got[1].body.size(), 200u);
    EXPECT_EQ(got[1].body[127], 0xAA);
    EXPECT_EQ(got[1].body[128], 0xBB);
    EXPECT_EQ(got[2].header.timestamp, 30u);
    EXPECT_EQ(got[3].header.timestamp, 50u);
    EXPECT_EQ(got[3].body, (std::vector<uint8_t> { 7, 8, 9 }));
    EXPECT_EQ(got[4].header.timestamp, 55u);
    EXPECT_EQ(got[4].header.type, RTMP_MSG_DATA);
    EXPECT_EQ(reader.chunk_size(), 4u);

    reader.abort(6);
    std::vector<uint8_t> more = { 0x06, 0, 0, 0, 0, 0, 2, 9, 1, 0, 0, 0, 5, 6 };
    got = read_all(reader, more, more.size());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, (std::vector<uint8_t> { 5, 6 }));
}

struct LimitCase {
    const char* name;
    std::vector<uint8_t> (*wire)();
    const char* error;
};

// A peer that breaks a limit ends the stream; it never makes the reader
// hold more than its limits.
TEST(RtmpChunkTest, APeerCannotMakeTheReaderHoldMoreThanItsLimits)
{
    const LimitCase cases[] = {
        { "message longer than the limit",
            [] { return std::vector<uint8_t> { 0x04, 0, 0, 0, 0xFF, 0xFF, 0xFF, 9, 1, 0, 0, 0 }; },
            "a message is longer than the limit" },
        { "too many streams with partial messages",
            [] {
                std::vector<uint8_t> w;
                for (uint8_t id = 3; id < 3 + 9; ++id) {
                    w.insert(w.end(), { id, 0, 0, 0, 0, 1, 0, 9, 1, 0, 0, 0 });
                    w.insert(w.end(), 128, id);
                }
                return w;
            },
            "too many chunk streams with messages under way" },
        { "partial messages holding too many bytes",
            [] {
                // Chunk size 4096; each stream announces 1 MiB - 1 and sends
                // all its chunks but the last.
                std::vector<uint8_t> w = { 0x02, 0, 0, 0, 0, 0, 4, 1, 0, 0, 0, 0, 0, 0, 0x10, 0 };
                for (uint8_t id = 3; id < 3 + 4; ++id) {
                    w.insert(w.end(), { id, 0, 0, 0, 0x0F, 0xFF, 0xFF, 9, 1, 0, 0, 0 });
                    for (int chunk = 0; chunk < 255; ++chunk) {
                        if (chunk > 0) {
                            w.push_back(static_cast<uint8_t>(0xC0 | id));
                        }
                        w.insert(w.end(), 4096, id);
                    }
                }
                return w;
            },
            "the messages under way hold too many bytes" },
        { "continuation of an unknown stream", [] { return std::vector<uint8_t> { 0xC9, 1, 2, 3 }; },
            "a chunk continues an unknown stream" },
    };
    RtmpChunkReader::Limits limits;
    limits.message = 1u << 20;
    limits.held = 3u << 20;
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.name);
        RtmpChunkReader reader(limits);
        RtmpChunkReader::Result last;
        read_all(reader, c.wire(), 1000, &last);
        EXPECT_EQ(last, RtmpChunkReader::Result::kFailed);
        EXPECT_STREQ(reader.error(), c.error);
        EXPECT_LE(reader.held(), limits.held);
    }
}

// Hundreds of chunk streams that each complete their message are followed
// with a handful of slots: the reader never tracks more.
TEST(RtmpChunkTest, HundredsOfChunkStreamsWithWholeMessagesAreRead)
{
    RtmpChunkWriter w;
    std::vector<uint8_t> wire;
    for (uint32_t id = 3; id < 600; ++id) {
        w.write(wire, id, RTMP_MSG_AUDIO, 1, id, body_of(200, static_cast<uint8_t>(id)));
    }
    RtmpChunkReader reader;
    const auto got = read_all(reader, wire, 333);
    ASSERT_EQ(got.size(), 597u);
    EXPECT_EQ(got.back().body, body_of(200, static_cast<uint8_t>(599)));
    EXPECT_LE(reader.held(), 8u * 256);
}

} // namespace
