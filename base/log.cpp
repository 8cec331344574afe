#include "base/log.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

constexpr const char* kLevelNames[] = { "TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL" };
constexpr int kMaxLevel = LL_FATAL;

// The lock is a plain static mutex that lives as long as the process: a
// message logged while another thread closes or reopens the log must never
// touch a destroyed lock. The open file (or null) is what tells "logging on".
struct LogState {
    std::mutex lock;
    FILE* file = nullptr;
    long written = 0;
    int max_kb = 1024;
    int file_count = 3;
    int index = 0;
    char base_name[256] = {};
};

LogState& state()
{
    static LogState s;
    return s;
}

std::atomic<int> g_level { LL_ERROR };

// Builds the next ring file name from the base name and advances the ring.
void next_file_name(LogState& s, char* out, size_t size)
{
    const char* dot = std::strrchr(s.base_name, '.');
    if (dot) {
        const int stem_len = static_cast<int>(dot - s.base_name);
        const char* ext = dot[1] ? dot + 1 : "log";
        std::snprintf(out, size, "%.*s-%d.%s", stem_len, s.base_name, s.index + 1, ext);
    } else {
        std::snprintf(out, size, "%s-%d.log", s.base_name, s.index + 1);
    }
    s.index = (s.index + 1) % (s.file_count > 0 ? s.file_count : 1);
}

// Opens the next ring file; called with the lock held.
bool open_next(LogState& s)
{
    char name[300];
    next_file_name(s, name, sizeof(name));
    s.file = std::fopen(name, "w+");
    s.written = 0;
    if (!s.file) {
        std::printf("log init fopen[%s] failed[%s]\r\n", name, std::strerror(errno));
        return false;
    }
    return true;
}

} // namespace

int log_init(const char* name)
{
    LogState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.file) {
        std::fclose(s.file);
        s.file = nullptr;
    }
    std::snprintf(s.base_name, sizeof(s.base_name), "%s", name ? name : "");
    return open_next(s) ? 0 : -1;
}

void log_close()
{
    LogState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.file) {
        std::fclose(s.file);
        s.file = nullptr;
    }
}

void log_set_level(int level) { g_level.store(level, std::memory_order_relaxed); }

int log_get_level() { return g_level.load(std::memory_order_relaxed); }

bool log_enabled(int level)
{
    return level >= g_level.load(std::memory_order_relaxed) && level >= 0 && level <= kMaxLevel;
}

void log_set_rotation(int max_kb, int file_count)
{
    LogState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.max_kb = max_kb > 0 ? max_kb : 1;
    s.file_count = file_count > 0 ? file_count : 1;
    s.index %= s.file_count;
}

void log_vprint(int level, const char* fmt, va_list ap)
{
    if (!log_enabled(level)) {
        return;
    }
    const time_t now = std::time(nullptr);
    tm local {};
    localtime_r(&now, &local);

    LogState& s = state();
    // The file test, the write, the size check and any rotation happen under
    // one hold of the lock, so no thread can write to a stream that another
    // one is closing, and only one thread rotates.
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.file) {
        return;
    }
    const int head = std::fprintf(s.file, "[%04d-%02d-%02d %02d:%02d:%02d] : [%s] ", local.tm_year + 1900,
        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, kLevelNames[level]);
    const int body = std::vfprintf(s.file, fmt, ap);
    std::fflush(s.file);
    if (head > 0) {
        s.written += head;
    }
    if (body > 0) {
        s.written += body;
    }
    if (s.written >= static_cast<long>(s.max_kb) * 1024) {
        std::fclose(s.file);
        s.file = nullptr;
        open_next(s);
    }
}

void log_print(int level, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    log_vprint(level, fmt, ap);
    va_end(ap);
}
