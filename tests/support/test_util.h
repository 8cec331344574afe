#pragma once
// Helpers shared by the tests: scratch directories and child processes that
// are always stopped by their PID.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vxtest {

// A fresh directory under /tmp, removed with its contents when destroyed.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void write_file(const std::string& path, const std::string& text);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);

// A child process started with execvp. Standard output and error go to the
// given files (or /dev/null). The destructor kills it (SIGKILL) if it still runs.
class Child {
public:
    struct Options {
        std::string cwd;
        std::string stdout_path;
        std::string stderr_path;
        std::vector<std::string> env; // extra NAME=VALUE entries
        // When set, the child runs in a mount namespace of its own with this
        // directory in place of /run, so that what it keeps there (a pid
        // file and its lock) is private to the test that started it.
        std::string private_run;
    };
    Child(const std::vector<std::string>& argv, const Options& opts);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // Waits for the exit; the exit status, 128+signal for a signal, or
    // nullopt when it did not end in time.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);
    void signal(int sig);
    // SIGTERM, then SIGKILL after `grace`; returns the status.
    std::optional<int> stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Runs a command to completion (bounded by `timeout`), returning its exit
// status and what it printed on standard output.
struct RunResult {
    int status = -1;
    std::string out;
};
RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
    const std::string& cwd = "", const std::string& private_run = "");

// Polls `cond` every 20 ms until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

// True when a process with this PID exists (and is not a zombie).
bool pid_alive(pid_t pid);

// A free TCP/UDP port on 127.0.0.1 (bound and released at once).
int free_port(bool udp = false);

// How many times `what` occurs in `text` (overlapping ones counted).
int count_of(const std::string& text, const std::string& what);

} // namespace vxtest
