/*
 * Carries librtmp's messages into the program log and translates between the two level scales.
 * Installing sets the bridge as librtmp's callback and librtmp's level from the configured one.
 * Each message then has its level mapped and, if the log has that level enabled, is formatted and
 * logged.
 */
#include "relay/rtmp_log.h"

#include "base/log.h"
#include "base/log_limit.h"

#include <cstdio>
#include <cstring>

#include <librtmp/log.h>

namespace {

void rtmp_log_bridge(int level, const char* fmt, va_list vl)
{
    const int mapped = rtmp_log_level_map(level);
    if (!log_enabled(mapped)) {
        return;
    }
    char buf[2048];
    int n = std::vsnprintf(buf, sizeof(buf) - 2, fmt, vl);
    if (n < 0) {
        return;
    }
    // vsnprintf returns the full length even when it cut the text: a 3000-byte message gives n =
    // 3000 with 2045 bytes stored. Bringing n back to 2045 lets the line end and its NUL fill the
    // last three bytes.
    if (n > static_cast<int>(sizeof(buf)) - 3) {
        n = static_cast<int>(sizeof(buf)) - 3;
    }
    std::memcpy(buf + n, "\r\n", 3);
    LOG_LIMITED(mapped, "%s", buf);
}

} // namespace

int rtmp_log_level_map(int rtmp_level)
{
    switch (rtmp_level) {
    case 0:
        return LL_FATAL;
    case 1:
        return LL_ERROR;
    case 2:
        return LL_WARN;
    case 3:
        return LL_INFO;
    case 6:
        return LL_TRACE;
    default:
        return LL_DEBUG;
    }
}

int rtmp_lib_level_for(int log_level)
{
    switch (log_level) {
    case 0:
    case 1:
    case 2:
        return RTMP_LOGINFO;
    case 3:
        return RTMP_LOGWARNING;
    case 4:
        return RTMP_LOGERROR;
    case 5:
        return RTMP_LOGCRIT;
    default:
        return RTMP_LOGERROR;
    }
}

void rtmp_log_install(int log_level)
{
    RTMP_LogSetCallback(rtmp_log_bridge);
    RTMP_LogSetLevel(static_cast<RTMP_LogLevel>(rtmp_lib_level_for(log_level)));
}
