#pragma once
// The play-only steps of the RTSP client: reading the server's session
// description, preparing the depacketizers before PLAY, the codec
// parameters at PLAY, and the routing of received media packets.
//
// The description and the depacketizers belong to the session values; what
// they produce leaves through a frame sink, which the client implements
// with its callbacks.
//
// MINIMAL VERSIONS: the depacketizers are not part of the build yet, so
// these only fill the media entries from the SDP (controls, payload types,
// server ports, lines, SRTP keys) and drop received media. The full stream
// analysis replaces this file's implementation without changing the calls.

#include <cstdint>

struct RcuaSession;
struct RTSP_MSG;

// Where depacketized frames and parameter sets go (entry kind 0 video,
// 1 audio, 2 metadata).
class RtspFrameSink {
public:
    virtual void deliver_frame(int kind, uint8_t* data, int len, uint32_t ts, uint16_t seq) = 0;

protected:
    ~RtspFrameSink() = default;
};

// Fills entries 0..2 (video, audio, application) from a DESCRIBE answer.
void rtsp_parse_media_info(RcuaSession* session, RTSP_MSG* msg);
// Before PLAY. Always true.
bool rtsp_init_depacketizers(RcuaSession* session);
// At the PLAY answer, before / after RTSP_EVT_MEDIA_READY.
void rtsp_play_audio_params(RcuaSession* session);
void rtsp_play_video_params(RcuaSession* session, RtspFrameSink& sink);
// One received (and unprotected) RTP packet of entry `index`.
void rtsp_pull_media_rx(RcuaSession* session, int index, uint8_t* pkt, int len, RtspFrameSink& sink);
// Releases what rtsp_init_depacketizers made.
void rtsp_release_depacketizers(RcuaSession* session);
