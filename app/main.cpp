// voxtrel: publishes live media to streaming servers, unattended.

#include "app/config.h"
#include "app/ffmpeg_log.h"
#include "app/options.h"
#include "app/pusher_start.h"
#include "app/service_notify.h"
#include "app/single_instance.h"
#include "app/status_server.h"
#include "base/log.h"
#include "base/sys_os.h"
#include "capture/device_list.h"
#include "pusher/pusher_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

constexpr int kExitUsage = 255;
constexpr int kExitStartFailed = 1;

#ifndef VOXTREL_VERSION_TEXT
#define VOXTREL_VERSION_TEXT "unknown"
#endif

void print_usage() { std::printf("%s\n", kUsageText); }

void print_version() { std::printf("voxtrel %s\n", VOXTREL_VERSION_TEXT); }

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

// Answers -t: each finding on a line of its own, then the verdict. Runs
// before anything is started: no pid file, no log, no device or socket.
int check_config(const char* path)
{
    const char* cfg_path = path[0] ? path : kDefaultConfigFile;
    const ConfigCheck check = rtsp_check_config(cfg_path);
    for (const ConfigFinding& f : check.findings) {
        std::printf("%s: %s\r\n", f.error ? "error" : "warning", f.what.c_str());
    }
    if (check.errors == 0) {
        std::printf("configuration %s is valid\r\n", cfg_path);
        return 0;
    }
    std::printf("configuration %s has %d errors\r\n", cfg_path, check.errors);
    return kExitStartFailed;
}

// ---------------------------------------------------------------------------
// Signals. Every signal below is blocked in every thread (the mask is set
// before the fork and before any thread starts, and is inherited) and taken
// by one thread with sigwait, from before the pid lock and the configuration
// are touched until the end. So the teardown never runs inside a signal
// handler or on a thread it waits for, and a stop request is heard while the
// daemon is still starting.

struct HandledSignal {
    int sig;
    const char* name;
};

constexpr HandledSignal kSignals[] = {
    { SIGINT, "SIGINT" },
    { SIGTERM, "SIGTERM" },
    { SIGQUIT, "SIGQUIT" },
    { SIGHUP, "SIGHUP" },
    { SIGUSR1, "SIGUSR1" },
    { SIGUSR2, "SIGUSR2" },
};

sigset_t handled_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (const HandledSignal& h : kSignals) {
        sigaddset(&set, h.sig);
    }
    return set;
}

const char* signal_name(int sig)
{
    for (const HandledSignal& h : kSignals) {
        if (h.sig == sig) {
            return h.name;
        }
    }
    return "?";
}

// Guards the switch from starting to running: a stop takes it for good.
std::mutex g_life_lock;
bool g_running = false; // rtsp_pusher_start succeeded: a stop tears the pushers down

[[noreturn]] void sig_handler(int sig)
{
    log_print(LL_DEBUG, "%s, sig=%d\r\n", "sig_handler", sig);
    g_life_lock.lock(); // never released: the process ends here
    // While still starting nothing runs that a teardown could stop cleanly:
    // the start is abandoned where it stands. Nor is standard output flushed
    // then (it is line-buffered anyway): the start may be stuck writing to it.
    if (g_running) {
        service_notify_stopping();
        status_endpoint_stop();
        rtsp_pusher_stop();
        std::fflush(stdout);
    }
    _exit(0);
}

void note_signal(int sig) { log_print(LL_INFO, "%s, %s received, ignored\r\n", "sig_handler", signal_name(sig)); }

// SIGHUP asks the main thread to read the configuration again: the signal
// thread only writes a byte here, so it is free to take a stop at once while
// a reload runs. Several requests before the main thread wakes make one
// reload.
int g_reload_pipe[2] = { -1, -1 };

void request_reload()
{
    log_print(LL_INFO, "%s, %s received, reloading the configuration\r\n", "sig_handler", signal_name(SIGHUP));
    const char byte = 1;
    ssize_t n = 0;
    do {
        n = ::write(g_reload_pipe[1], &byte, 1);
    } while (n < 0 && errno == EINTR);
    // A full pipe already holds a request.
}

void on_signal(int sig)
{
    if (sig == SIGINT || sig == SIGTERM || sig == SIGQUIT) {
        sig_handler(sig);
    }
    if (sig == SIGHUP) {
        request_reload();
        return;
    }
    note_signal(sig); // SIGUSR1, SIGUSR2
}

// Waits for reload requests and carries them out, for the life of the
// process. Without the pipe the main thread just sleeps.
[[noreturn]] void serve_reloads(const char* config_path)
{
    for (;;) {
        char bytes[64];
        const ssize_t n = g_reload_pipe[0] < 0 ? 0 : ::read(g_reload_pipe[0], bytes, sizeof(bytes));
        if (n <= 0) {
            if (n == 0 || errno != EINTR) {
                sys_os_sleep_ms(1000);
            }
            continue;
        }
        // A stop that came first has the lock for good: this then waits
        // until the process ends.
        const std::lock_guard<std::mutex> lock(g_life_lock);
        service_notify_reloading();
        rtsp_pusher_reload(config_path);
        service_notify_ready();
    }
}

