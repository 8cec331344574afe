/*
 * Gives the tests scratch directories, child processes with bounded waits, polling, and small file
 * and port helpers. A Child forks and execs in its constructor; after that wait_for is the one
 * place that reaps it, and running, stop and the destructor all go through it. The decoded status
 * stays in status_, and once it is set no more signals are sent, because a reaped PID can be given
 * to another process. run puts the pieces together: a TempDir for the captured output, a Child, a
 * wait and a stop.
 */
#include "support/test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vxtest {

TempDir::TempDir()
{
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vxtest.XXXXXX";
    if (!mkdtemp(tmpl)) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = tmpl;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    // A file that cannot be opened gives an empty string, the same as an empty file.
    ss << in.rdbuf();
    return ss.str();
}

bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

namespace {

int open_out(const std::string& path)
{
    const char* p = path.empty() ? "/dev/null" : path.c_str();
    return ::open(p, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

// Without the privilege for a mount namespace the child shares the machine's
// /run; the test suite then runs such tests one at a time.
void enter_private_run(const std::string& dir)
{
    if (unshare(CLONE_NEWNS) != 0) {
        return;
    }
    // The mounts are made private first; with shared propagation the bind over /run would also
    // appear outside the new namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
        || mount(dir.c_str(), "/run", nullptr, MS_BIND, nullptr) != 0) {
        _exit(125);
    }
}

} // namespace

Child::Child(const std::vector<std::string>& argv, const Options& opts)
{
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    // Opened before the fork, so relative paths refer to the parent's directory and not to
    // opts.cwd. The descriptors close on exec, but the dup2 copies on 1 and 2 stay open.
    const int out = open_out(opts.stdout_path);
    const int err = open_out(opts.stderr_path);
    pid_ = fork();
    if (pid_ == 0) {
        if (!opts.private_run.empty()) {
            enter_private_run(opts.private_run);
        }
        // Comes after the mount, so a cwd below /run is looked up in the private directory.
        if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) {
            _exit(126);
        }
        dup2(out, 1);
        dup2(err, 2);
        const int devnull = ::open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        for (const auto& e : opts.env) {
            putenv(const_cast<char*>(e.c_str()));
        }
        // Tests block signals in some threads; the child starts clean.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Returns only on failure. _exit then skips the exit handlers and stdio buffers copied
        // from the parent, and the test sees status 127.
        execvp(args[0], args.data());
        _exit(127);
    }
    ::close(out);
    ::close(err);
}

Child::~Child()
{
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        wait_for(std::chrono::milliseconds(5000));
    }
}

bool Child::running()
{
    if (status_ || pid_ <= 0) {
        return false;
    }
    return !wait_for(std::chrono::milliseconds(0)).has_value();
}

std::optional<int> Child::wait_for(std::chrono::milliseconds timeout)
{
    if (status_) {
        return status_;
    }
    if (pid_ <= 0) {
        return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        const pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // A normal exit keeps its code; death by SIGKILL (9) gives 128 + 9 = 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (r < 0 && errno != EINTR) {
            return std::nullopt;
        }
        // Tested after waitpid, so a zero timeout still polls once, which is what running() relies
        // on.
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void Child::signal(int sig)
{
    if (pid_ > 0 && !status_) {
        ::kill(pid_, sig);
    }
}

std::optional<int> Child::stop(std::chrono::milliseconds grace)
{
    // For a child already reaped both signals do nothing and wait_for hands back the stored
    // status.
    signal(SIGTERM);
    if (auto st = wait_for(grace)) {
        return st;
    }
    signal(SIGKILL);
    return wait_for(std::chrono::milliseconds(5000));
}

RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout, const std::string& cwd,
    const std::string& private_run)
{
    TempDir tmp;
    Child::Options opts;
    opts.cwd = cwd;
    opts.private_run = private_run;
    opts.stdout_path = tmp.file("out");
    RunResult result;
    {
        Child child(argv, opts);
        auto st = child.wait_for(timeout);
        if (!st) {
            // A command that overran can still report a status, such as 143 when SIGTERM ended it;
            // -1 is left for when none was obtained.
            st = child.stop();
        }
        result.status = st.value_or(-1);
    }
    result.out = read_file(tmp.file("out"));
    return result;
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (cond()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool pid_alive(pid_t pid)
{
    if (pid <= 0 || ::kill(pid, 0) != 0) {
        return false;
    }
    // A zombie still answers kill(0); look at its state.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may contain some itself, so the last one counts:
    // in "12 (a) b) Z" it is at index 8 and the state at 10.
    const auto close_paren = line.rfind(')');
    return close_paren == std::string::npos || close_paren + 2 >= line.size() || line[close_paren + 2] != 'Z';
}

int free_port(bool udp)
{
    const int fd = ::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    // The port stays 0, which lets the kernel pick one; getsockname then reads it back.
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

int count_of(const std::string& text, const std::string& what)
{
    int n = 0;
    // Moving on by one finds overlaps: "aa" occurs twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

} // namespace vxtest
