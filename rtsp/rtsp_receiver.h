#pragma once
// What a played medium's RTP goes through: a receiver per medium, and the
// sink that takes what comes out of it.

#include <cstdint>
#include <memory>
#include <span>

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
