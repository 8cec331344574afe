/*
 * Runs the program under test, follows the daemon it leaves behind and collects exit statuses. The
 * Daemon constructor waits for the launcher only; wait_started must then find the daemon's pid in
 * the pid file before stop or wait_exit can do anything. All launches of one test process share a
 * run directory, and private_run_works decides which pid file is read.
 */
#include "support/daemon.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

namespace vxtest {

// Orphaned descendants are handed to this process instead of init, so waitpid can collect a daemon
// whose launcher has exited.
void become_subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

std::optional<int> wait_pid(pid_t pid, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        const pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            // Death by a signal is reported as in a shell: SIGKILL, number 9, gives 137.
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        if (r < 0 && errno == ECHILD) {
            // Not our descendant: we can only watch it disappear.
            if (!pid_alive(pid)) {
                // The process is gone but its status could not be collected, so -1 stands for an
                // unknown exit code.
                return -1;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

const std::string& daemon_run_dir()
{
    // The lambda runs once per process, so the old pid file is removed only before the first use
    // and not between launches.
    static const std::string dir = [] {
        std::string d = "/tmp/voxtrel-test-run-" + std::to_string(::getpid());
        ::mkdir(d.c_str(), 0755);
        // The directory is named after this process: a pid file in it was
        // left by an earlier test process that had the same pid, and the pid
        // it holds may belong to any process by now.
        ::unlink((d + "/voxtrel.pid").c_str());
        return d;
    }();
    return dir;
}

std::string daemon_pid_file()
{
    return private_run_works() ? daemon_run_dir() + "/voxtrel.pid" : std::string(kDaemonPidFile);
}

bool private_run_works()
{
    // Probed once and remembered. It takes both a writable /run inside the child and root as the
    // effective user.
    static const bool works = [] {
        Child::Options opts;
        opts.private_run = daemon_run_dir();
        Child probe({ "sh", "-c", "test -w /run && touch /run/.probe && rm /run/.probe" }, opts);
        return probe.wait_for(std::chrono::milliseconds(10000)) == 0 && ::geteuid() == 0;
    }();
    return works;
}

RunResult run_voxtrel(const std::vector<std::string>& args, std::chrono::milliseconds timeout, const std::string& cwd)
{
    std::vector<std::string> argv { VOXTREL_BIN };
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, timeout, cwd, daemon_run_dir());
}

pid_t read_pid_file()
{
    const std::string text = read_file(daemon_pid_file());
    // Empty or non-numeric text gives 0, which wait_started does not accept as a pid.
    return static_cast<pid_t>(std::atol(text.c_str()));
}

bool wait_no_daemon(std::chrono::milliseconds timeout)
{
    return wait_until([] { return !pid_alive(read_pid_file()); }, timeout);
}

Daemon::Daemon(const std::vector<std::string>& args, const std::string& cwd, const std::string& stdout_path)
{
    become_subreaper();
    // Must be read before the launch: wait_started ignores this pid, and reading it later could
    // take the new daemon for the old one.
    stale_pid_ = read_pid_file();
    std::vector<std::string> argv { VOXTREL_BIN };
    argv.insert(argv.end(), args.begin(), args.end());
    Child::Options opts;
    opts.cwd = cwd;
    opts.stdout_path = stdout_path;
    opts.stderr_path = stdout_path + ".err";
    opts.private_run = daemon_run_dir();
    Child launcher(argv, opts);
    launcher_status_ = launcher.wait_for(std::chrono::milliseconds(10000));
}

pid_t Daemon::wait_started(std::chrono::milliseconds timeout)
{
    // Once found, the pid is kept and later calls return at once. After a timeout the result is 0
    // and a further call looks again.
    if (pid_ == 0) {
        wait_until(
            [this] {
                const pid_t p = read_pid_file();
                // A daemon that already exited is still our zombie until reaped.
                if (p > 0 && p != stale_pid_ && ::kill(p, 0) == 0) {
                    pid_ = p;
                    return true;
                }
                return false;
            },
            timeout);
    }
    return pid_;
}

std::optional<int> Daemon::stop(int sig, std::chrono::milliseconds timeout)
{
    // Once the status has been collected the pid may belong to another process, so no signal is
    // sent.
    if (pid_ <= 0 || exited_) {
        return std::nullopt;
    }
    ::kill(pid_, sig);
    return wait_exit(timeout);
}

std::optional<int> Daemon::wait_exit(std::chrono::milliseconds timeout)
{
    if (pid_ <= 0) {
        return std::nullopt;
    }
    auto st = wait_pid(pid_, timeout);
    // After a timeout `exited_` stays false, so the caller can wait again and the destructor still
    // kills the daemon.
    if (st) {
        exited_ = true;
    }
    return st;
}

Daemon::~Daemon()
{
    if (pid_ > 0 && !exited_) {
        ::kill(pid_, SIGKILL);
        // Collects the killed daemon so that it does not stay behind as a zombie.
        wait_pid(pid_, std::chrono::milliseconds(5000));
    }
}

} // namespace vxtest

namespace vxtest {

std::optional<std::pair<pid_t, int>> wait_any_child(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        // Takes whichever child ends first, including one that a Daemon is tracking; a later
        // wait_pid for that pid then finds nothing to collect. Without children it still waits for
        // the whole timeout.
        const pid_t r = waitpid(-1, &st, WNOHANG);
        if (r > 0) {
            return std::make_pair(r, WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace vxtest
