#pragma once
// The play-only steps of the RTSP client: reading the server's session
// description, preparing one receiver per medium before PLAY, the codec
// parameters at PLAY, and the routing of received media packets.
//
// The description belongs to the session values, the receivers to the
// session too (they go with it); what they produce leaves through a frame
// sink, which the client implements with its callbacks. Receivers run on
// the client's receive thread only.

#include <cstdint>
#include <memory>
#include <span>

struct RcuaSession;
struct RTSP_MSG;

// Where frames and parameter sets go (entry kind 0 video, 1 audio,
// 2 metadata). The data is lent for the call.
class RtspFrameSink {
public:
    virtual void deliver_frame(int kind, uint8_t* data, int len, uint32_t ts, uint16_t seq) = 0;

protected:
    ~RtspFrameSink() = default;
};

// The parameter sets a video stream carries in band.
enum class RtspParamSet { Vps, Sps, Pps };

// One medium's incoming RTP packets, as received and unprotected; frames
// come out through the sink given with the packet.
class RtspMediaReceiver {
public:
    virtual ~RtspMediaReceiver() = default;
    virtual void rx(const uint8_t* pkt, int len, RtspFrameSink& sink) = 0;
    // The first set of that kind seen in the stream, with its start code;
    // empty when none came (or the format has none).
    virtual std::span<const uint8_t> captured(RtspParamSet /*kind*/) const { return {}; }
    // What the session description says about the payload, at PLAY.
    virtual void set_aac_lengths(int /*size*/, int /*index*/, int /*index_delta*/) { }
    virtual void set_mpeg4_config(const char* /*hex*/) { }
    virtual void set_h265_donl(bool /*present*/) { }
};

// The receivers of entries 0..2 (video, audio, metadata); none until
// rtsp_init_depacketizers.
struct RtspReceivers {
    std::unique_ptr<RtspMediaReceiver> media[3];
};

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
