// The daemon in the foreground (-f) as a service manager runs it: it stays
// the process that was started, tells the manager over $NOTIFY_SOCKET when
// it is ready, reloading and stopping, and copies its log to standard error.
// The test plays the manager's side with a datagram socket of its own.

#include "support/daemon.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>

using namespace std::chrono_literals;
using vxtest::TempDir;

namespace {

// The manager's end: a bound datagram socket, a path or an abstract name.
class NotifySocket {
public:
    // `name` starting with '@' is abstract, as $NOTIFY_SOCKET writes it.
    explicit NotifySocket(const std::string& name)
        : name_(name)
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, name.data(), name.size());
        if (name[0] == '@') {
            addr.sun_path[0] = '\0';
        }
        const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), len) == 0;
    }
    ~NotifySocket()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool bound() const { return bound_; }
    const std::string& name() const { return name_; }

    // The next datagram, or "" when none came in time.
    std::string next(std::chrono::milliseconds timeout)
    {
        pollfd p { fd_, POLLIN, 0 };
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) {
            return "";
        }
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }

    // The next datagram's first line (the state), "" on time-out.
    std::string next_state(std::chrono::milliseconds timeout)
    {
        const std::string msg = next(timeout);
        return msg.substr(0, msg.find('\n'));
    }

private:
    std::string name_;
    int fd_ = -1;
    bool bound_ = false;
};

class ForegroundTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        vxtest::become_subreaper();
        ASSERT_TRUE(vxtest::wait_no_daemon()) << "another voxtrel instance holds the pid file";
    }

    std::string idle_config()
    {
        const std::string path = dir.file("idle.cfg");
        vxtest::write_file(path,
            "<?xml version=\"1.0\"?>\n<config>\n  <log_enable>1</log_enable>\n  <log_level>0</log_level>\n"
            "  <pusher><src>"
                + dir.file("missing.mp4")
                + "</src>\n"
                  "    <transfer><mode>UDP</mode><ip>127.0.0.1</ip><vport>5004</vport></transfer>\n"
                  "    <video><codec>H264</codec></video>\n  </pusher>\n</config>\n");
        return path;
    }

    TempDir dir;
};

TEST_P(ForegroundTest, StaysThePidTellsTheManagerAndLogsToStandardError)
{
    const bool abstract = GetParam();
    const std::string name = abstract ? "@vxtest-notify-" + std::to_string(::getpid()) : dir.file("notify");
    NotifySocket manager(name);
    ASSERT_TRUE(manager.bound()) << name;

    vxtest::Child::Options opts;
    opts.cwd = dir.path();
    opts.stdout_path = dir.file("stdout");
    opts.stderr_path = dir.file("stderr");
    opts.private_run = vxtest::daemon_run_dir();
    opts.env = { "NOTIFY_SOCKET=" + name };
    vxtest::Child daemon({ VOXTREL_BIN, "-f", "-c", idle_config() }, opts);

    EXPECT_EQ(manager.next_state(10s), "READY=1");
    // No fork: the process the manager started is the one holding the lock.
    EXPECT_EQ(vxtest::read_pid_file(), daemon.pid());
    EXPECT_TRUE(daemon.running());

    ::kill(daemon.pid(), SIGHUP);
    const std::string reloading = manager.next(10s);
    EXPECT_EQ(reloading.rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u) << reloading;
    EXPECT_EQ(manager.next_state(10s), "READY=1");

    ::kill(daemon.pid(), SIGTERM);
    EXPECT_EQ(manager.next_state(10s), "STOPPING=1");
    EXPECT_EQ(daemon.wait_for(20s), 0);

    // Every line of the log file is on standard error too, with its level.
    const std::string log = vxtest::read_file(dir.file("voxtrel-1.log"));
    const std::string err = vxtest::read_file(dir.file("stderr"));
    for (const char* line : { "[INFO] sig_handler, SIGHUP received, reloading the configuration\r\n", "invalid src",
             "rtsp_pusher_task, exit" }) {
        SCOPED_TRACE(line);
        EXPECT_NE(log.find(line), std::string::npos) << log;
        EXPECT_NE(err.find(line), std::string::npos) << err;
    }
    // Standard output still carries what it carries in the background.
    EXPECT_NE(vxtest::read_file(dir.file("stdout")).find("Wrenfield rtsp pusher V6.5\r\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Socket, ForegroundTest, ::testing::Values(false, true),
    [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Abstract" : "Path"; });

TEST(ForegroundStart, WithoutAManagerAFailedStartReturnsItsStatus)
{
    vxtest::become_subreaper();
    ASSERT_TRUE(vxtest::wait_no_daemon());
    TempDir dir;
    // A configuration that cannot be read fails the start, in this process.
    const auto r = vxtest::run_voxtrel({ "-f", "-c", dir.file("absent.cfg") }, 20s, dir.path());
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("rtsp pusher start failed"), std::string::npos) << r.out;
}

TEST(Version, PrintsTheBuildsVersionAndExitsZero)
{
    TempDir dir;
    const auto r = vxtest::run_voxtrel({ "-V" }, 10s, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("voxtrel " VOXTREL_VERSION, 0), 0u) << r.out;
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
    EXPECT_FALSE(vxtest::file_exists(dir.file("voxtrel-1.log")));
}

} // namespace
