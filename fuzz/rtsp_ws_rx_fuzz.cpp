// The RTSP-over-WebSocket receive path fed from a buffer: WebSocket frames
// (whole, fragmented, control frames, garbage) cut at any point, their
// payloads going on into the RTSP demultiplexer.
//
// Input: the first byte picks the read size (1..256, or 64 KiB for 0), the
// rest is the stream.

#include "base/net_buf.h"
#include "rtsp/rtsp_msg.h"
#include "rtsp/rtsp_rx_demux.h"
#include "rtsp/rtsp_ws_rx.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

struct Sink final : RtspRxSink {
    bool on_rtsp_message(RTSP_MSG* msg) override { return msg->msg_sub_type != 999; }
    void on_interleaved_frame(uint8_t* frame, int len) override
    {
        uint8_t x = 0;
        for (int i = 0; i < len; ++i) {
            x ^= frame[i];
        }
        sum += x;
    }
    bool is_resync_channel(uint8_t channel) const override { return channel == 0 || channel == 2; }
    unsigned sum = 0;
};

struct Peer final : RtspWsPeer {
    void send_pong(const uint8_t* payload, int len) override
    {
        // A pong must never be asked for beyond a control frame's size.
        if (len < 0 || len > kWsMaxControl) {
            __builtin_trap();
        }
        uint8_t copy[kWsMaxControl];
        std::memcpy(copy, payload, static_cast<size_t>(len));
        sum += len > 0 ? copy[0] : 0;
    }
    void send_close(uint16_t code) override
    {
        // The only close of ours is the protocol-error one, and only once.
        if (code != WS_CLOSE_PROTOCOL_ERROR || ++closes > 1) {
            __builtin_trap();
        }
    }
    unsigned sum = 0;
    int closes = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = sys_buf_init(16) && rtsp_msg_buf_init(8);
    if (!ready || size < 1) {
        return 0;
    }
    const int chunk = data[0] == 0 ? 65536 : data[0];
    Sink sink;
    Peer peer;
    RtspRxDemux demux(sink);
    RtspWsRx rx(demux, peer);
    size_t pos = 1;
    while (pos < size) {
        const int room = rx.read_room();
        if (room <= 0) {
            __builtin_trap(); // the reader must always have room
        }
        const int n = std::min({ chunk, room, static_cast<int>(size - pos) });
        std::memcpy(rx.read_ptr(), data + pos, static_cast<size_t>(n));
        pos += static_cast<size_t>(n);
        if (rx.commit(n) < 0) {
            break;
        }
    }
    return 0;
}
