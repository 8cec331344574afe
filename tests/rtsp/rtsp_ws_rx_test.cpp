// The WebSocket receive side of RTSP over WebSocket, fed from buffers as a
// server would send: whole and fragmented messages, control frames between
// fragments, pings, closes, and the faults that end a session.

#include "rtsp/rtsp_ws_rx.h"

#include "base/net_buf.h"
#include "rtsp/rtsp_msg.h"
#include "rtsp/rtsp_rx_demux.h"
#include "support/log_capture.h"
#include "util/ws_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Keeps a copy of what the demultiplexer hands on, so a test can compare it after the feeding is
// done. A stored frame holds its four header bytes too, which is why tests compare it with the
// whole output of interleaved().
struct Sink final : RtspRxSink {
    std::vector<int> statuses;
    std::vector<Bytes> frames;
    bool on_rtsp_message(RTSP_MSG* msg) override
    {
        // For a response this field holds the status code; the tests expect 200 here for kAnswer.
        statuses.push_back(msg->msg_sub_type);
        return true;
    }
    void on_interleaved_frame(uint8_t* frame, int len) override { frames.emplace_back(frame, frame + len); }
    // Channels 0 and 2 are the two that the tests below send interleaved frames on.
    bool is_resync_channel(uint8_t channel) const override { return channel == 0 || channel == 2; }
};

// Stands in for the sending side: pongs and close codes are stored in the order they are asked
// for, and nothing goes out on a network.
struct Peer final : RtspWsPeer {
    std::vector<Bytes> pongs;
    void send_pong(const uint8_t* payload, int len) override { pongs.emplace_back(payload, payload + len); }
    std::vector<uint16_t> closes;
    void send_close(uint16_t code) override { closes.push_back(code); }
};

// One frame as a server sends it: unmasked, FIN as given.
Bytes frame(uint8_t opcode, const Bytes& payload, bool fin = true)
{
    // The header length depends on the payload size, so room for the longest header is left in
    // front of the payload.
    Bytes buf(WS_MAX_HEADER + payload.size());
    std::copy(payload.begin(), payload.end(), buf.begin() + WS_MAX_HEADER);
    // The encoder writes the header so that it ends right before the payload and returns its
    // length n. The frame therefore starts at WS_MAX_HEADER - n, and the unused bytes before it
    // are cut off.
    const int n = ws_encode_data(buf.data() + WS_MAX_HEADER, static_cast<uint32_t>(payload.size()), opcode, false);
    Bytes out(buf.begin() + WS_MAX_HEADER - n, buf.end());
    if (!fin) {
        // FIN is the top bit of the first byte: a final binary frame starts with 0x82, and
        // clearing the bit leaves 0x02.
        out[0] &= 0x7F;
    }
    return out;
}

// A message cut into fragments of `piece` bytes: the first carries the
// opcode, the others are continuations, only the last has FIN.
Bytes fragmented(uint8_t opcode, const Bytes& payload, size_t piece)
{
    Bytes out;
    // With 25 bytes and a piece of 10 this makes frames of 10, 10 and 5 bytes. An empty payload
    // makes no frame at all, and `piece` must not be 0 or the loop would not advance.
    for (size_t pos = 0; pos < payload.size(); pos += piece) {
        const size_t end = std::min(payload.size(), pos + piece);
        const Bytes part(payload.begin() + static_cast<long>(pos), payload.begin() + static_cast<long>(end));
        const Bytes f = frame(pos == 0 ? opcode : 0, part, end == payload.size());
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// An RTSP interleaved frame: '$', the channel, a 16-bit length with the high byte first (300
// becomes 0x01 0x2C), then the payload. `len` must not exceed 65535.
Bytes interleaved(uint8_t channel, size_t len)
{
    Bytes b { '$', channel, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len) };
    for (size_t i = 0; i < len; ++i) {
        // The values repeat only after 256 bytes, so lost, doubled or shifted bytes show up when
        // frames are compared.
        b.push_back(static_cast<uint8_t>(i * 7));
    }
    return b;
}

// The left operand is taken by value, so a chain of additions leaves the named buffers unchanged.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A complete response: the blank line ends it, and with no Content-Length there is no body to wait
// for.
const std::string kAnswer = "RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: OPTIONS, DESCRIBE\r\n\r\n";

// A receiver with its demultiplexer and what came out of them.
struct Rig {
    // Members are built in the order they are declared. The demultiplexer takes the sink, and the
    // receiver takes the demultiplexer and the peer, so those must stay above their users.
    Sink sink;
    Peer peer;
    RtspRxDemux demux { sink };
    RtspWsRx rx { demux, peer };

    // Feeds `bytes` in reads of at most `chunk` bytes; the last result.
    int feed(const Bytes& bytes, size_t chunk = 65536)
    {
        // 2 is the result the tests expect for good input. Feeding stops at the first result of 0
        // or less, so bytes after a fault are not offered to the receiver.
        int r = 2;
        for (size_t pos = 0; pos < bytes.size() && r > 0; pos += chunk) {
            const size_t n = std::min(chunk, bytes.size() - pos);
            r = rx.feed(bytes.data() + pos, static_cast<int>(n));
        }
        return r;
    }
};

class WsRx : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(sys_buf_init(16));
        ASSERT_TRUE(rtsp_msg_buf_init(8));
    }
};

