// Linked into the test programs of a ThreadSanitizer build only.
//
// std::timed_mutex waits with pthread_mutex_clocklock, which the sanitizer
// runtimes of GCC 12 and Clang 14 do not intercept: they miss the lock, then
// report its unlock as "unlock of an unlocked mutex" and lose the ordering
// the mutex gives, which shows up as false races. Defining the function here
// takes precedence over the C library's, and pthread_mutex_timedlock, which
// the runtime does intercept, does the same wait on the realtime clock.

#include <pthread.h>
#include <time.h>

namespace {

constexpr long long kNsPerSec = 1000000000LL;

long long nanoseconds(const timespec& t) { return t.tv_sec * kNsPerSec + t.tv_nsec; }

long long now(clockid_t clock)
{
    timespec t {};
    clock_gettime(clock, &t);
    return nanoseconds(t);
}

} // namespace

extern "C" int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock, const timespec* deadline)
{
    if (clock == CLOCK_REALTIME) {
        return pthread_mutex_timedlock(mutex, deadline);
    }
    const long long at = now(CLOCK_REALTIME) + nanoseconds(*deadline) - now(clock);
    const timespec realtime { static_cast<time_t>(at / kNsPerSec), static_cast<long>(at % kNsPerSec) };
    return pthread_mutex_timedlock(mutex, &realtime);
}
