#pragma once
// Runs the real daemon the way a user does (it forks into the background)
// and keeps track of the background process by its PID.

#include "support/test_util.h"

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vxtest {

// Where the daemon keeps its pid file, as it names it.
constexpr const char* kDaemonPidFile = "/var/run/voxtrel.pid";

// Every daemon a test process starts sees this directory (made at first use,
// one per test process) as its /run, so end-to-end tests in different
// processes never meet on one pid-file lock and can run side by side.
const std::string& daemon_run_dir();
// The daemon's pid file as this test process sees it.
std::string daemon_pid_file();
// True when daemons really get a /run of their own here (it takes the
// privilege to make a mount namespace).
bool private_run_works();

// Runs `voxtrel args...` to completion with the test's own /run.
RunResult run_voxtrel(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
    const std::string& cwd = "");

// Makes this test process adopt orphaned descendants, so the daemon (whose
// parent exits once it is up) can be waited for and its exit status read.
void become_subreaper();

// Waits for a descendant by PID; its exit status (128+signal for a signal)
// or nullopt on time-out.
std::optional<int> wait_pid(pid_t pid, std::chrono::milliseconds timeout);

// The PID written in the daemon's pid file, or 0.
pid_t read_pid_file();

class Daemon {
public:
    // Starts `voxtrel args...` in `cwd`, with standard output to `stdout_path`.
    Daemon(const std::vector<std::string>& args, const std::string& cwd, const std::string& stdout_path);
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Status of the foreground process (the one that forks): 0 once the
    // daemon is up, the daemon's own status when it ended before; nullopt if
    // it hung.
    std::optional<int> launcher_status() const { return launcher_status_; }
    // Waits until the background daemon has written its PID (0 on time-out).
    pid_t wait_started(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
    pid_t pid() const { return pid_; }
    // Sends `sig` and waits for the exit; the exit status or nullopt.
    std::optional<int> stop(int sig = 15, std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));
    // Waits for the daemon to end by itself.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);

private:
    pid_t stale_pid_ = 0;
    pid_t pid_ = 0;
    std::optional<int> launcher_status_;
    bool exited_ = false;
};

// Waits until no daemon holds the pid file, so tests never see a previous
// instance. False when one is still alive after `timeout`.
bool wait_no_daemon(std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));

} // namespace vxtest

namespace vxtest {
// Waits for any adopted or own child to exit: its PID and status.
std::optional<std::pair<pid_t, int>> wait_any_child(std::chrono::milliseconds timeout);
} // namespace vxtest
