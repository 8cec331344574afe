// The RTSP client's protocol machine fed by a server: answers and server
// requests in any order, with any CSeq, arriving in reads of any size, with
// a timer tick after every read, socket opens that succeed or fail, and
// RTCP (BYE or not) on the odd interleaved channels.
//
// Input: byte 0 picks the kind of session (bits 0-1: push over TCP, push
// over UDP, play over TCP, play with multicast) and byte 1 the read size
// (1..256) and which socket opens fail; the rest is the server's stream.

#include "base/net_buf.h"
#include "rtsp/port_alloc.h"
#include "rtsp/rtsp_machine.h"
#include "rtsp/rtsp_msg.h"
#include "rtsp/rtsp_rx_demux.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

class Driver final : public RtspRxSink {
public:
    Driver(uint8_t kind, uint8_t open_bits)
        : open_bits_(open_bits)
    {
        RcuaSession& s = m_.s;
        std::strcpy(s.request_url, "rtsp://127.0.0.1:8554/live");
        std::strcpy(s.host, "127.0.0.1");
        std::strcpy(s.auth.auth_name, "user");
        std::strcpy(s.auth.auth_pwd, "pw");
        s.flags.push = (kind & 2) == 0;
        s.flags.rtp_tcp = (kind & 1) == 0;
        s.flags.rtp_mc = kind == 3;
        s.flags.srtp = (kind & 4) != 0;
        if (s.flags.push) {
            for (int i = 0; i < 3; ++i) {
                std::strcpy(s.media[i].ctl, i == 0 ? "v" : i == 1 ? "a" : "m");
                s.media[i].pt_count = 1;
                s.media[i].pt[0] = static_cast<uint8_t>(96 + i);
            }
        }
        RCUA_SERVER_ADDR addr {};
        addr.ipv4 = true;
        addr.addr4.sin_family = AF_INET;
        settle(m_.connected(addr, false, now_));
    }

    bool on_rtsp_message(RTSP_MSG* msg) override { return settle(m_.on_message(msg, now_)); }
    // RTCP on the odd channels goes to the machine, as the client routes it.
    void on_interleaved_frame(uint8_t* frame, int len) override
    {
        if (len > 4 && (frame[1] & 1) != 0 && !settle(m_.on_rtcp(frame[1] / 2, frame + 4, len - 4))) {
            ended_ = true;
        }
    }
    bool is_resync_channel(uint8_t channel) const override { return channel == 0 || channel == 2; }

    bool tick()
    {
        if (ended_) {
            return false;
        }
        now_.mono_ms += 700;
        now_.uptime_s += 1;
        return settle(m_.tick(now_, (now_.uptime_s & 1) != 0));
    }

private:
    bool settle(RtspStep step)
    {
        for (int i = 0; i < 16 && step.open.index >= 0 && !step.end; ++i) {
            const RtspSocketOpen open = step.open;
            step.open = RtspSocketOpen {};
            const bool ok = ((open_bits_ >> (opens_++ % 8)) & 1) == 0;
            step.merge(m_.sockets_opened(open.index, ok, now_));
        }
        return !step.end;
    }

    RtspMachine m_;
    RtspClock now_ { 1000, 1 };
    uint8_t open_bits_;
    unsigned opens_ = 0;
    bool ended_ = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = sys_buf_init(16) && rtsp_msg_buf_init(8);
    if (!ready || size < 2) {
        return 0;
    }
    const int chunk = 1 + data[1];
    Driver driver(data[0] & 7, static_cast<uint8_t>(data[1] >> 4));
    RtspRxDemux demux(driver);
    size_t pos = 2;
    while (pos < size) {
        const int n = std::min(chunk, static_cast<int>(size - pos));
        if (demux.feed(data + pos, n) < 0 || !driver.tick()) {
            break;
        }
        pos += static_cast<size_t>(n);
    }
    return 0;
}
