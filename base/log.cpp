#include "base/log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr const char* kLevelNames[] = { "TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL" };
constexpr int kMaxLevel = LL_FATAL;
// Identical lines closer together than this are counted instead of written:
// a peer that floods us with the same event must not roll the whole ring.
constexpr time_t kRepeatWindowSec = 1;
// A log that cannot be written is said on standard output at most this
// often, so a full disk does not flood the terminal either.
constexpr int64_t kOpenFailureNoticeSec = 60;
// Messages are formatted here first (to compare them with the previous
// one); longer ones take a heap buffer.
constexpr size_t kLineBufBytes = 1024;

// The lock is a plain static mutex that lives as long as the process: a
// message logged while another thread closes or reopens the log must never
// touch a destroyed lock. `wanted` tells "logging on"; the file can be null
// while logging is on when a rotation could not open the next file, which is
// then tried again at the next message.
struct LogState {
    std::mutex lock;
    FILE* file = nullptr;
    bool wanted = false;
    long written = 0;
    int max_kb = 1024;
    int file_count = 3;
    int index = 0;
    char base_name[256] = {};
    char current_name[300] = {}; // the ring file opened (or tried) last
    int64_t last_failure_notice = -kOpenFailureNoticeSec;

    // The last line written, and how often it came again since.
    std::string last_body;
    int last_level = -1;
    time_t last_time = 0;
    int repeats = 0;
};

LogState& state()
{
    static LogState s;
    return s;
}

std::atomic<int> g_level { LL_ERROR };
// In the foreground the service manager collects standard error: each line
// written to the file goes there as well.
std::atomic<bool> g_to_stderr { false };

int64_t mono_sec()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec);
}

// The ring file name at the current position.
void file_name(const LogState& s, char* out, size_t size)
{
    const char* dot = std::strrchr(s.base_name, '.');
    if (dot) {
        const int stem_len = static_cast<int>(dot - s.base_name);
        const char* ext = dot[1] ? dot + 1 : "log";
        std::snprintf(out, size, "%.*s-%d.%s", stem_len, s.base_name, s.index + 1, ext);
    } else {
        std::snprintf(out, size, "%s-%d.log", s.base_name, s.index + 1);
    }
}

// Opens the ring file at the current position and, once it is open, moves
// the ring on; a file that cannot be opened keeps its place, so the next
// attempt goes for the same name. Called with the lock held.
bool open_current(LogState& s, bool always_say)
{
    char* const name = s.current_name;
    file_name(s, name, sizeof(s.current_name));
    s.file = std::fopen(name, "w+");
    s.written = 0;
    if (!s.file) {
        const int64_t now = mono_sec();
        if (always_say || now - s.last_failure_notice >= kOpenFailureNoticeSec) {
            s.last_failure_notice = now;
            std::printf("log init fopen[%s] failed[%s]\r\n", name, std::strerror(errno));
        }
        return false;
    }
    s.index = (s.index + 1) % (s.file_count > 0 ? s.file_count : 1);
    return true;
}

void write_line(LogState& s, int level, const tm& local, const char* body, size_t len)
{
    const int head = std::fprintf(s.file, "[%04d-%02d-%02d %02d:%02d:%02d] : [%s] ", local.tm_year + 1900,
        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, kLevelNames[level]);
    const size_t wrote = std::fwrite(body, 1, len, s.file);
    std::fflush(s.file);
    if (g_to_stderr.load(std::memory_order_relaxed)) {
        std::fprintf(stderr, "[%s] ", kLevelNames[level]);
        std::fwrite(body, 1, len, stderr);
        std::fflush(stderr);
    }
    if (head > 0) {
        s.written += head;
    }
    s.written += static_cast<long>(wrote);
}

// Writes the count of lines held back as repeats, if any.
void write_repeats(LogState& s, const tm& local)
{
    if (s.repeats == 0 || !s.file) {
        return;
    }
    char text[64];
    const int n = std::snprintf(text, sizeof(text), "last message repeated %d times\r\n", s.repeats);
    write_line(s, s.last_level, local, text, static_cast<size_t>(n));
    s.repeats = 0;
}

// Writes one formatted message; called with the lock held.
void write_message(LogState& s, int level, const char* body, size_t len)
{
    const time_t now = std::time(nullptr);
    tm local {};
    localtime_r(&now, &local);

    if (!s.file) {
        if (!s.wanted || !s.base_name[0] || !open_current(s, false)) {
            return;
        }
    }
    if (level == s.last_level && now - s.last_time < kRepeatWindowSec && s.last_body.size() == len
        && std::memcmp(s.last_body.data(), body, len) == 0) {
        ++s.repeats;
        return;
    }
    write_repeats(s, local);
    write_line(s, level, local, body, len);
    s.last_body.assign(body, len);
    s.last_level = level;
    s.last_time = now;

    if (s.written >= static_cast<long>(s.max_kb) * 1024) {
        std::fclose(s.file);
        s.file = nullptr;
        open_current(s, false);
    }
}

