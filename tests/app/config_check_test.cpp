// Checking a configuration file: what a check finds in broken files (each
// finding an error or a warning, naming the element and the value), that it
// leaves the settings in force alone, and the findings the start and a
// reload print on standard output.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/config.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace {

// A source that names a file that is there.
const std::string kAnyFile = VOXTREL_SOURCE_DIR "/CMakeLists.txt";
const std::string kVideo = "<video><codec>H264</codec></video>";

std::string rtsp_pusher(const std::string& url, const std::string& extra = "")
{
    return "<pusher><src>" + kAnyFile + "</src><transfer><mode>RTSP</mode><rtspurl>" + url + "</rtspurl></transfer>"
        + kVideo + extra + "</pusher>";
}

std::string udp_pusher(const std::string& ports, const std::string& media = kVideo, const std::string& extra = "")
{
    return "<pusher><src>" + kAnyFile + "</src><transfer><mode>UDP</mode><ip>127.0.0.1</ip>" + ports + "</transfer>"
        + media + extra + "</pusher>";
}

std::string wrap(const std::string& inner) { return "<config>" + inner + "</config>"; }

// A finding as -t prints it.
std::vector<std::string> lines(const ConfigCheck& check)
{
    std::vector<std::string> out;
    int errors = 0;
    for (const ConfigFinding& f : check.findings) {
        errors += f.error ? 1 : 0;
        out.push_back(std::string(f.error ? "error: " : "warning: ") + f.what);
    }
    EXPECT_EQ(check.errors, errors);
    return out;
}

class ConfigCheckTest : public ::testing::Test {
protected:
    void SetUp() override { rtsp_config_reset(); }
    void TearDown() override { rtsp_config_reset(); }

    std::string write(const std::string& text)
    {
        const std::string path = dir.file("check.cfg");
        vxtest::write_file(path, text);
        return path;
    }

    vxtest::TempDir dir;
};

