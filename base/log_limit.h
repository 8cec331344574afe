#pragma once
// Keeps what a peer can make the daemon log within bounds. A line that a
// peer's data triggers (a bad header, a sequence gap, a refused message)
// may come thousands of times a second with ever-changing numbers, which
// the log's folding of identical lines does not catch: each place in the
// code that logs such a line writes a burst of up to kLogSiteBurst lines,
// then kLogSiteLinesPerSecond a second on average; it counts the lines it
// leaves out and adds the count to the next line it writes ("... (N
// similar lines left out)", before the line end). A few faults in a row (a
// table of bad inputs, a lossy moment) are all told; a flood is not.
//
// LOG_LIMITED(level, fmt, ...) is log_print within that bound; each use is
// one place, shared by every thread and connection that passes there. A
// line left out costs a coarse clock read, an atomic load and an atomic
// increment: no lock, no allocation, no formatting (except for ERROR lines,
// which still become the thread's last error, see log_thread_last_error).

#include <atomic>
#include <cstdint>

constexpr int kLogSiteLinesPerSecond = 5;
constexpr int kLogSiteBurst = 10;

// The bound of one place: a cell-rate check (GCRA) on one atomic clock
// value, the time by which the place has its whole burst again.
class LogSite {
public:
    constexpr LogSite() = default;
    LogSite(const LogSite&) = delete;
    LogSite& operator=(const LogSite&) = delete;

    // Decides for a line at the monotonic time `now_ms`: -1 leaves it out
    // (and counts it); otherwise it is written, with the returned number of
    // lines left out since the last one written (0: none).
    int admit(int64_t now_ms);

private:
    std::atomic<int64_t> full_until_ms_ { 0 };
    std::atomic<int> left_out_ { 0 };
};

// log_print through `site`.
void log_print_limited(LogSite& site, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

#define LOG_LIMITED(level, ...)                                                                                     \
    do {                                                                                                           \
        static LogSite vx_log_site_;                                                                               \
        log_print_limited(vx_log_site_, (level), __VA_ARGS__);                                                     \
    } while (0)
