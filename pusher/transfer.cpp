#include "pusher/media_output.h"

#include "base/secure_random.h"
#include "pusher/media_params.h"
#include "pusher/rspua.h"

namespace {

// The output each transfer mode names. A new kind of output is one file
// with its Transfer and one line here.
struct TransferKind {
    int mode;
    std::unique_ptr<Transfer> (*make)();
};

constexpr TransferKind kKinds[] = {
    { TRANSFER_TCP, make_tcp_transfer },
    { TRANSFER_UDP, make_udp_transfer },
    { TRANSFER_RTSP, make_rtsp_transfer },
};

void init_rtp_identity(RSPUA* rua, int index, int pt)
{
    RSPUA_MEDIA& m = rua->media[index];
    m.ts = 0;
    m.seq = sys_random_u32() & 0xFFFF;
    m.ssrc = sys_random_u32();
    m.pt = static_cast<uint8_t>(pt);
}

} // namespace

std::unique_ptr<Transfer> make_transfer(int mode)
{
    for (const TransferKind& kind : kKinds) {
        if (kind.mode == mode) {
            return kind.make();
        }
    }
    return nullptr;
}

bool rtsp_transfer_open(RSPUA* rua)
{
    if (rua->sends_audio()) {
        init_rtp_identity(rua, MEDIA_KIND_AUDIO, audio_payload_type(rua->audio.codec));
    }
    if (rua->has(RUA_HAS_VIDEO)) {
        init_rtp_identity(rua, MEDIA_KIND_VIDEO, video_payload_type(rua->video.codec));
    }
    if (rua->has(RUA_HAS_METADATA)) {
        init_rtp_identity(rua, MEDIA_KIND_META, RTP_PT_METADATA);
    }
    rua->rtp_mode = rua->transfer.mode;
    rua->rtp_srtp = false;
    // The builder may have chosen the output already; else the mode does.
    if (!rua->output) {
        rua->output = make_transfer(rua->transfer.mode);
    }
    return rua->output && rua->output->open(*rua);
}

void rtsp_transfer_close(RSPUA* rua)
{
    if (rua->output) {
        rua->output->close(*rua);
        rua->output.reset();
    }
}
