// voxtrel -t: the file is read and checked as the start would, each finding
// printed on a line of its own, then the verdict; the exit status says
// whether the file has errors. Nothing is started: no daemon, no pid file,
// no log, no device or socket.

#include "support/daemon.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Runs the voxtrel binary against small configuration files and compares what it prints with exact
// text. Two tests use -t, where the whole output and the exit status must match; the third starts
// a real daemon with the log off and looks for the findings in its standard output. The
// configurations are put together as strings, with udp_pusher supplying the pusher element. The
// fixture's directory holds these files and is also the working directory of the runs, so a log
// written there would be noticed.
std::string udp_pusher(const std::string& src, const std::string& ports, const std::string& extra = "")
{
    // ports lands inside transfer and extra directly under pusher. The strings are pasted in
    // unescaped, so they must already be valid XML text.
    return "<pusher><src>" + src + "</src><transfer><mode>UDP</mode><ip>127.0.0.1</ip>" + ports
        + "</transfer><video><codec>H264</codec></video>" + extra + "</pusher>";
}

class CheckModeTest : public ::testing::Test {
protected:
    void SetUp() override { vxtest::become_subreaper(); }

    // googletest builds a new fixture object for each test, so no test sees another's files;
    // DefaultFileAndOptionOrder needs this, as its first run expects no voxtrel.cfg.
    vxtest::TempDir dir;
};

TEST_F(CheckModeTest, BrokenFilesAreNamedLineByLine)
{
    // The src has to exist, otherwise the warning expected for nofile.cfg would turn up in the
    // other cases that use it.
    const std::string clip = VOXTREL_SOURCE_DIR "/CMakeLists.txt"; // any file that is there
    const std::string good = udp_pusher(clip, "<vport>5000</vport>");
    // Made before the loop because its case has write set to false. Opening a FIFO to read
    // normally blocks until a writer comes, so this case also shows that the check does not hang
    // on one.
    ASSERT_EQ(::mkfifo(dir.file("fifo.cfg").c_str(), 0600), 0);
    struct Case {
        const char* name; // the file, in the test's directory
        std::string text; // null text: not written
        // This flag alone decides whether the file is written; text is not looked at when it is
        // false.
        bool write;
        // Without line endings, which the loop adds. The "error: " prefix matters, since the
        // expected verdict is counted from it.
        std::vector<std::string> lines; // the findings, in order
        int status;
    };
    // Output is compared whole, so a text must cause exactly the findings listed beside it. A new
    // case with a second slip in it needs a second line.
    const Case cases[] = {
        { "good.cfg", "<config><log_enable>1</log_enable>" + good + "</config>", true, {}, 0 },
        { "warned.cfg", "<config><loop_nums>3x</loop_nums>" + good + "</config>", true,
            { "warning: loop_nums \"3x\" is not a plain decimal number, read as 3" }, 0 },
        { "port.cfg", "<config>" + udp_pusher(clip, "<vport>70000</vport>") + "</config>", true,
            { "error: pusher 1 refused: transfer/vport \"70000\" is not a port (1-65535)" }, 1 },
        { "codec.cfg",
            "<config><pusher><src>" + clip + "</src><transfer><mode>RTSP</mode><rtspurl>rtsp://h/a</rtspurl>"
                "</transfer><video><codec>H246</codec></video></pusher></config>",
            true, { "error: pusher 1: video/codec \"H246\" is not a known codec (H264, MP4, JPEG, H265)" }, 1 },
        { "mode.cfg", "<config><pusher><src>" + clip + "</src><transfer><mode>SCTP</mode></transfer></pusher></config>",
            true, { "error: pusher 1: transfer/mode \"SCTP\" is not TCP, UDP or RTSP" }, 1 },
        { "nofile.cfg", "<config>" + udp_pusher(dir.file("gone.mp4"), "<vport>5000</vport>") + "</config>", true,
            { "warning: pusher 1: src \"" + dir.file("gone.mp4") + "\" names no device, no URL and no existing file" },
            0 },
        { "twice.cfg", "<config>" + good + good + "</config>", true,
            { "error: pusher 2: transfer/ip:port \"127.0.0.1:5000\" is also the target of pusher 1" }, 1 },
        { "srtp.cfg", "<config>" + udp_pusher(clip, "<vport>5000</vport>", "<srtp>1</srtp>") + "</config>", true,
            { "error: pusher 1: srtp is set but transfer/mode is UDP, which carries no SRTP: the media go unencrypted" },
            1 },
        { "status.cfg", "<config><status><enable>1</enable><port>99999</port><addr>x</addr></status></config>", true,
            { "warning: status/addr \"x\" is not an element of status, ignored",
                "error: status port 99999 is not within 1-65535, the status endpoint stays off" },
            1 },
        { "top.cfg", "<config><reconnect_interval>5</reconnect_interval>" + good + "</config>", true,
            { "warning: reconnect_interval \"5\" is not an element of config, ignored" }, 0 },
        { "after.cfg", "<config></config>\n<pusher>", true,
            { "error: text after the root element config is not read: \"<pusher>\"" }, 1 },
        { "several.cfg",
            "<config><log_levle>2</log_levle>" + udp_pusher(clip, "") + udp_pusher(clip, "<vport>-1</vport>")
                + "</config>",
            true,
            { "warning: log_levle \"2\" is not an element of config, ignored",
                "error: pusher 1 refused: transfer/vport is missing",
                "error: pusher 2 refused: transfer/vport \"-1\" is not a port (1-65535)" },
            1 },
        { "xml.cfg", "<config>\n<pusher>\n</config>\n", true,
            { "error: config file " + dir.file("xml.cfg") + " is not well-formed XML: error at line 3, column 3" }, 1 },
        { "missing.cfg", "", false,
            { "error: config file " + dir.file("missing.cfg") + " can't be read: No such file or directory" }, 1 },
        { "fifo.cfg", "", false,
            { "error: config file " + dir.file("fifo.cfg") + " is a FIFO, not a regular file" }, 1 },
    };
    // Only a change counts: a pid file that is already there does not fail the test.
    const pid_t before = vxtest::read_pid_file();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        if (c.write) {
            vxtest::write_file(path, c.text);
        }
        const auto r = vxtest::run_voxtrel({ "-t", "-c", path }, 10s, dir.path());
        std::string expected;
        int errors = 0;
        for (const std::string& line : c.lines) {
            expected += line + "\r\n";
            errors += line.rfind("error: ", 0) == 0 ? 1 : 0;
        }
        // Warnings leave the file valid. several.cfg has one warning and two errors, so its
        // verdict is "has 2 errors"; the wording stays "errors" for a count of 1.
        expected += errors == 0 ? "configuration " + path + " is valid\r\n"
                                : "configuration " + path + " has " + std::to_string(errors) + " errors\r\n";
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.status, c.status);
    }
    // Nothing was started, and no log was written.
    EXPECT_EQ(vxtest::read_pid_file(), before);
    EXPECT_FALSE(vxtest::file_exists(dir.file("voxtrel-1.log")));
}

