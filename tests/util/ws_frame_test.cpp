// WebSocket frames: framing and masking in place, decoding at the start of a
// receive buffer, incomplete and oversize frames.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "base/byte_util.h"
#include "util/ws_frame.h"

namespace {

std::vector<uint8_t> payload_of(size_t len)
{
    // The bytes run 3, 10, 17 and so on, wrapping at 256, so neighbours differ and a shifted or
    // unmasked-wrongly payload shows up in a comparison.
    std::vector<uint8_t> p(len);
    for (size_t i = 0; i < len; ++i) {
        p[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    return p;
}

// Frames a payload with ws_encode_data and returns the whole frame.
std::vector<uint8_t> make_frame(const std::vector<uint8_t>& payload, uint8_t opcode, bool mask, int* header)
{
    // The encoder writes its header backwards from the payload, so the largest header's room is
    // reserved in front whatever the size.
    std::vector<uint8_t> buf(WS_MAX_HEADER + payload.size());
    std::copy(payload.begin(), payload.end(), buf.begin() + WS_MAX_HEADER);
    const int n = ws_encode_data(buf.data() + WS_MAX_HEADER, static_cast<uint32_t>(payload.size()), opcode, mask);
    *header = n;
    // Drops the unused part of the reserved room: with a 6-byte header the frame starts at offset
    // 14 - 6 = 8.
    return std::vector<uint8_t>(buf.begin() + WS_MAX_HEADER - n, buf.end());
}

// The result points into `buf`, so the vector must outlive it and must not reallocate. `buffered`
// is separate from the vector's size so that a test can pretend that only a prefix has arrived.
WS_INFO info_for(std::vector<uint8_t>& buf, size_t buffered)
{
    WS_INFO ws {};
    ws.data = buf.data();
    ws.buf_len = static_cast<uint32_t>(buf.size());
    ws.rcv_len = static_cast<uint32_t>(buffered);
    return ws;
}

TEST(WsFrame, EncodesAndDecodesEverySize)
{
    const struct {
        size_t len;
        bool mask;
        int header;
        uint8_t len_byte;
    } cases[] = {
        { 0, true, 6, 0x80 },
        { 1, false, 2, 1 },
        { 125, true, 6, 0x80 | 125 },
        { 125, false, 2, 125 },
        { 126, true, 8, 0x80 | 126 },
        { 126, false, 4, 126 },
        { 65535, true, 8, 0x80 | 126 },
        { 65536, true, 14, 0x80 | 127 },
        { 65536, false, 10, 127 },
        { 300000, true, 14, 0x80 | 127 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.len) + (c.mask ? " masked" : " unmasked"));
        const auto payload = payload_of(c.len);
        int header = 0;
        auto frame = make_frame(payload, 2, c.mask, &header);
        ASSERT_EQ(header, c.header);
        EXPECT_EQ(frame[0], 0x82);
        EXPECT_EQ(frame[1], c.len_byte);
        if (c.header == 4 || c.header == 8) {
            EXPECT_EQ(rd_be16(frame.data() + 2), c.len);
        } else if (c.header == 10 || c.header == 14) {
            EXPECT_EQ(rd_be64(frame.data() + 2), c.len);
        }
        if (c.mask && c.len >= 16) {
            EXPECT_NE(std::memcmp(frame.data() + header, payload.data(), 16), 0) << "payload not masked";
        }
        if (!c.mask) {
            EXPECT_TRUE(std::equal(payload.begin(), payload.end(), frame.begin() + header));
        }

        // The start of a next frame keeps the short ones above the 6-byte wait.
        frame.insert(frame.end(), { 0x89, 0x00, 0x00, 0x00 });
        WS_INFO ws = info_for(frame, frame.size());
        if (c.mask) {
            // Frames of ours are masked; the decoder reads a server's, which
            // must not be, so the key is undone by hand to check it.
            EXPECT_EQ(ws_decode_data(&ws), WS_DECODE_PROTOCOL_ERROR);
            const size_t key_at = static_cast<size_t>(header) - 4;
            const std::vector<uint8_t> key(frame.begin() + static_cast<long>(key_at), frame.begin() + header);
            for (size_t i = 0; i < c.len; ++i) {
                frame[static_cast<size_t>(header) + i] ^= key[i & 3];
            }
            frame[1] &= 0x7F;
            frame.erase(frame.begin() + static_cast<long>(key_at), frame.begin() + header);
            header -= 4;
            ws = info_for(frame, frame.size());
        }
        ASSERT_EQ(ws_decode_data(&ws), 1);
        EXPECT_EQ(ws.finbit, 1);
        EXPECT_EQ(ws.opcode, 2);
        EXPECT_EQ(ws.header_len, static_cast<uint32_t>(header));
        EXPECT_EQ(ws.msg_len, c.len);
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), frame.begin() + header)) << "payload not unmasked";
    }
}

