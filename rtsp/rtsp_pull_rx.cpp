// The receivers of a played stream: each owns the depacketizer of its
// payload format and hands the frames it rebuilds to the sink that came
// with the packet.

#include "rtsp/rtsp_pull_rx.h"

#include "base/log.h"
#include "rtp/codec_table.h"
#include "rtp/rtp_depack.h"

namespace {

// Fits the depacketizer functions of each payload format to the RtspMediaReceiver interface. An
// Ops struct names a format's record type and its init, release and receive functions, and Depack
// is written once against those names. A packet enters through rx, passes into the depacketizer,
// and a completed frame comes back through the static callback to the sink of that call. The
// concrete receivers add only the settings and captured sets of their format, and the factories at
// the end choose one by the codec table.
struct H264Ops {
    using Rec = H264Depacketizer;
    static constexpr auto init = h264_depacketizer_init;
    static constexpr auto release = h264_depacketizer_release;
    static constexpr auto data_rx = h264_data_rx;
};
struct H265Ops {
    using Rec = H265Depacketizer;
    static constexpr auto init = h265_depacketizer_init;
    static constexpr auto release = h265_depacketizer_release;
    static constexpr auto data_rx = h265_data_rx;
};
struct Mpeg4Ops {
    using Rec = Mpeg4Depacketizer;
    static constexpr auto init = mpeg4_depacketizer_init;
    static constexpr auto release = mpeg4_depacketizer_release;
    static constexpr auto data_rx = mpeg4_data_rx;
};
struct MjpegOps {
    using Rec = MjpegDepacketizer;
    static constexpr auto init = mjpeg_depacketizer_init;
    static constexpr auto release = mjpeg_depacketizer_release;
    static constexpr auto data_rx = mjpeg_data_rx;
};
struct AacOps {
    using Rec = AacDepacketizer;
    static constexpr auto init = aac_depacketizer_init;
    static constexpr auto release = aac_depacketizer_release;
    static constexpr auto data_rx = aac_data_rx;
};
struct PcmOps {
    using Rec = PcmDepacketizer;
    static constexpr auto init = pcm_depacketizer_init;
    static constexpr auto release = pcm_depacketizer_release;
    static constexpr auto data_rx = pcm_data_rx;
};

// One depacketizer record, made with the receiver and released with it.
template <class Ops>
class Depack : public RtspMediaReceiver {
public:
    // `kind` is the number that the sink gets with each frame: 0 video, 1 audio, 2 metadata. The
    // record keeps `this` as its callback argument, so the object must stay at its address.
    explicit Depack(int kind)
        : kind_(kind)
    {
        // A record whose buffer could not be had refuses every packet.
        Ops::init(&d_, &Depack::frame, this);
    }
    ~Depack() override { Ops::release(&d_); }
    // A copied record would still call back into the original object, and both destructors would
    // release the same contents.
    Depack(const Depack&) = delete;
    Depack& operator=(const Depack&) = delete;

    void rx(const uint8_t* pkt, int len, RtspFrameSink& sink) override
    {
        // The callback receives only the user pointer, so the sink is parked in the object while
        // the packet is processed. That allows one rx call at a time per receiver.
        sink_ = &sink;
        Ops::data_rx(&d_, pkt, len);
        sink_ = nullptr;
    }

protected:
    typename Ops::Rec d_ {};

private:
    static void frame(uint8_t* data, int size, uint32_t ts, uint16_t seq, void* user)
    {
        auto* self = static_cast<Depack*>(user);
        // A frame that is reported while no packet is being fed has no sink and is dropped.
        if (self->sink_) {
            self->sink_->deliver_frame(self->kind_, data, size, ts, seq);
        }
    }