// Each case carries the same three messages and differs only in how WebSocket frames cut them up,
// so the same checks fit all of them. Frame borders need not match RTSP borders: in the ping case
// the first fragment ends inside the status line, and the next one holds the rest of the answer
// plus a whole interleaved frame.
TEST_F(WsRx, MessagesWholeOrInFragmentsReachTheDemultiplexerInOrder)
{
    const Bytes answer = text(kAnswer);
    const Bytes small = interleaved(2, 300);
    const Bytes big = interleaved(0, 60000);
    const Bytes stream = answer + small + big;
    const Bytes ping = frame(9, text("beat"));
    const Bytes head = fragmented(2, answer, 20);
    const struct {
        const char* name;
        Bytes wire;
    } cases[] = {
        { "one binary frame each", frame(2, answer) + frame(2, small) + frame(2, big) },
        { "one text message", frame(1, stream) },
        { "fragments of 1000", fragmented(2, stream, 1000) },
        { "fragments of 1", fragmented(2, answer + small, 1) + frame(2, big) },
        // Control frames may come between the fragments of a message.
        { "a ping between fragments",
            frame(2, Bytes(answer.begin(), answer.begin() + 10), false) + ping
                + frame(0, Bytes(answer.begin() + 10, answer.end()) + small, false) + frame(0, big) },
        { "an empty last fragment", frame(2, stream, false) + frame(0, {}) },
    };
    // Reads of 1 byte split each frame header, reads of 13 drift against the frame borders, and
    // reads of 65536 can hold several frames at once.
    for (size_t chunk : { size_t(1), size_t(13), size_t(65536) }) {
        for (const auto& c : cases) {
            if (chunk == 1 && c.wire.size() > 80000) {
                continue; // byte by byte is covered by the smaller cases
            }
            SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(chunk));
            Rig rig;
            ASSERT_EQ(rig.feed(c.wire, chunk), 2);
            EXPECT_EQ(rig.sink.statuses, std::vector<int> { 200 });
            ASSERT_EQ(rig.sink.frames.size(), 2u);
            EXPECT_EQ(rig.sink.frames[0], small);
            EXPECT_EQ(rig.sink.frames[1], big);
            EXPECT_FALSE(rig.rx.closed());
        }
    }
}