TEST(WsFrame, WaitsUntilTheFrameIsComplete)
{
    for (size_t len : { size_t(10), size_t(126), size_t(70000) }) {
        for (bool mask : { false }) {
            SCOPED_TRACE(std::to_string(len) + (mask ? " masked" : " unmasked"));
            int header = 0;
            auto frame = make_frame(payload_of(len), 1, mask, &header);
            // Growing prefixes: 0 until the last byte is there. Checked at a
            // few points to keep the large frame quick.
            for (size_t have : { size_t(0), size_t(1), size_t(2), size_t(5), size_t(header), frame.size() - 1 }) {
                WS_INFO ws = info_for(frame, have);
                EXPECT_EQ(ws_decode_data(&ws), 0) << "with " << have << " bytes";
            }
            WS_INFO ws = info_for(frame, frame.size());
            EXPECT_EQ(ws_decode_data(&ws), 1);
            EXPECT_EQ(ws.opcode, 1);
        }
    }
}

TEST(WsFrame, ShortUnmaskedFrameIsDecodedAsSoonAsItIsWhole)
{
    // A server's last frames: an empty ping, then a close with its status
    // code, with nothing behind them.
    const struct {
        std::vector<uint8_t> frame;
        uint8_t opcode;
        uint32_t len;
    } cases[] = {
        { { 0x89, 0x00 }, 9, 0 },
        { { 0x88, 0x02, 0x03, 0xE8 }, 8, 2 },
    };
    // Copied by value because the decoder needs a writable buffer and the table is const.
    for (auto c : cases) {
        // One byte is below the two that hold the opcode and the 7-bit length, so nothing can be
        // decided yet.
        WS_INFO ws = info_for(c.frame, 1);
        EXPECT_EQ(ws_decode_data(&ws), 0);
        ws = info_for(c.frame, c.frame.size());
        ASSERT_EQ(ws_decode_data(&ws), 1);
        EXPECT_EQ(ws.opcode, c.opcode);
        EXPECT_EQ(ws.header_len, 2u);
        EXPECT_EQ(ws.msg_len, c.len);
    }
}

