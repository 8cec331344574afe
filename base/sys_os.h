#pragma once
// Thin layer over POSIX semaphores, threads and clocks.
//
// A mutex is a semaphore created with count 1, a signal one created with
// count 0; both are the same kind of object. Every operation accepts a null
// handle as a no-op (waits then report failure).

#include <pthread.h>
#include <semaphore.h>

#include <cstdint>

using SysSem = sem_t*;

SysSem sys_os_create_mutex();
SysSem sys_os_create_sig();
void sys_os_destroy_sig_mutex(SysSem h);
int sys_os_mutex_enter(SysSem h);
void sys_os_mutex_leave(SysSem h);
int sys_os_sig_wait(SysSem h);
// Waits at most `ms` milliseconds: 0 when signalled, -1 on time-out or error.
int sys_os_sig_wait_timeout(SysSem h, uint32_t ms);
void sys_os_sig_sign(SysSem h);

using SysThreadEntry = void* (*)(void*);
// Starts a detached thread; returns its handle, 0 on failure.
pthread_t sys_os_create_thread(SysThreadEntry entry, void* arg);

void sys_os_sleep_ms(uint32_t ms);

uint32_t sys_os_get_ms();
int64_t sys_os_get_uptime();
uint32_t sys_os_get_rate_time(uint32_t rate);
uint64_t sys_os_get_ntp_us();
// Monotonic milliseconds, for time-outs that must not jump with the wall clock.
uint64_t sys_os_get_mono_ms();

const char* sys_os_get_err_str();
int sys_os_get_errno();

// Reads `path` like /proc/uptime; exposed so the fallback can be tested.
int64_t sys_os_get_uptime_from(const char* path);

// Process-wide locks, created before main() runs and never destroyed.
enum class SysGlobalLock {
    RtpPort,
    CodecOpen,
    HwDecoder,
    AudioCaptureTable,
    ScreenCaptureTable,
    VideoCaptureTable,
    WindowCaptureMap,
    MediaProxyMap,
    Count_
};
SysSem sys_os_global_mutex(SysGlobalLock which);

// Holds a semaphore used as a mutex for the lifetime of the guard.
class SysSemGuard {
public:
    explicit SysSemGuard(SysSem h) : h_(h) { sys_os_mutex_enter(h_); }
    ~SysSemGuard() { sys_os_mutex_leave(h_); }
    SysSemGuard(const SysSemGuard&) = delete;
    SysSemGuard& operator=(const SysSemGuard&) = delete;

private:
    SysSem h_;
};
