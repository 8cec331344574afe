// Receivers at the RTP level: every accepted packet goes to the sink whole,
// with its timestamp and sequence number.

#include "rtsp/rtsp_pull_rx.h"

namespace {

constexpr int kRtpHeader = 12;

class RtpPacketReceiver final : public RtspMediaReceiver {
public:
    explicit RtpPacketReceiver(int kind)
        : kind_(kind)
    {
    }
    void rx(const uint8_t* pkt, int len, RtspFrameSink& sink) override
    {
        if (len <= kRtpHeader || (pkt[0] >> 6) != 2) {
            return;
        }
        const uint16_t seq = static_cast<uint16_t>(pkt[2] << 8 | pkt[3]);
        const uint32_t ts = static_cast<uint32_t>(pkt[4]) << 24 | static_cast<uint32_t>(pkt[5]) << 16
            | static_cast<uint32_t>(pkt[6]) << 8 | pkt[7];
        // The sink lends the bytes on; nobody writes into them.
        sink.deliver_frame(kind_, const_cast<uint8_t*>(pkt), len, ts, seq);
    }

private:
    int kind_;
};

} // namespace

std::unique_ptr<RtspMediaReceiver> rtsp_make_video_receiver(int /*video_codec*/, int /*jpeg_width*/, int /*jpeg_height*/)
{
    return std::make_unique<RtpPacketReceiver>(0);
}

std::unique_ptr<RtspMediaReceiver> rtsp_make_audio_receiver(int /*audio_codec*/)
{
    return std::make_unique<RtpPacketReceiver>(1);
}

std::unique_ptr<RtspMediaReceiver> rtsp_make_metadata_receiver()
{
    return std::make_unique<RtpPacketReceiver>(2);
}
