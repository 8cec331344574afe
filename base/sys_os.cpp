/*
 * Implements locks, signals, threads and clocks on top of POSIX calls. Mutexes and signals are
 * heap-allocated semaphores that differ only in their starting count, so they share the wait, post
 * and destroy code. The process-wide locks sit in one table built during static initialisation.
 * Clock functions read wall time, except the monotonic one and the uptime reader, which falls back
 * to wall time.
 */
#include "base/sys_os.h"

#include "base/log.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/time.h>
#include <unistd.h>

namespace {

SysSem create_sem(unsigned count)
{
    auto* h = static_cast<sem_t*>(std::malloc(sizeof(sem_t)));
    if (!h) {
        return nullptr;
    }
    if (sem_init(h, 0, count) != 0) {
        std::free(h);
        return nullptr;
    }
    return h;
}

// The process-wide locks exist before any thread starts and live until exit.
struct GlobalLocks {
    SysSem locks[static_cast<int>(SysGlobalLock::Count_)];
    GlobalLocks()
    {
        for (auto& l : locks) {
            l = create_sem(1);
        }
    }
};

// The function-local static is built on first use, so another file's static initialiser can ask
// for a lock before g_force_init has run.
GlobalLocks& global_locks()
{
    static GlobalLocks g;
    return g;
}

// Force construction during static initialisation, before main().
[[maybe_unused]] const GlobalLocks& g_force_init = global_locks();

timeval wall_now()
{
    timeval tv {};
    gettimeofday(&tv, nullptr);
    return tv;
}

} // namespace

SysSem sys_os_create_mutex() { return create_sem(1); }

SysSem sys_os_create_sig() { return create_sem(0); }

void sys_os_destroy_sig_mutex(SysSem h)
{
    if (!h) {
        return;
    }
    sem_destroy(h);
    std::free(h);
}

int sys_os_mutex_enter(SysSem h)
{
    if (!h) {
        return -1;
    }
    // A signal handler can interrupt the wait; without the retry the caller would go on without
    // holding the semaphore.
    while (sem_wait(h) != 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return 0;
}

void sys_os_mutex_leave(SysSem h)
{
    if (h) {
        sem_post(h);
    }
}

int sys_os_sig_wait(SysSem h) { return sys_os_mutex_enter(h); }

int sys_os_sig_wait_timeout(SysSem h, uint32_t ms)
{
    if (!h) {
        return -1;
    }
    timespec ts {};
    // sem_timedwait takes an absolute realtime deadline, so retries after EINTR do not lengthen
    // the wait. With 1500 ms at 10.7 s, the sum is 11 s plus 1200000000 ns, which carries to 12.2
    // s.
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    while (sem_timedwait(h, &ts) != 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return 0;
}

void sys_os_sig_sign(SysSem h) { sys_os_mutex_leave(h); }

pthread_t sys_os_create_thread(SysThreadEntry entry, void* arg)
{
    pthread_t tid {};
    const int ret = pthread_create(&tid, nullptr, entry, arg);
    if (ret != 0) {
        log_print(LL_ERROR, "%s, pthread_create failed, ret = %d\r\n", "sys_os_create_thread", ret);
        return 0;
    }
    // A detached thread frees its own resources at exit and must not be joined.
    pthread_detach(tid);
    return tid;
}

void sys_os_sleep_ms(uint32_t ms)
{
    timespec ts { static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L };
    // nanosleep writes the unslept time back into ts, so a retry sleeps only the remainder.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

uint32_t sys_os_get_ms()
{
    const timeval tv = wall_now();
    // The cast keeps the low 32 bits, so the value wraps about every 49.7 days.
    return static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u);
}

int64_t sys_os_get_uptime_from(const char* path)
{
    char buf[512] {};
    size_t n = 0;
    if (FILE* f = std::fopen(path, "rb")) {
        n = std::fread(buf, 1, sizeof(buf) - 1, f);
        std::fclose(f);
    }
    if (n > 0) {
        // Only a first field ended by a space counts: "350.75 1200.10" gives 350, while a lone
        // number falls through to the wall time.
        const size_t span = std::strcspn(buf, " \r\n");
        if (buf[span] == ' ') {
            buf[span] = '\0';
            return static_cast<int64_t>(std::strtod(buf, nullptr));
        }
    }
    return static_cast<int64_t>(std::time(nullptr));
}

int64_t sys_os_get_uptime() { return sys_os_get_uptime_from("/proc/uptime"); }

uint32_t sys_os_get_rate_time(uint32_t rate)
{
    const timeval tv = wall_now();
    // Whole seconds stay in integers to keep precision; only the fraction uses floating point. At
    // rate 90000, half a second adds 45000 ticks, and the sum wraps at 32 bits.
    const uint64_t whole = static_cast<uint64_t>(rate) * static_cast<uint64_t>(tv.tv_sec);
    const auto frac = static_cast<uint64_t>(static_cast<double>(rate) * static_cast<double>(tv.tv_usec) / 1000000.0 + 0.5);
    return static_cast<uint32_t>(whole + frac);
}

uint64_t sys_os_get_ntp_us()
{
    constexpr uint64_t kNtpUnixOffsetUs = 2208988800ULL * 1000000ULL;
    const timeval tv = wall_now();
    const uint64_t us = static_cast<uint64_t>(tv.tv_sec) * 1000000ULL + static_cast<uint64_t>(tv.tv_usec);
    // Drops the microseconds below a whole millisecond, then moves the epoch from 1970 to 1900.
    return (us / 1000ULL) * 1000ULL + kNtpUnixOffsetUs;
}

uint64_t sys_os_get_mono_ms()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000ULL + static_cast<uint64_t>(ts.tv_nsec) / 1000000ULL;
}

const char* sys_os_get_err_str() { return std::strerror(errno); }

int sys_os_get_errno() { return errno; }

SysSem sys_os_global_mutex(SysGlobalLock which)
{
    return global_locks().locks[static_cast<int>(which)];
}
