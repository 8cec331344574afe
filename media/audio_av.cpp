#include "media/audio_av.h"

#include "base/sys_os.h"

namespace audio_av {

void CodecContextCloser::operator()(AVCodecContext* ctx) const
{
    SysSemGuard lock(sys_os_global_mutex(SysGlobalLock::CodecOpen));
    avcodec_free_context(&ctx);
}

int open_locked(AVCodecContext* ctx, const AVCodec* codec, AVDictionary** options)
{
    SysSemGuard lock(sys_os_global_mutex(SysGlobalLock::CodecOpen));
    return avcodec_open2(ctx, codec, options);
}

} // namespace audio_av
