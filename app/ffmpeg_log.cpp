/*
 * Routes FFmpeg's messages into the program log, checking FFmpeg's own level and then the mapped
 * level before spending time on formatting.
 */
#include "app/ffmpeg_log.h"

#include "base/log.h"

#include <cstdio>

extern "C" {
#include <libavutil/log.h>
}

int ffmpeg_log_level_map(int av_level)
{
    switch (av_level) {
    case AV_LOG_PANIC:
    case AV_LOG_FATAL:
        return LL_FATAL;
    case AV_LOG_ERROR:
        return LL_ERROR;
    case AV_LOG_WARNING:
        return LL_WARN;
    case AV_LOG_INFO:
        return LL_INFO;
    case AV_LOG_VERBOSE:
    case AV_LOG_TRACE:
        return LL_TRACE;
    case AV_LOG_DEBUG:
        return LL_DEBUG;
    // Cases match exact values, so an in-between level such as 20 lands here.
    default:
        return LL_INFO;
    }
}

void ffmpeg_log_bridge(void* /*avcl*/, int level, const char* fmt, va_list vl)
{
    if (av_log_get_level() < level) {
        return;
    }
    const int mapped = ffmpeg_log_level_map(level);
    if (!log_enabled(mapped)) {
        return;
    }
    char buf[4096];
    // Text beyond 4095 bytes is cut.
    std::vsnprintf(buf, sizeof(buf), fmt, vl);
    log_print(mapped, "%s", buf);
}

void ffmpeg_log_install()
{
    av_log_set_callback(ffmpeg_log_bridge);
    // At quiet (-8) even a panic (0) fails the bridge's first check.
    av_log_set_level(AV_LOG_QUIET);
}