TEST(WsFrame, RefusesOversizeFrames)
{
    const struct {
        uint64_t length;
        int result;
    } cases[] = {
        { WS_MAXMESSAGE, 0 },
        { WS_MAXMESSAGE + 1ull, -1 },
        { 0x100000010ull, -1 }, // low 32 bits look like 16
        { 0x8000000000000000ull, -1 },
        { 0xFFFFFFFFFFFFFFFFull, -1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        std::vector<uint8_t> buf(64, 0);
        buf[0] = 0x82;
        buf[1] = 127;
        wr_be32(buf.data() + 2, static_cast<uint32_t>(c.length >> 32));
        wr_be32(buf.data() + 6, static_cast<uint32_t>(c.length));
        WS_INFO ws = info_for(buf, buf.size());
        ws.buf_len = 0; // capacity not known: only the size limit applies
        EXPECT_EQ(ws_decode_data(&ws), c.result);
    }
}

TEST(WsFrame, RefusesAFrameThatCannotFitTheBuffer)
{
    std::vector<uint8_t> buf(1024, 0);
    buf[0] = 0x82;
    buf[1] = 126;
    wr_be16(buf.data() + 2, 2000);
    // Refusal must come from the header alone: 4 + 2000 exceeds 1024, though just 16 bytes have
    // arrived. Waiting would never end, as the buffer cannot hold the rest.
    WS_INFO ws = info_for(buf, 16);
    EXPECT_EQ(ws_decode_data(&ws), -1);
    wr_be16(buf.data() + 2, 1020); // exactly fills it
    ws = info_for(buf, 16);
    EXPECT_EQ(ws_decode_data(&ws), 0);
    // 4 + 1020 is exactly 1024, so a full buffer completes the frame.
    ws.rcv_len = 1024;
    EXPECT_EQ(ws_decode_data(&ws), 1);
}

// RFC 6455: a client fails the connection on a masked frame from the
// server, and a length must be written in the fewest bytes. Both are told
// apart from an incomplete frame as soon as the bytes that show them are in.
TEST(WsFrame, RefusesMaskedFramesAndLongLengthEncodings)
{
    const struct {
        const char* name;
        std::vector<uint8_t> head; // the frame's first bytes
        size_t payload;
        int result;
    } cases[] = {
        { "masked, 7-bit length", { 0x82, 0x85, 1, 2, 3, 4 }, 5, WS_DECODE_PROTOCOL_ERROR },
        { "masked, empty close", { 0x88, 0x80 }, 0, WS_DECODE_PROTOCOL_ERROR },
        { "masked, 16-bit length", { 0x82, 0x80 | 126, 0x01, 0x00, 1, 2, 3, 4 }, 256, WS_DECODE_PROTOCOL_ERROR },
        { "16-bit length 0", { 0x82, 126, 0, 0 }, 0, WS_DECODE_PROTOCOL_ERROR },
        { "16-bit length 125", { 0x82, 126, 0, 125 }, 125, WS_DECODE_PROTOCOL_ERROR },
        { "16-bit length 126", { 0x82, 126, 0, 126 }, 126, 1 },
        { "64-bit length 5", { 0x82, 127, 0, 0, 0, 0, 0, 0, 0, 5 }, 5, WS_DECODE_PROTOCOL_ERROR },
        { "64-bit length 65535", { 0x82, 127, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF }, 65535, WS_DECODE_PROTOCOL_ERROR },
        { "64-bit length 65536", { 0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0 }, 65536, 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> buf = c.head;
        buf.resize(c.head.size() + c.payload, 0x55);
        WS_INFO ws = info_for(buf, buf.size());
        EXPECT_EQ(ws_decode_data(&ws), c.result);
        // With only the first byte nothing can be told yet; with the length
        // bytes in, the fault is known.
        ws = info_for(buf, 1);
        EXPECT_EQ(ws_decode_data(&ws), 0);
        const size_t len7 = c.head[1] & 0x7F;
        const size_t length_end = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0);
        ws = info_for(buf, length_end);
        EXPECT_EQ(ws_decode_data(&ws), c.result == 1 ? 0 : c.result);
    }
}

TEST(WsFrame, MasksWithFreshKeys)
{
    std::set<std::vector<uint8_t>> keys;
    for (int i = 0; i < 8; ++i) {
        int header = 0;
        const auto frame = make_frame(payload_of(4), 10, true, &header);
        ASSERT_EQ(header, 6);
        EXPECT_EQ(frame[0], 0x8A);
        // A 4-byte payload needs no extended length, so the key is at offsets 2 to 5.
        keys.insert(std::vector<uint8_t>(frame.begin() + 2, frame.begin() + 6));
    }
    // Asks for two different keys among eight, which catches a constant key yet tolerates a chance
    // repeat.
    EXPECT_GT(keys.size(), 1u);
}

} // namespace
