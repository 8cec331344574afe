/*
 * Runs avcodec_open2 and avcodec_close while a guard holds the CodecOpen lock, so calls made
 * through these two wrappers do not overlap.
 */
#include "media/codec_open.h"

#include "base/sys_os.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

int avcodec_thread_open(AVCodecContext* context, const AVCodec* codec)
{
    SysSemGuard guard(sys_os_global_mutex(SysGlobalLock::CodecOpen));
    return avcodec_open2(context, codec, nullptr);
}

int avcodec_thread_close(AVCodecContext* context)
{
    SysSemGuard guard(sys_os_global_mutex(SysGlobalLock::CodecOpen));
    return avcodec_close(context);
}
