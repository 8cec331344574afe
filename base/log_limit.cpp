#include "base/log_limit.h"

#include <time.h>

#include <cstdarg>
#include <cstdio>
#include <string>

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

// Writes the line with the count of the lines left out before it, ahead of
// its line end. Rare (a few times a second at most), so it may format twice.
void print_with_count(int level, int left_out, const char* fmt, va_list ap)
{
    char buf[1024];
    std::string heap;
    const char* text = buf;
    va_list copy;
    va_copy(copy, ap);
    const int n = std::vsnprintf(buf, sizeof(buf), fmt, copy);
    va_end(copy);
    if (n < 0) {
        return;
    }
    size_t len = static_cast<size_t>(n);
    if (len >= sizeof(buf)) {
        heap.resize(len + 1);
        va_copy(copy, ap);
        std::vsnprintf(heap.data(), heap.size(), fmt, copy);
        va_end(copy);
        text = heap.data();
    }
    size_t body = len;
    while (body > 0 && (text[body - 1] == '\n' || text[body - 1] == '\r')) {
        --body;
    }
    log_print(level, "%.*s (%d similar lines left out)%s", static_cast<int>(body), text, left_out, text + body);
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

void log_print_limited(LogSite& site, int level, const char* fmt, ...)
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
        print_with_count(level, left_out, fmt, ap);
        // The thread's last error is the line itself, without the count.
        if (level >= LL_ERROR) {
            log_vnote_error(fmt, ap);
        }
    } else {
        log_vprint(level, fmt, ap);
    }
    va_end(ap);
}