void* signal_thread(void* arg)
{
    const sigset_t set = *static_cast<const sigset_t*>(arg);
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) == 0) {
            on_signal(sig);
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Start-up. The foreground process stays until the daemon reports that it
// is up, or until it has ended, and returns the daemon's status: whoever
// started the program (a shell, a service manager that expects the program
// to fork) learns that the start failed.

int exit_status(int wait_status)
{
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

// The foreground side: `fd` is the read end of the report pipe.
[[noreturn]] void wait_for_daemon(pid_t daemon, int fd)
{
    char up = 0;
    ssize_t n = 0;
    do {
        n = ::read(fd, &up, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1) {
        _exit(0);
    }
    // The pipe closed unwritten: the daemon has ended (the write end is
    // close-on-exec, so nothing else can hold it).
    int st = 0;
    pid_t r = 0;
    do {
        r = ::waitpid(daemon, &st, 0);
    } while (r < 0 && errno == EINTR);
    _exit(r == daemon ? exit_status(st) : kExitStartFailed);
}

// Forks into the background; only the daemon returns, with the write end of
// the report pipe (-1 when there is none to write to). If fork fails the
// program carries on in this process, without detaching.
int become_daemon(const sigset_t& old_mask)
{
    int fds[2] = { -1, -1 };
    const bool piped = ::pipe2(fds, O_CLOEXEC) == 0;
    // An inherited "ignore" would let the daemon's status vanish unread.
    signal(SIGCHLD, SIG_DFL);
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid > 0) {
        if (!piped) {
            _exit(0);
        }
        ::close(fds[1]);
        pthread_sigmask(SIG_SETMASK, &old_mask, nullptr); // ^C ends the waiting
        wait_for_daemon(pid, fds[0]);
    }
    if (piped) {
        ::close(fds[0]);
    }
    if (pid < 0) {
        if (piped) {
            ::close(fds[1]);
        }
        return -1;
    }
    setsid();
    return piped ? fds[1] : -1;
}

void report_up(int fd)
{
    if (fd < 0) {
        return;
    }
    const char up = 1;
    ssize_t n = 0;
    do {
        n = ::write(fd, &up, 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
}

// 0 when this process now holds the pid-file lock; otherwise the exit status
// after saying why.
int take_pid_lock()
{
    int error = 0;
    if (single_ins_chk_linux(kPidFilePath, &error) == 0) {
        return 0;
    }
    if (error == 0) {
        std::printf("process is already running\r\n");
    } else {
        std::printf("can't use the pid file %s: %s\r\n", kPidFilePath, std::strerror(error));
    }
    return kExitUsage;
}

} // namespace

int main(int argc, char* argv[])
{
    // Standard output may be a file or a pipe: keep user-facing lines in order
    // and visible while the daemon runs.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    char config_path[256] = {};
    bool check = false;
    bool foreground = false;
    OptionScanner opts(argc, argv, "c:l:hftV");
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
        case 't':
            check = true;
            break;
        case 'f':
            foreground = true;
            break;
        case 'V':
            print_version();
            return 0;
        default:
            print_usage();
            return kExitUsage;
        }
    }

    if (check) {
        return check_config(config_path);
    }

    static const sigset_t handled = handled_signals();
    sigset_t old_mask;
    pthread_sigmask(SIG_BLOCK, &handled, &old_mask);
    // In the foreground the program stays the process it was started as (a
    // service manager's main process, a container's first one) and its log
    // goes to standard error as well, for whoever collects that.
    const int report_fd = foreground ? -1 : become_daemon(old_mask);
    log_set_stderr(foreground);

    signal(SIGPIPE, SIG_IGN);
    // The write end never blocks the signal thread; the main thread waits on
    // the read end.
    if (::pipe2(g_reload_pipe, O_CLOEXEC) == 0) {
        ::fcntl(g_reload_pipe[1], F_SETFL, O_NONBLOCK);
    }
    if (!sys_os_create_thread(signal_thread, const_cast<sigset_t*>(&handled))) {
        std::printf("can't start the signal thread\r\n");
        return kExitStartFailed;
    }

    if (const int status = take_pid_lock(); status != 0) {
        return status;
    }

    ffmpeg_log_install();

    if (!rtsp_pusher_start(config_path)) {
        // The log writes to a numbered file of its ring, not to the base name.
        const std::string log_file = log_file_name();
        std::printf("rtsp pusher start failed, view the log file (%s) for details.\r\n",
            log_file.empty() ? kLogFileName : log_file.c_str());
        return kExitStartFailed;
    }
    {
        const std::lock_guard<std::mutex> lock(g_life_lock);
        g_running = true;
        status_endpoint_start();
    }
    report_up(report_fd);
    service_notify_ready();

    serve_reloads(config_path);
}