// Without -c the file of the current directory is checked, as the start
// would read it; -t may come after -c too.
TEST_F(CheckModeTest, DefaultFileAndOptionOrder)
{
    // Has to run before voxtrel.cfg is written below.
    const auto none = vxtest::run_voxtrel({ "-t" }, 10s, dir.path());
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out,
        "error: config file voxtrel.cfg can't be read: No such file or directory\r\n"
        "configuration voxtrel.cfg has 1 errors\r\n");
    vxtest::write_file(dir.file("voxtrel.cfg"), "<config><loop_nums>2</loop_nums></config>");
    const auto here = vxtest::run_voxtrel({ "-t" }, 10s, dir.path());
    EXPECT_EQ(here.status, 0);
    EXPECT_EQ(here.out, "configuration voxtrel.cfg is valid\r\n");
    // The verdict repeats the path as it was given: the full path here, the bare name without -c.
    const auto after = vxtest::run_voxtrel({ "-c", dir.file("voxtrel.cfg"), "-t" }, 10s, dir.path());
    EXPECT_EQ(after.status, 0);
    EXPECT_EQ(after.out, "configuration " + dir.file("voxtrel.cfg") + " is valid\r\n");
    EXPECT_FALSE(vxtest::file_exists(dir.file("voxtrel-1.log")));
}

// With the log off, the start's findings still reach whoever reads
// standard output (a service manager's journal).
TEST_F(CheckModeTest, StartPrintsTheFindingsWithTheLogOff)
{
    ASSERT_TRUE(vxtest::wait_no_daemon()) << "another voxtrel instance holds the pid file";
    const std::string cfg = dir.file("push.cfg");
    vxtest::write_file(cfg,
        "<config><log_enable>0</log_enable><log_levle>2</log_levle>"
        "<status><enable>0</enable><adress>0.0.0.0</adress></status>"
            + udp_pusher(dir.file("gone.mp4"), "<vport>" + std::to_string(vxtest::free_port()) + "</vport>",
                "<srtp>1</srtp>")
            + "</config>");
    vxtest::Daemon d({ "-c", cfg }, dir.path(), dir.file("stdout"));
    // The srtp finding is an error under -t, yet it does not keep the daemon from starting.
    ASSERT_GT(d.wait_started(), 0);
    // In the order of printing, not of the file: status stands before the pusher in the
    // configuration but its finding comes last. There is no "warning: " or "error: " prefix here.
    const std::vector<std::string> lines = {
        "log_levle \"2\" is not an element of config, ignored\r\n",
        "pusher 1: srtp is set but transfer/mode is UDP, which carries no SRTP: the media go unencrypted\r\n",
        "pusher 1: src \"" + dir.file("gone.mp4") + "\" names no device, no URL and no existing file\r\n",
        "status/adress \"0.0.0.0\" is not an element of status, ignored\r\n",
    };
    // Once the last line is there the earlier ones must be too, so a single read afterwards is
    // enough.
    EXPECT_TRUE(vxtest::wait_until(
        [&] { return vxtest::read_file(dir.file("stdout")).find(lines.back()) != std::string::npos; }, 5s));
    const std::string out = vxtest::read_file(dir.file("stdout"));
    size_t at = 0;
    for (const std::string& line : lines) {
        // Searching on from the previous match checks the order as well. After a miss, at is npos
        // and the remaining lines fail too, so the first failure is the one to look at.
        at = out.find(line, at);
        EXPECT_NE(at, std::string::npos) << line << "in:\n" << out;
    }
    EXPECT_EQ(d.stop(SIGTERM), 0);
}

} // namespace
