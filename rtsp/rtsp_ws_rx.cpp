#include "rtsp/rtsp_ws_rx.h"

#include "base/log.h"
#include "base/log_limit.h"
#include "rtsp/rtsp_rx_demux.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint8_t kOpContinuation = 0;
constexpr uint8_t kOpText = 1;
constexpr uint8_t kOpBinary = 2;
constexpr uint8_t kOpClose = 8;
constexpr uint8_t kOpPing = 9;
constexpr uint8_t kOpPong = 10;

// A partial frame this short is moved to the front at once: cheaper than
// letting the buffer run out of room later.
constexpr uint32_t kCheapMove = 4096;
// Room kept behind the held bytes for the next read.
constexpr uint32_t kMinReadRoom = 64 * 1024;

} // namespace

RtspWsRx::RtspWsRx(RtspRxDemux& demux, RtspWsPeer& peer)
    : demux_(demux)
    , peer_(peer)
    // Not cleared: only bytes read into it are ever looked at.
    , buf_(new uint8_t[kCapacity])
{
}

int RtspWsRx::commit(int n)
{
    if (closed_ || n <= 0 || n > read_room()) {
        return -1;
    }
    end_ += static_cast<uint32_t>(n);
    return process();
}

int RtspWsRx::feed(const uint8_t* data, int len)
{
    while (len > 0) {
        const int take = std::min(len, read_room());
        std::memcpy(read_ptr(), data, static_cast<size_t>(take));
        if (commit(take) < 0) {
            return -1;
        }
        data += take;
        len -= take;
    }
    return 2;
}

int RtspWsRx::process()
{
    uint32_t pending = 0; // size of the incomplete frame at start_, when known
    while (end_ - start_ >= 2) {
        WS_INFO ws {};
        ws.data = buf_.get() + start_;
        ws.buf_len = kCapacity;
        ws.rcv_len = end_ - start_;
        const int r = ws_decode_data(&ws);
        if (r == WS_DECODE_PROTOCOL_ERROR) {
            // Once per connection: the session ends here.
            const bool masked = (ws.data[1] & 0x80) != 0;
            log_print(LL_ERROR, "%s, the server sent %s, closing with %u\r\n", "rtsp_ws_data_process",
                masked ? "a masked frame" : "a frame length not in its shortest form",
                static_cast<unsigned>(WS_CLOSE_PROTOCOL_ERROR));
            peer_.send_close(WS_CLOSE_PROTOCOL_ERROR);
            return -1;
        }
        if (r < 0) {
            return -1;
        }
        if (r == 0) {
            pending = ws.header_len + ws.msg_len;
            break;
        }
        if (!handle(ws, ws.data + ws.header_len)) {
            return -1;
        }
        start_ += ws.header_len + ws.msg_len;
    }
    compact(pending);
    return 2;
}

void RtspWsRx::compact(uint32_t pending_frame)
{
    const uint32_t held = end_ - start_;
    if (held == 0) {
        start_ = end_ = 0;
        return;
    }
    const bool must = start_ + pending_frame > kCapacity || kCapacity - end_ < kMinReadRoom;
    if (start_ > 0 && (must || held <= kCheapMove)) {
        std::memmove(buf_.get(), buf_.get() + start_, held);
        start_ = 0;
        end_ = held;
    }
}

bool RtspWsRx::handle(const WS_INFO& ws, uint8_t* payload)
{
    switch (ws.opcode) {
    case kOpContinuation:
    case kOpText:
    case kOpBinary:
        return data_frame(ws, payload);
    case kOpClose:
        LOG_LIMITED(LL_INFO, "%s, recv close message\r\n", "rtsp_ws_data_process");
        closed_ = true;
        return false;
    case kOpPing:
        // The size is checked before anything is built from it: a control
        // frame is never fragmented and never longer than 125 bytes.
        if (!ws.finbit || ws.msg_len > static_cast<uint32_t>(kWsMaxControl)) {
            LOG_LIMITED(LL_ERROR, "%s, bad ping, fin=%d, len=%u\r\n", "rtsp_ws_data_process", ws.finbit, ws.msg_len);
            return false;
        }
        peer_.send_pong(payload, static_cast<int>(ws.msg_len));
        return true;
    case kOpPong:
        LOG_LIMITED(LL_INFO, "%s, recv pong message\r\n", "rtsp_ws_data_process");
        return true;
    default:
        LOG_LIMITED(LL_INFO, "%s, recv unkonw message %d\r\n", "rtsp_ws_data_process", ws.opcode);
        return false;
    }
}

// The fragments of a message go to the demultiplexer as they come: it
// rebuilds RTSP answers and interleaved frames across pieces anyway, so the
// message never needs to be copied together first. What is checked here is
// that the fragments form one message at a time and that it stays bounded.
bool RtspWsRx::data_frame(const WS_INFO& ws, uint8_t* payload)
{
    const bool continuation = ws.opcode == kOpContinuation;
    if (continuation != in_message_) {
        LOG_LIMITED(LL_ERROR, "%s, %s\r\n", "rtsp_ws_data_process",
            continuation ? "continuation frame outside a message" : "new message before the last one ended");
        return false;
    }
    if (!continuation) {
        message_len_ = 0;
    }
    if (ws.msg_len > kMaxMessage - message_len_) {
        LOG_LIMITED(LL_ERROR, "%s, message longer than %u bytes\r\n", "rtsp_ws_data_process", kMaxMessage);
        return false;
    }
    message_len_ += ws.msg_len;
    in_message_ = ws.finbit == 0;
    return ws.msg_len == 0 || demux_.feed(payload, static_cast<int>(ws.msg_len)) >= 0;
}
