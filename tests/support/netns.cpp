/*
 * Makes network namespaces that are held by a forked, sleeping child, and moves threads into and
 * out of them. The child reports over a pipe whether it got its namespace; the parent then opens
 * that namespace through /proc, and InNetNamespace enters it by this descriptor. NetnsLink joins
 * two of them with a veth pair. Setup failures show in ok(), which has to be checked before a
 * namespace or link is used.
 */
#include "support/netns.h"

#include "support/daemon.h"
#include "support/test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

using namespace std::chrono_literals;

namespace vxtest {

namespace {

// The holder: leaves the parent's namespace, reports the outcome (an errno
// value, 0 for success) and sleeps until killed. Only system calls here: the
// parent may have threads.
[[noreturn]] void hold_namespace(int report, pid_t parent)
{
    // The signal is requested first and the parent checked second: a parent that died before the
    // request would send none, but its changed PID shows it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) {
        _exit(1);
    }
    const int err = unshare(CLONE_NEWNET) == 0 ? 0 : errno;
    (void)!write(report, &err, sizeof err);
    close(report);
    if (err != 0) {
        _exit(1);
    }
    // pause() returns after a handled signal, so the loop puts the holder back to sleep.
    for (;;) {
        pause();
    }
}

// Reads the holder's report, waiting at most `timeout`; -1 when none came.
int read_report(int fd, std::chrono::milliseconds timeout)
{
    pollfd p { fd, POLLIN, 0 };
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) {
        return -1;
    }
    int err = -1;
    // If the holder died without a report, poll wakes on the closed pipe, read returns 0 and the
    // result is -1.
    return read(fd, &err, sizeof err) == static_cast<ssize_t>(sizeof err) ? err : -1;
}

} // namespace

NetNamespace::NetNamespace()
{
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        close(report[0]);
        hold_namespace(report[1], parent);
    }
    // While the parent kept its own write end open, a dead holder would not show as end of file.
    close(report[1]);
    if (pid_ < 0) {
        error_ = std::string("fork: ") + std::strerror(errno);
        close(report[0]);
        return;
    }
    // The report has to come first: before unshare, the holder's /proc entry still names the
    // parent's namespace.
    const int err = read_report(report[0], 5s);
    close(report[0]);
    if (err != 0) {
        error_ = err > 0 ? std::string("unshare(CLONE_NEWNET): ") + std::strerror(err)
                         : std::string("the namespace holder did not report");
        return;
    }
    fd_ = open(("/proc/" + std::to_string(pid_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        error_ = std::string("open of the namespace: ") + std::strerror(errno);
        return;
    }
    // A new namespace starts with its loopback down. ip() enters through fd_, so that is set
    // before; resetting it on failure makes ok() false.
    if (!ip({ "link", "set", "lo", "up" })) {
        close(fd_);
        fd_ = -1;
    }
}

NetNamespace::~NetNamespace()
{
    if (fd_ >= 0) {
        close(fd_);
    }
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait_pid(pid_, 5s);
    }
}

bool NetNamespace::ip(const std::vector<std::string>& args)
{
    std::vector<std::string> argv { "ip" };
    argv.insert(argv.end(), args.begin(), args.end());
    std::string command;
    for (const std::string& a : argv) {
        command += (command.empty() ? "" : " ") + a;
    }
    // A child process inherits the namespace of the thread that forks it, so the move comes before
    // the Child is made.
    const InNetNamespace in(this);
    if (!in.ok()) {
        error_ = command + ": setns: " + std::strerror(errno);
        return false;
    }
    const TempDir tmp;
    Child::Options opts;
    opts.stderr_path = tmp.file("err");
    Child child(argv, opts);
    const std::optional<int> status = child.wait_for(5s);
    // A timeout leaves the optional empty, which is not equal to 0 and so counts as failure.
    if (status == 0) {
        return true;
    }
    error_ = command + ": " + (status == 127 ? "no ip command (iproute2)" : read_file(tmp.file("err")));
    return false;
}

InNetNamespace::InNetNamespace(const NetNamespace* ns)
{
    if (!ns) {
        return;
    }
    // Namespaces belong to threads; /proc/self would give the main thread's.
    home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ok_ = home_ >= 0 && setns(ns->fd(), CLONE_NEWNET) == 0;
}

InNetNamespace::~InNetNamespace()
{
    if (home_ >= 0) {
        // Going home cannot fail for a thread that could leave it.
        setns(home_, CLONE_NEWNET);
        close(home_);
    }
}

NetnsLink::NetnsLink()
{
    a_ = std::make_unique<NetNamespace>();
    if (!a_->ok()) {
        fail(a_->error());
        return;
    }
    b_ = std::make_unique<NetNamespace>();
    if (!b_->ok()) {
        fail(b_->error());
        return;
    }
    // Made inside A with its peer moved to B: the names exist only there.
    if (!a_->ip({ "link", "add", "vxa", "type", "veth", "peer", "name", "vxb", "netns", std::to_string(b_->pid()) })) {
        fail(a_->error());
        return;
    }
    const struct {
        NetNamespace& ns;
        const char* dev;
        const char* address;
    } ends[] = { { *a_, "vxa", kAddressA }, { *b_, "vxb", kAddressB } };
    for (const auto& end : ends) {
        // A /30 has just two host addresses, .1 and .2 here. The route comes last, as the kernel
        // refuses one over a link that is down.
        if (!end.ns.ip({ "addr", "add", std::string(end.address) + "/30", "dev", end.dev })
            || !end.ns.ip({ "link", "set", end.dev, "up" })
            || !end.ns.ip({ "route", "add", "224.0.0.0/4", "dev", end.dev })) {
            fail(end.ns.error());
            return;
        }
    }
    ok_ = true;
}

void NetnsLink::fail(const std::string& why)
{
    reason_ = "no network namespaces of the test's own (they need root or CAP_SYS_ADMIN and iproute2): " + why;
}

} // namespace vxtest
