#pragma once
// Owners for the FFmpeg objects of the audio codec classes; codec contexts
// are opened and closed under the process-wide codec-open lock.

#include <cstdint> // before the libav headers, which want UINT64_C
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswresample/swresample.h>
}

namespace audio_av {

// Closes the context under the codec-open lock, then frees it.
struct CodecContextCloser {
    void operator()(AVCodecContext* ctx) const;
};
struct FrameFreer {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFreer {
    void operator()(AVPacket* pkt) const { av_packet_free(&pkt); }
};
struct SwrFreer {
    void operator()(SwrContext* swr) const { swr_free(&swr); }
};

using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextCloser>;
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
using SwrPtr = std::unique_ptr<SwrContext, SwrFreer>;

// avcodec_thread_open (no options); its result.
int open_locked(AVCodecContext* ctx, const AVCodec* codec);

} // namespace audio_av