// --- Holding a thread's messages -------------------------------------------

struct HeldLine {
    bool console;
    int level;
    std::string text;
};

} // namespace

struct LogHoldBuffer {
    std::vector<HeldLine> lines;
};

namespace {

thread_local LogHoldBuffer* t_hold = nullptr;

// Kept short: it names a failure, it does not replay the log.
constexpr size_t kLastErrorBytes = 256;
thread_local char t_last_error[kLastErrorBytes] = {};

void note_last_error(const char* text, size_t len)
{
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) {
        --len;
    }
    len = std::min(len, kLastErrorBytes - 1);
    std::memcpy(t_last_error, text, len);
    t_last_error[len] = '\0';
}

// Formats into `buf` when it fits, else into `heap`; the text and its length.
std::pair<const char*, size_t> format(char (&buf)[kLineBufBytes], std::string& heap, const char* fmt, va_list ap)
{
    va_list copy;
    va_copy(copy, ap);
    const int n = std::vsnprintf(buf, sizeof(buf), fmt, copy);
    va_end(copy);
    if (n < 0) {
        return { buf, 0 };
    }
    if (static_cast<size_t>(n) < sizeof(buf)) {
        return { buf, static_cast<size_t>(n) };
    }
    heap.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(heap.data(), heap.size(), fmt, ap);
    heap.resize(static_cast<size_t>(n));
    return { heap.data(), heap.size() };
}

void emit_log(int level, const char* text, size_t len)
{
    LogState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    write_message(s, level, text, len);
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
    s.last_body.clear();
    s.last_level = -1;
    s.repeats = 0;
    std::snprintf(s.base_name, sizeof(s.base_name), "%s", name ? name : "");
    // The first open says why it failed every time: it is the one the user
    // asked for just now.
    s.wanted = open_current(s, true);
    return s.wanted ? 0 : -1;
}

void log_close()
{
    LogState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.wanted = false;
    if (s.file) {
        const time_t now = std::time(nullptr);
        tm local {};
        localtime_r(&now, &local);
        write_repeats(s, local);
        std::fclose(s.file);
        s.file = nullptr;
    }
}

std::string log_file_name()
{
    LogState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.current_name;
}

void log_set_stderr(bool on) { g_to_stderr.store(on, std::memory_order_relaxed); }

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
    const bool write = log_enabled(level);
    // Errors are remembered for the thread even when they are not written;
    // a held attempt also keeps them, so the caller can tell one failure
    // from another.
    const bool error = level >= LL_ERROR && level <= kMaxLevel;
    if (!write && !error) {
        return;
    }
    char buf[kLineBufBytes];
    std::string heap;
    const auto [text, len] = format(buf, heap, fmt, ap);
    if (error) {
        note_last_error(text, len);
    }
    if (!write && !t_hold) {
        return;
    }
    if (t_hold) {
        t_hold->lines.push_back({ false, write ? level : -1 - level, std::string(text, len) });
        return;
    }
    emit_log(level, text, len);
}

const char* log_thread_last_error() { return t_last_error; }

void log_vnote_error(const char* fmt, va_list ap)
{
    char buf[kLineBufBytes];
    std::string heap;
    const auto [text, len] = format(buf, heap, fmt, ap);
    note_last_error(text, len);
}

void log_print(int level, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    log_vprint(level, fmt, ap);
    va_end(ap);
}

void console_print(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    if (t_hold) {
        char buf[kLineBufBytes];
        std::string heap;
        const auto [text, len] = format(buf, heap, fmt, ap);
        t_hold->lines.push_back({ true, 0, std::string(text, len) });
    } else {
        std::vprintf(fmt, ap);
    }
    va_end(ap);
}

LogHold::LogHold()
    : buffer_(std::make_unique<LogHoldBuffer>())
    , outer_(t_hold)
{
    t_hold = buffer_.get();
}

LogHold::~LogHold()
{
    if (t_hold == buffer_.get()) {
        t_hold = outer_;
    }
}

std::string LogHold::errors() const
{
    std::string all;
    for (const HeldLine& line : buffer_->lines) {
        const int level = line.level < 0 ? -1 - line.level : line.level;
        if (!line.console && level >= LL_ERROR) {
            all += line.text;
        }
    }
    return all;
}

void LogHold::release()
{
    // The hold ends first, so the lines (and whatever this thread logs from
    // now on) reach the file and the terminal themselves, in order.
    if (t_hold == buffer_.get()) {
        t_hold = outer_;
    }
    for (const HeldLine& line : buffer_->lines) {
        if (line.console) {
            console_print("%s", line.text.c_str());
        } else if (line.level >= 0) {
            log_print(line.level, "%s", line.text.c_str());
        }
    }
    buffer_->lines.clear();
}

void LogHold::discard()
{
    if (t_hold == buffer_.get()) {
        t_hold = outer_;
    }
    buffer_->lines.clear();
}
