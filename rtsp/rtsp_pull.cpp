// MINIMAL VERSIONS of the play-only steps; see rtsp_pull.h.

#include "rtsp/rtsp_pull.h"

#include "rtsp/rtsp_msg.h"
#include "rtsp/rtsp_session.h"
#include "rtsp/rtsp_srtp.h"

namespace {

constexpr const char* kMediaTypes[] = { "video", "audio", "application" };

} // namespace

void rtsp_parse_media_info(RcuaSession* s, RTSP_MSG* msg)
{
    for (int i = 0; i < 3; ++i) {
        rtsp_get_remote_media_ctl(msg, s->media[i].ctl, sizeof s->media[i].ctl, kMediaTypes[i]);
    }
    if (rtsp_has_sdp(msg)) {
        for (int i = 0; i < 3; ++i) {
            RCUA_MEDIA& m = s->media[i];
            rtsp_get_remote_cap(msg, kMediaTypes[i], &m.pt_count, m.pt, &m.r_port);
            rtsp_get_remote_media_lines(msg, kMediaTypes[i], m.lines);
        }
    }
    for (int i = 0; i < RCUA_MEDIA_COUNT; ++i) {
        rcua_parse_crypto(s, i);
    }
}

bool rtsp_init_depacketizers(RcuaSession* /*session*/)
{
    return true;
}

void rtsp_play_audio_params(RcuaSession* /*session*/)
{
}

void rtsp_play_video_params(RcuaSession* /*session*/, RtspFrameSink& /*sink*/)
{
}

void rtsp_pull_media_rx(RcuaSession* /*session*/, int /*index*/, uint8_t* /*pkt*/, int /*len*/, RtspFrameSink& /*sink*/)
{
}

void rtsp_release_depacketizers(RcuaSession* /*session*/)
{
}