TEST_F(ConfigCheckTest, BrokenFiles)
{
    struct Case {
        const char* what;
        std::string text; // the whole file
        std::vector<std::string> found;
    };
    const std::string p1 = "pusher 1: ";
    const std::string p2 = "pusher 2: ";
    const Case cases[] = {
        { "a good file", wrap(rtsp_pusher("rtsp://127.0.0.1/a") + udp_pusher("<vport>5000</vport>")), {} },
        { "port out of range refuses", wrap(udp_pusher("<vport>70000</vport>")),
            { "error: pusher 1 refused: transfer/vport \"70000\" is not a port (1-65535)" } },
        { "missing port refuses", wrap(udp_pusher("")), { "error: pusher 1 refused: transfer/vport is missing" } },
        { "mode word", wrap("<pusher><src>" + kAnyFile + "</src><transfer><mode>HTTP</mode></transfer>" + kVideo
                           + "</pusher>"),
            { "error: " + p1 + "transfer/mode \"HTTP\" is not TCP, UDP or RTSP" } },
        { "codec word", wrap(rtsp_pusher("rtsp://127.0.0.1/a", "<audio><codec>PCMU</codec></audio>")),
            { "error: " + p1 + "audio/codec \"PCMU\" is not a known codec (G711, G711A, G711U, G726, AAC, G722, OPUS)" } },
        { "no source", wrap("<pusher><scr>clip.mp4</scr></pusher>"),
            { "warning: " + p1 + "scr \"clip.mp4\" is not an element of pusher, ignored",
                "error: " + p1 + "src is missing, the pusher is skipped" } },
        { "source file not there",
            wrap("<pusher><src>/no/such/clip.mp4</src><transfer><mode>RTSP</mode><rtspurl>rtsp://h/a</rtspurl>"
                 "</transfer></pusher>"),
            { "warning: " + p1 + "src \"/no/such/clip.mp4\" names no device, no URL and no existing file" } },
        { "same RTSP URL twice",
            wrap(rtsp_pusher("rtsp://u:secret@127.0.0.1/a") + rtsp_pusher("rtsp://u:secret@127.0.0.1/a")),
            { "error: " + p2 + "transfer/rtspurl \"rtsp://***@127.0.0.1/a\" is also the target of pusher 1" } },
        { "same address and port, another medium",
            wrap(udp_pusher("<vport>5000</vport>")
                + udp_pusher("<aport>5000</aport>", "<audio><codec>G711A</codec></audio>")),
            { "error: " + p2 + "transfer/ip:port \"127.0.0.1:5000\" is also the target of pusher 1" } },
        { "same port, other address: fine",
            wrap(udp_pusher("<vport>5000</vport>")
                + "<pusher><src>" + kAnyFile + "</src><transfer><mode>UDP</mode><ip>127.0.0.2</ip><vport>5000</vport>"
                  "</transfer>" + kVideo + "</pusher>"),
            {} },
        { "SRTP over plain UDP", wrap(udp_pusher("<vport>5000</vport>", kVideo, "<srtp>1</srtp>")),
            { "error: " + p1 + "srtp is set but transfer/mode is UDP, which carries no SRTP: the media go unencrypted" } },
        { "SRTP over RTSP: fine", wrap(rtsp_pusher("rtsp://127.0.0.1/a", "<srtp>1</srtp>")), {} },
        { "unknown top-level element", wrap("<log_levl>2</log_levl>" + rtsp_pusher("rtsp://127.0.0.1/a")),
            { "warning: log_levl \"2\" is not an element of config, ignored" } },
        { "unknown status element", wrap("<status><enable>1</enable><prot>9000</prot></status>"),
            { "warning: status/prot \"9000\" is not an element of status, ignored" } },
        { "status port", wrap("<status><enable>1</enable><port>0</port></status>"),
            { "error: status port 0 is not within 1-65535, the status endpoint stays off" } },
        { "a pusher after the root element", wrap("") + "\n<!-- done -->\n" + rtsp_pusher("rtsp://127.0.0.1/a"),
            { "error: text after the root element config is not read: \""
                + rtsp_pusher("rtsp://127.0.0.1/a").substr(0, 40) + "...\"" } },
        { "comments after the root element: fine", wrap("") + "\n<!-- one -->\n<?pi x?>\n  \n", {} },
        { "number with a unit", wrap("<reconn_interval>10s</reconn_interval>"),
            { "warning: reconn_interval \"10s\" is not a plain decimal number, read as 10" } },
        { "not XML", "<config><pusher></config>",
            { "error: config file " + dir.file("check.cfg") + " is not well-formed XML: error at line 1, column 19" } },
        { "empty", "", { "error: config file " + dir.file("check.cfg") + " can't be read: the file is empty" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = write(c.text);
        vxtest::LogCapture log;
        testing::internal::CaptureStdout();
        const ConfigCheck found = rtsp_check_config(path.c_str());
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the check prints nothing itself";
        EXPECT_EQ(lines(found), c.found);
        // (The XML reader's own line on a broken document goes to a log
        // when there is one; -t opens none.)
        EXPECT_EQ(log.text().find("rtsp_read_config"), std::string::npos) << "the check logs no notes";
        EXPECT_EQ(log.text().find("secret"), std::string::npos);
    }
}

TEST_F(ConfigCheckTest, MissingFileSaysWhy)
{
    const std::string path = dir.file("nowhere.cfg");
    EXPECT_EQ(lines(rtsp_check_config(path.c_str())),
        std::vector<std::string> { "error: config file " + path + " can't be read: No such file or directory" });
}

// The check reads into a scratch copy: the settings in force stay.
TEST_F(ConfigCheckTest, LeavesTheSettingsInForce)
{
    std::string running = wrap("<loop_nums>3</loop_nums><status><enable>1</enable><port>9300</port></status>"
        + rtsp_pusher("rtsp://127.0.0.1/a"));
    ASSERT_TRUE(rtsp_parse_config(running.data(), static_cast<int>(running.size())));
    testing::internal::CaptureStdout();
    rtsp_config_log_notes();
    testing::internal::GetCapturedStdout();
    const std::string path = write(wrap("<loop_nums>7</loop_nums><status><port>1</port></status>"
        + udp_pusher("<vport>0</vport>")));
    EXPECT_EQ(rtsp_check_config(path.c_str()).findings.size(), 1u);
    EXPECT_EQ(pusher_settings().loop_nums, 3);
    ASSERT_NE(pusher_settings().pushers, nullptr);
    EXPECT_EQ(pusher_settings().pushers->next, nullptr);
    EXPECT_EQ(status_settings().port, 9300);
    EXPECT_TRUE(status_settings().enable);
    EXPECT_EQ(rtsp_config_errors(nullptr), 0) << "no notes are left behind";
}

// A file full of mistakes yields the first hundred findings and one line
// that counts the rest; the errors among them still count.
TEST_F(ConfigCheckTest, ManyMistakesAreCountedNotAllShown)
{
    std::string inner;
    for (int i = 0; i < 120; ++i) {
        inner += "<x" + std::to_string(i) + "/>";
    }
    for (int i = 0; i < 30; ++i) {
        inner += udp_pusher("");
    }
    const std::string path = write(wrap(inner));
    const ConfigCheck check = rtsp_check_config(path.c_str());
    ASSERT_EQ(check.findings.size(), 101u);
    EXPECT_EQ(check.findings.back().what, "50 more findings (30 errors, 20 warnings) are not shown");
    EXPECT_TRUE(check.findings.back().error);
    EXPECT_EQ(check.errors, 30);

    PusherSettings next {};
    std::string why;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(rtsp_load_config(path.c_str(), next, why)) << why;
    std::string first;
    EXPECT_EQ(rtsp_config_errors(&first), 30);
    // The hundred kept are warnings: the reload names the count instead.
    EXPECT_EQ(first, "50 more findings (30 errors, 20 warnings) are not shown");
    rtsp_config_print_notes();
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("50 more findings (30 errors, 20 warnings) are not shown\r\n"), std::string::npos);
    EXPECT_EQ(vxtest::count_of(out, "\r\n"), 101) << out;
    free_pusher_list(next.pushers);
}

// What a reload counts before it puts a file in force.
TEST_F(ConfigCheckTest, ErrorsOfAFileReadForAReload)
{
    struct Case {
        const char* what;
        std::string text;
        int errors;
        std::string first;
    };
    const Case cases[] = {
        { "good", wrap(rtsp_pusher("rtsp://127.0.0.1/a")), 0, "" },
        { "warnings only", wrap("<loop_nums>3x</loop_nums><bogus/>" + rtsp_pusher("rtsp://127.0.0.1/a")), 0, "" },
        { "a bad port and a bad mode",
            wrap(udp_pusher("<vport>99999</vport>") + "<pusher><src>x</src><transfer><mode>FTP</mode></transfer></pusher>"),
            2, "pusher 1 refused: transfer/vport \"99999\" is not a port (1-65535)" },
        { "a bad status port", wrap("<status><enable>1</enable><port>70000</port></status>"), 1,
            "status port 70000 is not within 1-65535, the status endpoint stays off" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = write(c.text);
        PusherSettings next {};
        std::string why;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(rtsp_load_config(path.c_str(), next, why)) << why;
        std::string first;
        EXPECT_EQ(rtsp_config_errors(&first), c.errors);
        EXPECT_EQ(first, c.first);
        rtsp_config_print_notes();
        std::fflush(stdout);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(rtsp_config_errors(nullptr), 0);
        EXPECT_EQ(status_settings().port, kDefaultStatusPort) << "a reload never touches the endpoint";
        free_pusher_list(next.pushers);
    }
}

// Every finding reaches standard output once, also with the log off.
TEST_F(ConfigCheckTest, FindingsGoToStandardOutput)
{
    std::string text = wrap("<log_enable>0</log_enable><colour>red</colour>" + udp_pusher("<vport>0</vport>")
        + rtsp_pusher("rtsp://127.0.0.1/a", "<vidoe/>"));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(rtsp_parse_config(text.data(), static_cast<int>(text.size())));
    rtsp_config_log_notes();
    rtsp_config_log_notes();
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
        "pusher 1 refused: transfer/vport \"0\" is not a port (1-65535)\r\n"
        "colour \"red\" is not an element of config, ignored\r\n"
        "pusher 2: vidoe is not an element of pusher, ignored\r\n");
}

} // namespace
