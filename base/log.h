#pragma once
// The process-wide log: one size-limited file rotated over a small ring of
// numbered files (name-1.ext, name-2.ext, ...). Any thread may log.

#include <cstdarg>
#include <memory>
#include <string>

enum LogLevel : int {
    LL_TRACE = 0,
    LL_DEBUG = 1,
    LL_INFO = 2,
    LL_WARN = 3,
    LL_ERROR = 4,
    LL_FATAL = 5,
};

// Opens (or reopens) the log; 0 on success, -1 when the file cannot be opened.
int log_init(const char* name);
void log_close();
// The file the log writes to now, or the last one it opened or tried to
// ("" before the first log_init): the numbered ring name, not the base name.
std::string log_file_name();
void log_set_level(int level);
// Also copies every line written to the file onto standard error (with its
// level, without the time: whoever reads that stream stamps it).
void log_set_stderr(bool on);
int log_get_level();
// True when a message at `level` would be written (cheap; no lock).
bool log_enabled(int level);

void log_print(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The last ERROR or FATAL message the calling thread logged (written or
// not, held or not), without its line end; "" when it has logged none. Lets
// whoever learns of a failure on that thread say why in the log's words.
const char* log_thread_last_error();
void log_vprint(int level, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
// Makes the message the calling thread's last error without writing it: for
// an ERROR line that is left out (base/log_limit.h).
void log_vnote_error(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));

// Rotation threshold in KB and ring size; the defaults are 1024 KB and 3 files.
void log_set_rotation(int max_kb, int file_count);

// A line for the user on standard output (banner, start and end of a
// pusher, open failures). Goes through here so that a held attempt (below)
// can keep it back too.
void console_print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

struct LogHoldBuffer;

// Holds back what the calling thread logs and prints for the user while the
// object lives, so an attempt that is repeated (a pusher that cannot start
// yet) can be reported once per distinct failure instead of every time.
// Lines not released are dropped with the hold.
class LogHold {
public:
    LogHold();
    ~LogHold();
    LogHold(const LogHold&) = delete;
    LogHold& operator=(const LogHold&) = delete;

    // The text of the ERROR and FATAL messages held so far (also those below
    // the configured level): what went wrong, for comparing attempts.
    std::string errors() const;
    // Ends the hold and writes the held lines now, in order, as if never
    // held.
    void release();
    // Ends the hold and drops the held lines.
    void discard();

private:
    std::unique_ptr<LogHoldBuffer> buffer_;
    LogHoldBuffer* outer_;
};
