#pragma once
// unique_ptr owners for the libav objects the codec classes hold. A codec
// context is closed under the codec-open semaphore before it is freed.

#include "media/codec_open.h"

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace av_owner {

struct CodecContextFree {
    void operator()(AVCodecContext* ctx) const
    {
        if (avcodec_is_open(ctx)) {
            avcodec_thread_close(ctx);
        }
        avcodec_free_context(&ctx);
    }
};
struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFree {
    void operator()(AVPacket* pkt) const { av_packet_free(&pkt); }
};
struct SwsFree {
    void operator()(SwsContext* sws) const { sws_freeContext(sws); }
};
struct BufferUnref {
    void operator()(AVBufferRef* ref) const { av_buffer_unref(&ref); }
};

} // namespace av_owner

using CodecContextPtr = std::unique_ptr<AVCodecContext, av_owner::CodecContextFree>;
using FramePtr = std::unique_ptr<AVFrame, av_owner::FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, av_owner::PacketFree>;
using SwsContextPtr = std::unique_ptr<SwsContext, av_owner::SwsFree>;
using BufferRefPtr = std::unique_ptr<AVBufferRef, av_owner::BufferUnref>;