    int kind_;
    RtspFrameSink* sink_ = nullptr; // only while a packet is fed
};

// A length of zero means that no such set has been seen, and becomes the empty span that callers
// test for. The result is a view into the record, not a copy.
std::span<const uint8_t> stored(const uint8_t* store, int len)
{
    return len > 0 ? std::span<const uint8_t>(store, static_cast<size_t>(len)) : std::span<const uint8_t> {};
}

class H264Receiver final : public Depack<H264Ops> {
public:
    H264Receiver()
        : Depack(0)
    {
    }
    std::span<const uint8_t> captured(RtspParamSet kind) const override
    {
        switch (kind) {
        case RtspParamSet::Sps:
            return stored(d_.spsStore, d_.spsLen);
        case RtspParamSet::Pps:
            return stored(d_.ppsStore, d_.ppsLen);
        // H.264 has no VPS, so asking for one gives an empty span.
        default:
            return {};
        }
    }
};

class H265Receiver final : public Depack<H265Ops> {
public:
    H265Receiver()
        : Depack(0)
    {
    }
    std::span<const uint8_t> captured(RtspParamSet kind) const override
    {
        switch (kind) {
        case RtspParamSet::Vps:
            return stored(d_.vpsStore, d_.vpsLen);
        case RtspParamSet::Sps:
            return stored(d_.spsStore, d_.spsLen);
        // Pps is answered here.
        default:
            return stored(d_.ppsStore, d_.ppsLen);
        }
    }
    // Written straight into the record, so it counts from the next packet on and should be set
    // before the first.
    void set_h265_donl(bool present) override { d_.donlPresent = present; }
};

class Mpeg4Receiver final : public Depack<Mpeg4Ops> {
public:
    Mpeg4Receiver()
        : Depack(0)
    {
    }
    void set_mpeg4_config(const char* hex) override
    {
        // A refused config is only logged; the receiver stays in place and goes on taking packets.
        if (!mpeg4_depacketizer_set_config(&d_, hex)) {
            log_print(LL_WARN, "%s, unusable MPEG-4 config in the session description\r\n", "rtsp_play_video_params");
        }
    }
};

class MjpegReceiver final : public Depack<MjpegOps> {
public:
    MjpegReceiver(int width, int height)
        : Depack(0)
    {
        // Set in the body, after the base constructor has run init, so that init cannot overwrite
        // them.
        d_.defaultWidth = width;
        d_.defaultHeight = height;
    }
};

class AacReceiver final : public Depack<AacOps> {
public:
    AacReceiver()
        : Depack(1)
    {
    }
    void set_aac_lengths(int size, int index, int index_delta) override
    {
        // Lengths in bits, as rtsp_play_audio_params found them: 13, 3 and 3 unless the fmtp line
        // gives others.
        d_.sizeLength = size;
        d_.indexLength = index;
        d_.indexDeltaLength = index_delta;
    }
};

class PcmReceiver final : public Depack<PcmOps> {
public:
    explicit PcmReceiver(int kind)
        : Depack(kind)
    {
        // This class serves both audio (kind 1) and metadata (kind 2); only audio turns the flag
        // on.
        d_.eachPacket = kind == 1;
    }
};

} // namespace

std::unique_ptr<RtspMediaReceiver> rtsp_make_video_receiver(int video_codec, int jpeg_width, int jpeg_height)
{
    const CodecInfo* codec = codec_info(MEDIA_KIND_VIDEO, video_codec);
    // A codec that the table does not know is treated as Plain and ends in the default branch. The
    // caller stores the null, and packets of that entry are then ignored.
    switch (codec ? codec->depack : RtpDepackKind::Plain) {
    case RtpDepackKind::H264:
        return std::make_unique<H264Receiver>();
    case RtpDepackKind::Mpeg4:
        return std::make_unique<Mpeg4Receiver>();
    case RtpDepackKind::Jpeg:
        return std::make_unique<MjpegReceiver>(jpeg_width, jpeg_height);
    case RtpDepackKind::H265:
        return std::make_unique<H265Receiver>();
    default:
        return nullptr; // nothing to rebuild frames of
    }
}

std::unique_ptr<RtspMediaReceiver> rtsp_make_audio_receiver(int audio_codec)
{
    const CodecInfo* codec = codec_info(MEDIA_KIND_AUDIO, audio_codec);
    // Every codec that is not AAC, even one missing from the table, gets the PCM receiver.
    // AUDIO_CODEC_NONE has to be ruled out beforehand, as rtsp_init_depacketizers does.
    if (codec && codec->depack == RtpDepackKind::Aac) {
        return std::make_unique<AacReceiver>();
    }
    return std::make_unique<PcmReceiver>(1);
}

std::unique_ptr<RtspMediaReceiver> rtsp_make_metadata_receiver()
{
    return std::make_unique<PcmReceiver>(2);
}
