// MINIMAL VERSIONS of the play-only steps; see rtsp_pull.h.

#include "rtsp/rtsp_pull.h"

#include "rtsp/rtsp_client.h"
#include "rtsp/rtsp_msg.h"
#include "rtsp/rtsp_srtp.h"

namespace {

constexpr const char* kMediaTypes[] = { "video", "audio", "application" };

} // namespace

void rtsp_parse_media_info(CRtspClient* c, RTSP_MSG* msg)
{
    for (int i = 0; i < 3; ++i) {
        rtsp_get_remote_media_ctl(msg, c->media[i].ctl, sizeof c->media[i].ctl, kMediaTypes[i]);
    }
    if (rtsp_has_sdp(msg)) {
        for (int i = 0; i < 3; ++i) {
            RCUA_MEDIA& m = c->media[i];
            rtsp_get_remote_cap(msg, kMediaTypes[i], &m.pt_count, m.pt, &m.r_port);
            rtsp_get_remote_media_lines(msg, kMediaTypes[i], m.lines);
        }
    }
    for (int i = 0; i < RCUA_MEDIA_COUNT; ++i) {
        rcua_parse_crypto(c, i);
    }
}

bool rtsp_init_depacketizers(CRtspClient* /*client*/)
{
    return true;
}

void rtsp_play_audio_params(CRtspClient* /*client*/)
{
}

void rtsp_play_video_params(CRtspClient* /*client*/)
{
}

void rtsp_pull_media_rx(CRtspClient* /*client*/, int /*index*/, uint8_t* /*pkt*/, int /*len*/)
{
}

void rtsp_release_depacketizers(CRtspClient* /*client*/)
{
}
