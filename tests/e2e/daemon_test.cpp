// The daemon as a user starts it: command line, background start, pid-file
// lock, log file, idle running and shutdown by signal.

#include "support/daemon.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

using namespace std::chrono_literals;
using vxtest::Daemon;
using vxtest::TempDir;

namespace {

const std::string kUsage = "Usage : voxtrel {option}\r\n\r\n"
                           "-c config\t\t\t\tspecify the configuration file\r\n"
                           "-l [device|videodevice|audiodevice]\tlist available video or audio capture device\r\n"
                           "-l [window]\t\t\t\tlist available application window\r\n"
                           "-h \t\t\t\t\tprint this information\r\n"
                           "-f \t\t\t\t\trun in the foreground, log to standard error too\r\n"
                           "-t \t\t\t\t\tcheck the configuration file and exit\r\n"
                           "-V \t\t\t\t\tprint the version\r\n\r\n";

const std::string kVideoHeading = "\r\nAvailable video capture device : \r\n\r\n";
const std::string kAudioHeading = "\r\nAvailable audio capture device : \r\n\r\n";
const std::string kWindowHeading = "\r\nAvailable window name : \r\n\r\n";

class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        vxtest::become_subreaper();
        ASSERT_TRUE(vxtest::wait_no_daemon()) << "another voxtrel instance holds the pid file";
    }

    std::string idle_config(int log_level = 0)
    {
        const std::string path = dir.file("idle.cfg");
        vxtest::write_file(path,
            "<?xml version=\"1.0\"?>\n<config>\n"
            "  <log_enable>1</log_enable>\n  <log_level>"
                + std::to_string(log_level)
                + "</log_level>\n"
                  "  <pusher><src>"
                + dir.file("missing.mp4")
                + "</src>\n"
                  "    <transfer><mode>UDP</mode><ip>127.0.0.1</ip><vport>5004</vport></transfer>\n"
                  "    <video><codec>H264</codec></video>\n"
                  "  </pusher>\n</config>\n");
        return path;
    }

    TempDir dir;
};

TEST_F(DaemonTest, CommandLineAnswersInTheForeground)
{
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        { { "-h" }, kUsage },
        { { "/h" }, kUsage },
        { { "-x" }, kUsage },
        { { "-c" }, kUsage },
        { { "-l", "gadgets" }, kUsage },
        { { "-l", "DEVICE" }, kVideoHeading + kAudioHeading },
        { { "-l", "videodevice" }, kVideoHeading },
        { { "-l", "AudioDevice" }, kAudioHeading },
        { { "-l", "window" }, kWindowHeading },
    };
    const pid_t before = vxtest::read_pid_file();
    for (const auto& c : cases) {
        const auto r = vxtest::run_voxtrel(c.args, 10s, dir.path());
        EXPECT_EQ(r.status, 255) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
    }
    // None of them started a daemon.
    EXPECT_EQ(vxtest::read_pid_file(), before);
    EXPECT_FALSE(vxtest::file_exists(dir.file("voxtrel-1.log")));
}

// A daemon left running after its start failed is a fault of its own; it is
// stopped by its PID (read from the pid file, and only if it is ours).
void expect_no_daemon_left()
{
    const pid_t left = vxtest::read_pid_file();
    if (!vxtest::pid_alive(left)
        || vxtest::read_file("/proc/" + std::to_string(left) + "/comm").rfind("voxtrel", 0) != 0) {
        return;
    }
    ADD_FAILURE() << "the daemon " << left << " still runs";
    ::kill(left, SIGKILL);
    vxtest::wait_pid(left, 5s);
}

class DaemonSignalTest : public DaemonTest, public ::testing::WithParamInterface<int> { };

