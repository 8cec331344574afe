// Arbitrary bytes as the session description of a DESCRIBE answer, read the
// way a playing client reads it: media entries, stream description, SRTP
// keys, receivers, the AAC configuration and the parameter sets.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "fuzz/rtsp_msg_checks.h"
#include "rtp/codec_table.h"
#include "rtsp/rtsp_pull.h"
#include "rtsp/rtsp_request.h"
#include "rtsp/rtsp_session.h"
#include "rtsp/rtsp_srtp.h"

namespace {

using rtsp_fuzz::check;

// Takes the parameter sets that the calls below send from the description, not media: kind 0, zero
// time and sequence, a four-byte start code and at least one byte after it.
struct CheckSink final : RtspFrameSink {
    void deliver_frame(int kind, uint8_t* data, int len, uint32_t ts, uint16_t seq) override
    {
        check(kind == 0 && ts == 0 && seq == 0);
        // The length test comes first, so a unit of four bytes or fewer aborts before its bytes
        // are read.
        check(len > 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1);
    }
};

// Media frames: any size, never more than a packet holds here.
struct CheckAny final : RtspFrameSink {
    void deliver_frame(int kind, uint8_t* data, int len, uint32_t, uint16_t) override
    {
        check(kind >= 0 && kind <= 2 && data != nullptr && len > 0);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    rtsp_fuzz::init_pools();
    if (size > 4096) {
        return 0;
    }
    RTSP_MSG* msg = rtsp_get_msg_buf();
    check(msg != nullptr);
    const size_t room = NET_BUF_SIZE - static_cast<size_t>(msg->buf_offset) - 1;
    const size_t len = std::min(size, room);
    char* body = msg->msg_buf + msg->buf_offset;
    std::memcpy(body, data, len);
    body[len] = '\0';
    rtsp_msg_parse_part2(body, static_cast<int>(len), msg);

    {
        RcuaSession s;
        rtsp_parse_media_info(&s, msg);
        // Nothing or a codec of the table, and a format that can be opened.
        check(s.video_codec == VIDEO_CODEC_NONE || codec_info(MEDIA_KIND_VIDEO, s.video_codec) != nullptr);
        check(s.audio_codec == AUDIO_CODEC_NONE || codec_info(MEDIA_KIND_AUDIO, s.audio_codec) != nullptr);
        check(s.g726_bits >= 0);
        check(s.sample_rate > 0 && s.channels > 0);
        for (const RCUA_MEDIA& m : s.media) {
            check(strnlen(m.ctl, sizeof m.ctl) < sizeof m.ctl);
            check(m.pt_count >= 0 && m.pt_count <= 8);
            check(m.srtp_key_len >= 0 && m.srtp_key_len <= RCUA_SRTP_KEY_SIZE);
        }
        rtsp_init_depacketizers(&s);
        rtsp_play_audio_params(&s);
        check(s.aac_config_len >= 0 && (s.aac_config_len == 0) == (s.aac_config == nullptr));
        CheckSink sink;
        rtsp_play_video_params(&s, sink);
        send_h264_params(&s, sink);
        send_h265_params(&s, sink);
        uint8_t a[1024];
        uint8_t b[1024];
        uint8_t c[1024];
        RtspParamOut sps { a, sizeof a };
        RtspParamOut pps { b, sizeof b };
        RtspParamOut vps { c, sizeof c };
        get_h264_params(&s, sps, pps);
        check(sps.size >= 0 && sps.size <= static_cast<int>(sizeof a) && pps.size >= 0 && pps.size <= static_cast<int>(sizeof b));
        sps.size = sizeof a;
        pps.size = sizeof b;
        get_h265_params(&s, sps, pps, vps);
        check(vps.size >= 0 && vps.size <= static_cast<int>(sizeof c));
        char fmtp[1024];
        get_mp4v_fmtp(&s, fmtp, sizeof fmtp);
        // An RTP packet of each entry through its receiver.
        uint8_t pkt[64] = { 0x80, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1 };
        std::memcpy(pkt + 12, data, std::min(size, sizeof pkt - 12));
        CheckAny any;
        for (int i = 0; i < 3; ++i) {
            rtsp_pull_media_rx(&s, i, pkt, sizeof pkt, any);
        }
        rtsp_release_depacketizers(&s);
        rcua_srtp_free(&s);
        std::free(s.aac_config);
    }
    rtsp_free_msg(msg);
    rtsp_fuzz::pools_full();
    return 0;
}
