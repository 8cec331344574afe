/*
 * Opens and closes audio codec contexts through the avcodec_thread functions; a context is closed
 * before it is freed.
 */
#include "media/audio_av.h"

#include "media/codec_open.h"

namespace audio_av {

void CodecContextCloser::operator()(AVCodecContext* ctx) const
{
    avcodec_thread_close(ctx);
    avcodec_free_context(&ctx);
}

int open_locked(AVCodecContext* ctx, const AVCodec* codec)
{
    return avcodec_thread_open(ctx, codec);
}

} // namespace audio_av
