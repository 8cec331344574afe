#pragma once
// The play-only steps of the RTSP client: reading the server's session
// description, preparing one receiver per medium before PLAY, the codec
// parameters at PLAY, and the routing of received media packets.
//
// The description belongs to the session values, the receivers to the
// session too (they go with it); what they produce leaves through a frame
// sink, which the client implements with its callbacks. Receivers run on
// the client's receive thread only.

#include "rtsp/rtsp_receiver.h"

#include <cstdint>

struct RcuaSession;
struct RTSP_MSG;

// Fills entries 0..2 (video, audio, application) and the stream
// description from a DESCRIBE answer.
void rtsp_parse_media_info(RcuaSession* session, RTSP_MSG* msg);
// Before PLAY: a receiver for every entry that has a control. Always true.
bool rtsp_init_depacketizers(RcuaSession* session);
// At the PLAY answer, before / after RTSP_EVT_MEDIA_READY.
void rtsp_play_audio_params(RcuaSession* session);
void rtsp_play_video_params(RcuaSession* session, RtspFrameSink& sink);
// One received (and unprotected) RTP packet of entry `index`.
void rtsp_pull_media_rx(RcuaSession* session, int index, uint8_t* pkt, int len, RtspFrameSink& sink);
// Releases what rtsp_init_depacketizers made.
void rtsp_release_depacketizers(RcuaSession* session);

// The SDP's parameter sets through the sink (video, timestamp 0, sequence
// 0), each behind the start code 00 00 00 01. A set that does not decode
// stops the delivery.
void send_h264_params(const RcuaSession* session, RtspFrameSink& sink);
void send_h265_params(RcuaSession* session, RtspFrameSink& sink);

// A parameter set with its start code: in, the room at `data`; out, the
// bytes written (0 when there is none).
struct RtspParamOut {
    uint8_t* data = nullptr;
    int size = 0;
};
// From the SDP's fmtp when it has the sets, else from the stream.
bool get_h264_params(const RcuaSession* session, RtspParamOut& sps, RtspParamOut& pps);
bool get_h265_params(const RcuaSession* session, RtspParamOut& sps, RtspParamOut& pps, RtspParamOut& vps);
