#pragma once
// Owners for the FFmpeg objects of the audio codec classes, and opening and
// closing of codec contexts under the process-wide codec-open lock (the
// library's open and close are not safe to run concurrently for every codec).

#include <cstdint> // before the libav headers, which want UINT64_C
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswresample/swresample.h>
}

namespace audio_av {

// Frees the context under the codec-open lock.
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

// avcodec_open2 under the codec-open lock; its result.
int open_locked(AVCodecContext* ctx, const AVCodec* codec, AVDictionary** options);

} // namespace audio_av
