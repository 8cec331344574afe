// The daemon as a user starts it: command line, background start, pid-file
// lock, log file, idle running and shutdown by signal.

#include "support/daemon.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <string>

using namespace std::chrono_literals;
using vxtest::Daemon;
using vxtest::TempDir;

namespace {

const std::string kUsage = "Usage : voxtrel {option}\r\n\r\n"
                           "-c config\t\t\t\tspecify the configuration file\r\n"
                           "-l [device|videodevice|audiodevice]\tlist available video or audio capture device\r\n"
                           "-l [window]\t\t\t\tlist available application window\r\n"
                           "-h \t\t\t\t\tprint this information\r\n\r\n";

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
        std::vector<std::string> argv { VOXTREL_BIN };
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = vxtest::run(argv, 10s, dir.path());
        EXPECT_EQ(r.status, 255) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
    }
    // None of them started a daemon.
    EXPECT_EQ(vxtest::read_pid_file(), before);
    EXPECT_FALSE(vxtest::file_exists(dir.file("voxtrel-1.log")));
}

class DaemonSignalTest : public DaemonTest, public ::testing::WithParamInterface<int> { };

TEST_P(DaemonSignalTest, RunsIdleHoldsTheLockAndStopsCleanly)
{
    const std::string out = dir.file("stdout");
    Daemon d({ "-c", idle_config() }, dir.path(), out);
    ASSERT_EQ(d.launcher_status(), 0) << "the foreground process returns at once";
    const pid_t pid = d.wait_started();
    ASSERT_GT(pid, 0);

    // The pid file holds the decimal pid, a line feed and one zero byte.
    const std::string pid_text = vxtest::read_file(vxtest::kDaemonPidFile);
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

    // A second start finds the lock taken.
    {
        TempDir other;
        const std::string out2 = other.file("stdout");
        vxtest::Child::Options opts;
        opts.cwd = other.path();
        opts.stdout_path = out2;
        vxtest::Child launcher({ VOXTREL_BIN, "-c", idle_config() }, opts);
        EXPECT_EQ(launcher.wait_for(10s), 0);
        const auto second = vxtest::wait_any_child(10s);
        ASSERT_TRUE(second.has_value());
        EXPECT_NE(second->first, pid);
        EXPECT_EQ(second->second, 255);
        EXPECT_EQ(vxtest::read_file(out2), "process is already running\r\n");
        EXPECT_EQ(vxtest::read_pid_file(), pid);
    }

    const auto status = d.stop(GetParam());
    ASSERT_TRUE(status.has_value()) << "the daemon did not stop";
    EXPECT_EQ(*status, 0);
    const std::string text = vxtest::read_file(log);
    EXPECT_NE(text.find("sig_handler, sig=" + std::to_string(GetParam())), std::string::npos);
    EXPECT_NE(text.find("rtsp_pusher_task, exit"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, DaemonSignalTest, ::testing::Values(SIGTERM, SIGINT));

TEST_F(DaemonTest, FailedStartExitsNonZero)
{
    struct Case {
        std::string name;
        std::string content; // empty: the file does not exist
    };
    const Case cases[] = {
        { "absent.cfg", "" },
        { "broken.cfg", "<config><pusher><src>x</src></config>" },
    };
    for (const auto& c : cases) {
        const std::string path = dir.file(c.name);
        if (!c.content.empty()) {
            vxtest::write_file(path, c.content);
        }
        const std::string out = dir.file("stdout-" + c.name);
        Daemon d({ "-c", path }, dir.path(), out);
        ASSERT_EQ(d.launcher_status(), 0);
        ASSERT_GT(d.wait_started(), 0);
        const auto status = d.wait_exit(10s);
        ASSERT_TRUE(status.has_value()) << c.name;
        EXPECT_EQ(*status, 1) << c.name;
        const std::string text = vxtest::read_file(out);
        EXPECT_NE(text.find("Read config file " + path + " failed!!!\r\n"), std::string::npos) << text;
        EXPECT_NE(text.find("rtsp pusher start failed, view the log file (voxtrel.log) for details.\r\n"),
            std::string::npos)
            << text;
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
