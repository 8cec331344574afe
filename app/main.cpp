// voxtrel: publishes live media to streaming servers, unattended.

#include "app/ffmpeg_log.h"
#include "app/options.h"
#include "app/single_instance.h"
#include "base/log.h"
#include "capture/device_list.h"
#include "pusher/pusher_manager.h"

#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>

namespace {

constexpr int kExitUsage = 255;
constexpr int kExitStartFailed = 1;

void print_usage() { std::printf("%s\n", kUsageText); }

// Answers -l; false for an unknown word.
bool list_devices(const char* what)
{
    if (strcasecmp(what, "device") == 0) {
        video_capture_list_devices();
        audio_capture_list_devices();
    } else if (strcasecmp(what, "videodevice") == 0) {
        video_capture_list_devices();
    } else if (strcasecmp(what, "audiodevice") == 0) {
        audio_capture_list_devices();
    } else if (strcasecmp(what, "window") == 0) {
        window_capture_list_windows();
    } else {
        return false;
    }
    return true;
}

void become_daemon()
{
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid > 0) {
        _exit(0);
    }
    if (pid == 0) {
        setsid();
    }
    // fork failed: carry on in this process without detaching.
}

// SIGINT and SIGTERM are blocked in every thread (the mask is set before any
// thread starts and is inherited) and taken here on the main thread, so the
// teardown never runs inside a signal handler or on a thread it waits for.
sigset_t termination_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

void sig_handler(int sig)
{
    log_print(LL_DEBUG, "%s, sig=%d\r\n", "sig_handler", sig);
    rtsp_pusher_stop();
    std::fflush(stdout);
    _exit(0);
}

} // namespace

int main(int argc, char* argv[])
{
    // Standard output may be a file or a pipe: keep user-facing lines in order
    // and visible while the daemon runs.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    char config_path[256] = {};
    OptionScanner opts(argc, argv, "c:l:h");
    for (int c = opts.next(); c != -1; c = opts.next()) {
        switch (c) {
        case 'c':
            std::snprintf(config_path, sizeof(config_path), "%s", opts.optarg());
            break;
        case 'l':
            if (!list_devices(opts.optarg())) {
                print_usage();
            }
            return kExitUsage;
        default:
            print_usage();
            return kExitUsage;
        }
    }

    become_daemon();

    signal(SIGPIPE, SIG_IGN);
    const sigset_t term = termination_signals();
    pthread_sigmask(SIG_BLOCK, &term, nullptr);

    if (single_ins_chk_linux(kPidFilePath) != 0) {
        std::printf("process is already running\r\n");
        return kExitUsage;
    }

    ffmpeg_log_install();

    if (!rtsp_pusher_start(config_path)) {
        std::printf("rtsp pusher start failed, view the log file (%s) for details.\r\n", kLogFileName);
        return kExitStartFailed;
    }

    for (;;) {
        int sig = 0;
        if (sigwait(&term, &sig) == 0) {
            sig_handler(sig);
        }
    }
}