TEST_F(WsRx, PingsAreAnsweredWithTheirPayloadWhenTheyAreValidControlFrames)
{
    // A control frame may carry at most 125 bytes and must have FIN, so 126 bytes or a cleared FIN
    // gives -1 and no pong. The empty ping is two bytes with nothing after them and must be
    // answered without waiting for more input. In the last case the pong between the pings gets no
    // answer.
    const struct {
        const char* name;
        Bytes wire;
        int result;
        std::vector<Bytes> pongs;
    } cases[] = {
        { "with payload", frame(9, text("abcd")), 2, { text("abcd") } },
        { "empty, last thing sent", frame(9, {}), 2, { Bytes {} } },
        { "125 bytes", frame(9, Bytes(125, 'x')), 2, { Bytes(125, 'x') } },
        { "126 bytes", frame(9, Bytes(126, 'x')), -1, {} },
        { "fragmented", frame(9, text("ab"), false), -1, {} },
        { "two", frame(9, text("1")) + frame(10, text("p")) + frame(9, text("2")), 2, { text("1"), text("2") } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        EXPECT_EQ(rig.feed(c.wire), c.result);
        EXPECT_EQ(rig.peer.pongs, c.pongs);
    }
}

TEST_F(WsRx, CloseEndsTheSessionWithItsLogLine)
{
    vxtest::LogCapture log;
    // The answer and the close arrive in one read, and the answer must still be delivered. The
    // close code has its high byte first: 0x03 0xE8 is 3 * 256 + 232 = 1000.
    Rig rig;
    // A close with status 1000, the last bytes the server sends.
    EXPECT_EQ(rig.feed(frame(2, text(kAnswer)) + frame(8, { 0x03, 0xE8 })), -1);
    EXPECT_TRUE(rig.rx.closed());
    EXPECT_EQ(rig.sink.statuses, std::vector<int> { 200 });
    EXPECT_TRUE(log.has("rtsp_ws_data_process, recv close message\r\n"));
}

TEST_F(WsRx, ProtocolFaultsEndTheSession)
{
    // Two halves fill a message exactly to the limit, so the single byte in the third fragment is
    // what exceeds it. The "frame over the limit" case is only a header announcing 0x100000 =
    // 1048576 bytes; with no payload behind it, the refusal has to come from the length alone.
    const Bytes half(RtspWsRx::kMaxMessage / 2, 'x');
    const struct {
        const char* name;
        Bytes wire;
    } cases[] = {
        { "continuation outside a message", frame(0, text("abc")) },
        { "new message inside a message", frame(2, text("abc"), false) + frame(2, text("def")) },
        { "message over 1 MiB in fragments", frame(2, half, false) + frame(0, half, false) + frame(0, text("x")) },
        { "frame over the limit", Bytes { 0x82, 127, 0, 0, 0, 0, 0, 0x10, 0, 0 } },
        { "unknown opcode", frame(3, text("abc")) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        EXPECT_EQ(rig.feed(c.wire), -1);
    }
}

// A server must not mask, and must write a length in its shortest form:
// either ends the session with a close of ours carrying 1002, before the
// frame's payload reaches the demultiplexer.
TEST_F(WsRx, MaskedFramesAndLongLengthsAreClosedWith1002)
{
    const Bytes answer = text(kAnswer);
    Bytes masked = frame(2, answer);
    // The top bit of the second byte says that a four-byte key follows the length. The key goes in
    // at offset 2 because the answer is shorter than 126 bytes, so its header is two bytes long.
    masked[1] |= 0x80;
    masked.insert(masked.begin() + 2, { 0, 0, 0, 0 }); // a zero key: the payload reads as it is
    // A length byte of 127 means that eight length bytes follow, and 126 means two. The answer
    // would fit in the 7-bit length itself, so both forms are too long for it.
    Bytes long64 { 0x82, 127, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(answer.size()) };
    long64.insert(long64.end(), answer.begin(), answer.end());
    Bytes long16 { 0x82, 126, 0, static_cast<uint8_t>(answer.size()) };
    long16.insert(long16.end(), answer.begin(), answer.end());
    // With its four header bytes this is 65535 bytes, the largest payload a 16-bit length can
    // express.
    const Bytes big = interleaved(0, 65535 - 4);
    Bytes long64_max { 0x82, 127, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF };
    long64_max.insert(long64_max.end(), big.begin(), big.end());
    const struct {
        const char* name;
        Bytes wire;
        const char* line;
    } cases[] = {
        { "masked", masked, "a masked frame" },
        { "masked after a good frame", frame(2, answer) + masked, "a masked frame" },
        { "64-bit length of a short payload", long64, "a frame length not in its shortest form" },
        { "64-bit length of 65535 bytes", long64_max, "a frame length not in its shortest form" },
        { "16-bit length under 126", long16, "a frame length not in its shortest form" },
    };
    // Byte by byte, the fault must also be found when the header arrives in pieces.
    for (size_t chunk : { size_t(1), size_t(65536) }) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(chunk));
            vxtest::LogCapture log;
            Rig rig;
            EXPECT_EQ(rig.feed(c.wire, chunk), -1);
            EXPECT_EQ(rig.peer.closes, std::vector<uint16_t> { 1002 });
            // The expected count is chosen by the case name: "after" means that a good frame comes
            // first and delivers one status. Keep that in mind when renaming a case.
            EXPECT_EQ(rig.sink.statuses.size(), std::string(c.name).find("after") != std::string::npos ? 1u : 0u);
            EXPECT_TRUE(rig.sink.frames.empty());
            EXPECT_TRUE(log.has(std::string("rtsp_ws_data_process, the server sent ") + c.line + ", closing with 1002\r\n"));
        }
    }
    // The shortest forms go through, without a close.
    Rig rig;
    // One payload on each side of the borders tested above: a 7-bit length for the answer and a
    // 16-bit length for 65535 bytes.
    EXPECT_EQ(rig.feed(frame(2, answer) + frame(2, big)), 2);
    EXPECT_TRUE(rig.peer.closes.empty());
    EXPECT_EQ(rig.sink.frames.size(), 1u);
}

} // namespace
