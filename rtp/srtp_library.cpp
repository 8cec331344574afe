/*
 * Starts libsrtp at most once between shutdowns and keeps the outcome under one lock, so
 * concurrent callers get the same answer.
 */
#include "rtp/srtp_library.h"

#include "base/log.h"

#include <mutex>

#include <srtp2/srtp.h>

namespace {

std::mutex g_lock;
bool g_started = false;
bool g_ok = false;

} // namespace

bool rtp_srtp_library_init()
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_started) {
        // Set before the outcome is known, so a failed start is not retried until a shutdown.
        g_started = true;
        g_ok = srtp_init() == srtp_err_status_ok;
        if (!g_ok) {
            log_print(LL_ERROR, "libsrtp init failed\r\n");
        }
    }
    return g_ok;
}

void rtp_srtp_library_shutdown()
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_started && g_ok) {
        srtp_shutdown();
    }
    g_started = false;
    g_ok = false;
}