TEST_P(DaemonSignalTest, RunsIdleHoldsTheLockAndStopsCleanly)
{
    const std::string out = dir.file("stdout");
    Daemon d({ "-c", idle_config() }, dir.path(), out);
    ASSERT_EQ(d.launcher_status(), 0) << "the foreground process returns once the daemon is up";
    const pid_t pid = d.wait_started();
    ASSERT_GT(pid, 0);

    // The pid file holds the decimal pid, a line feed and one zero byte.
    const std::string pid_text = vxtest::read_file(vxtest::daemon_pid_file());
    EXPECT_EQ(pid_text, std::to_string(pid) + "\n" + std::string(1, '\0'));

    const std::string log = dir.file("voxtrel-1.log");
    // The pusher's file is missing: it is refused, the daemon stays up.
    ASSERT_TRUE(vxtest::wait_until(
        [&] {
            const std::string text = vxtest::read_file(log);
            return text.find("rtsp_pusher_task, enter") != std::string::npos
                && text.find("invalid src") != std::string::npos;
        },
        10s))
        << vxtest::read_file(log);
    EXPECT_NE(vxtest::read_file(out).find("Wrenfield rtsp pusher V6.5\r\n"), std::string::npos);
    EXPECT_TRUE(vxtest::pid_alive(pid));

    // A second start finds the lock taken, and its command says so.
    {
        TempDir other;
        const std::string out2 = other.file("stdout");
        vxtest::Child::Options opts;
        opts.cwd = other.path();
        opts.private_run = vxtest::daemon_run_dir();
        opts.stdout_path = out2;
        vxtest::Child launcher({ VOXTREL_BIN, "-c", idle_config() }, opts);
        EXPECT_EQ(launcher.wait_for(10s), 255);
        EXPECT_EQ(vxtest::read_file(out2), "process is already running\r\n");
        EXPECT_EQ(vxtest::read_pid_file(), pid);
    }

    // Signals that do not stop the daemon are logged; SIGHUP reloads.
    for (const auto& [sig, what] : { std::pair { SIGHUP, "SIGHUP received, reloading the configuration" },
             { SIGUSR1, "SIGUSR1 received, ignored" }, { SIGUSR2, "SIGUSR2 received, ignored" } }) {
        ::kill(pid, sig);
        const std::string line = std::string("[INFO] sig_handler, ") + what + "\r\n";
        EXPECT_TRUE(vxtest::wait_until([&] { return vxtest::read_file(log).find(line) != std::string::npos; }, 5s))
            << what;
    }
    EXPECT_TRUE(vxtest::pid_alive(pid));

    const auto status = d.stop(GetParam());
    ASSERT_TRUE(status.has_value()) << "the daemon did not stop";
    EXPECT_EQ(*status, 0);
    const std::string text = vxtest::read_file(log);
    EXPECT_NE(text.find("sig_handler, sig=" + std::to_string(GetParam())), std::string::npos);
    EXPECT_NE(text.find("rtsp_pusher_task, exit"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, DaemonSignalTest, ::testing::Values(SIGTERM, SIGINT, SIGQUIT));

// The command returns only once the daemon is up or gone, with the daemon's
// status, so a failed start is seen by whoever ran it. A configuration path
// that is not a regular file is refused at once and leaves the lock free.
TEST_F(DaemonTest, FailedStartReturnsTheDaemonsStatus)
{
    ASSERT_EQ(mkfifo(dir.file("fifo.cfg").c_str(), 0600), 0);
    vxtest::write_file(dir.file("broken.cfg"), "<config>\n  <pusher><src>x</src>\n</config>\n");
    // The hint names the file the log writes: the first of its ring.
    const std::string failed = "rtsp pusher start failed, view the log file (voxtrel-1.log) for details.\r\n";
    struct Case {
        std::string path;
        std::vector<std::string> lines; // printed on standard output, in order
        std::string log; // found in the log
    };
    const Case cases[] = {
        { dir.file("absent.cfg"),
            { "Config file " + dir.file("absent.cfg") + " can't be read: No such file or directory\r\n",
                "Read config file " + dir.file("absent.cfg") + " failed!!!\r\n", failed },
            "[ERROR] rtsp_pusher_start, read config file " + dir.file("absent.cfg") + " failed\r\n" },
        { dir.file("broken.cfg"),
            { "Config file " + dir.file("broken.cfg") + " is not well-formed XML: error at line 3, column 3\r\n",
                "Read config file " + dir.file("broken.cfg") + " failed!!!\r\n", failed },
            "[ERROR] xxx_hxml_parse, err[-1] at line 3, column 3\r\n" },
        { dir.file("fifo.cfg"),
            { "Config file " + dir.file("fifo.cfg") + " is a FIFO, not a regular file\r\n",
                "Read config file " + dir.file("fifo.cfg") + " failed!!!\r\n", failed },
            "[ERROR] rtsp_read_config, " + dir.file("fifo.cfg") + " is a FIFO, not a regular file\r\n" },
        { dir.path(), { "Config file " + dir.path() + " is a directory, not a regular file\r\n", failed },
            "[ERROR] rtsp_read_config, " + dir.path() + " is a directory, not a regular file\r\n" },
        { "/dev/zero", { "Config file /dev/zero is a character device, not a regular file\r\n", failed },
            "[ERROR] rtsp_read_config, /dev/zero is a character device, not a regular file\r\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto r = vxtest::run_voxtrel({ "-c", c.path }, 10s, dir.path());
        EXPECT_EQ(r.status, 1);
        size_t at = 0;
        for (const std::string& line : c.lines) {
            at = r.out.find(line, at);
            EXPECT_NE(at, std::string::npos) << line << "\nin:\n" << r.out;
        }
        EXPECT_NE(vxtest::read_file(dir.file("voxtrel-1.log")).find(c.log), std::string::npos) << c.log;
        expect_no_daemon_left();
    }

    // The lock was not kept: the next start runs.
    Daemon d({ "-c", idle_config() }, dir.path(), dir.file("stdout"));
    EXPECT_EQ(d.launcher_status(), 0);
    ASSERT_GT(d.wait_started(), 0);
    EXPECT_EQ(d.stop(SIGTERM), 0);
}

// A stop requested while the daemon is still starting ends it at once.
TEST_F(DaemonTest, StopWhileStartingEndsTheDaemon)
{
    // Standard output is a full pipe that nobody reads: the daemon stalls on
    // its first line, in the middle of its start.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
    for (int i = 0; i < 128 * 1024 && write(fds[1], "x", 1) == 1; ++i) {
    }
    vxtest::Child::Options opts;
    opts.cwd = dir.path();
    opts.private_run = vxtest::daemon_run_dir();
    opts.stdout_path = "/proc/self/fd/" + std::to_string(fds[1]); // a blocking description of the same pipe
    const pid_t stale = vxtest::read_pid_file();
    vxtest::Child launcher({ VOXTREL_BIN, "-c", idle_config() }, opts);

    pid_t pid = 0;
    ASSERT_TRUE(vxtest::wait_until(
        [&] {
            pid = vxtest::read_pid_file();
            return pid != stale && vxtest::pid_alive(pid);
        },
        10s));
    EXPECT_TRUE(launcher.running()) << "the command returned before the daemon was up";

    ::kill(pid, SIGTERM);
    EXPECT_EQ(launcher.wait_for(3s), 0);
    if (!vxtest::wait_pid(pid, 3s)) {
        ADD_FAILURE() << "the daemon ignored SIGTERM while starting";
        ::kill(pid, SIGKILL);
        vxtest::wait_pid(pid, 5s);
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

// A pid file that cannot be opened is not another instance: the command
// says what failed. The daemon runs in a mount namespace of its own where
// the pid file's directory is read-only or missing.
TEST_F(DaemonTest, PidFileThatCannotBeOpenedIsNamed)
{
    if (vxtest::run({ "unshare", "-m", "true" }, 10s).status != 0) {
        GTEST_SKIP() << "no mount namespaces here";
    }
    struct Case {
        const char* mount;
        const char* error;
    };
    const Case cases[] = {
        { "mount -t tmpfs -o ro tmpfs /run", "Read-only file system" },
        { "mount -t tmpfs tmpfs /var", "No such file or directory" },
    };
    const std::string cfg = idle_config();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mount);
        const auto r = vxtest::run(
            { "unshare", "-m", "sh", "-c", std::string(c.mount) + " && exec " + VOXTREL_BIN + " -c " + cfg }, 10s,
            dir.path());
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, std::string("can't use the pid file /var/run/voxtrel.pid: ") + c.error + "\r\n");
        expect_no_daemon_left();
    }
}

TEST_F(DaemonTest, NoOptionsUsesTheDefaultFileInTheWorkingDirectory)
{
    vxtest::write_file(dir.file("voxtrel.cfg"), "<config><log_enable>1</log_enable><log_level>2</log_level></config>");
    Daemon d({ "ignored-argument.cfg" }, dir.path(), dir.file("stdout"));
    ASSERT_GT(d.wait_started(), 0);
    ASSERT_TRUE(vxtest::wait_until(
        [&] { return vxtest::read_file(dir.file("voxtrel-1.log")).find("rtsp_pusher_task, enter") != std::string::npos; },
        10s));
    const auto status = d.stop(SIGTERM);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
}

} // namespace
