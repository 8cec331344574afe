// The RTSP client's receive demultiplexer fed from a buffer: RTSP answers and
// interleaved frames in any order and cut at any point, plus the reading of
// each answer's session, transport and authentication headers, and the BYE
// search of every frame.
//
// Input: the first byte picks the read size (1..256), the rest is the stream.

#include "base/net_buf.h"
#include "http/auth.h"
#include "rtsp/rtsp_auth.h"
#include "rtsp/rtsp_msg.h"
#include "rtsp/rtsp_rx_demux.h"
#include "rtp/rtcp_bye.h"
#include "util/msg_lines.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

struct Sink final : RtspRxSink {
    bool on_rtsp_message(RTSP_MSG* msg) override
    {
        char session[64];
        int timeout = 60;
        rtsp_get_session(msg, session, 63, &timeout);
        uint16_t a = 0;
        uint16_t b = 0;
        rtsp_get_tcp_transport_info(msg, &a);
        rtsp_get_udp_transport_info(msg, &a, &b);
        AUTH_INFO auth {};
        bool basic = false;
        rtsp_read_challenges(msg, &auth, &basic);
        (void)rtsp_offered_schemes(msg);
        // However many lines arrive, a message holds the bound at most.
        if (msg->hdr_ctx.node_count + msg->sdp_ctx.node_count > msg_lines::kMaxMessageLines) {
            __builtin_trap();
        }
        return msg->msg_sub_type != 999;
    }
    void on_interleaved_frame(uint8_t* frame, int len) override
    {
        // Touch every byte: a frame must lie wholly in valid memory.
        uint8_t x = 0;
        for (int i = 0; i < len; ++i) {
            x ^= frame[i];
        }
        sum += x;
        // An RTCP frame's BYE search must stay inside the frame.
        if (len > 4) {
            sum += rtcp_has_bye(frame + 4, len - 4) ? 1 : 0;
        }
    }
    bool is_resync_channel(uint8_t channel) const override { return channel == 0 || channel == 2; }
    unsigned sum = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Pools as the daemon sizes them: every message record may hold the
    // line bound, so the bound (not the pool) stops a message of many lines.
    static const bool ready
        = sys_buf_init(16, 16ull * msg_lines::kMaxMessageLines) && rtsp_msg_buf_init(8);
    if (!ready || size < 1) {
        return 0;
    }
    const int chunk = 1 + data[0];
    Sink sink;
    RtspRxDemux demux(sink);
    size_t pos = 1;
    while (pos < size) {
        const int room = demux.read_room();
        if (room <= 0) {
            break;
        }
        const int n = std::min({ chunk, room, static_cast<int>(size - pos) });
        std::memcpy(demux.read_ptr(), data + pos, static_cast<size_t>(n));
        pos += static_cast<size_t>(n);
        if (demux.commit(n) < 0) {
            break;
        }
    }
    return 0;
}
