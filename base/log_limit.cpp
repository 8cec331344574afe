#include "base/log_limit.h"

#include <time.h>

#include <cstdarg>

#include "base/log.h"

namespace {

constexpr int64_t kLineCostMs = 1000 / kLogSiteLinesPerSecond;
constexpr int64_t kBurstMs = (kLogSiteBurst - 1) * kLineCostMs;

int64_t coarse_mono_ms()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

int LogSite::admit(int64_t now_ms)
{
    // Each written line moves the time on by its cost; a line that would
    // move it more than the burst ahead of now is left out, without a write.
    int64_t until = full_until_ms_.load(std::memory_order_relaxed);
    while (true) {
        const int64_t from = until > now_ms ? until : now_ms;
        if (from - now_ms > kBurstMs) {
            left_out_.fetch_add(1, std::memory_order_relaxed);
            return -1;
        }
        if (full_until_ms_.compare_exchange_weak(until, from + kLineCostMs, std::memory_order_relaxed)) {
            break;
        }
    }
    return left_out_.exchange(0, std::memory_order_relaxed);
}

void log_print_limited(LogSite& site, const char* func, int level, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // A line that would not be written is not counted either; log_vprint
    // still notes an error as the thread's last one.
    if (!log_enabled(level)) {
        log_vprint(level, fmt, ap);
        va_end(ap);
        return;
    }
    const int left_out = site.admit(coarse_mono_ms());
    if (left_out < 0) {
        if (level >= LL_ERROR) {
            log_vnote_error(fmt, ap);
        }
        va_end(ap);
        return;
    }
    if (left_out > 0) {
        log_print(level, "%s, %d similar lines left out\r\n", func, left_out);
    }
    log_vprint(level, fmt, ap);
    va_end(ap);
}
