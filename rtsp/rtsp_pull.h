#pragma once
// The play-only steps of the RTSP client: reading the server's session
// description, preparing the depacketizers before PLAY, the codec
// parameters at PLAY, and the routing of received media packets.
//
// MINIMAL VERSIONS: the depacketizers are not part of the build yet, so
// these only fill the media entries from the SDP (controls, payload types,
// server ports, lines, SRTP keys) and drop received media. The full stream
// analysis replaces this file's implementation without changing the calls.

#include <cstdint>

class CRtspClient;
struct RTSP_MSG;

// Fills entries 0..2 (video, audio, application) from a DESCRIBE answer.
void rtsp_parse_media_info(CRtspClient* client, RTSP_MSG* msg);
// Before PLAY. Always true.
bool rtsp_init_depacketizers(CRtspClient* client);
// At the PLAY answer, before / after RTSP_EVT_MEDIA_READY.
void rtsp_play_audio_params(CRtspClient* client);
void rtsp_play_video_params(CRtspClient* client);
// One received (and unprotected) RTP packet of entry `index`.
void rtsp_pull_media_rx(CRtspClient* client, int index, uint8_t* pkt, int len);
// Releases what rtsp_init_depacketizers made (rtsp_close).
void rtsp_release_depacketizers(CRtspClient* client);
