// The configuration reader: settings and pushers taken from XML text and
// from files.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "app/config.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace {

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override { rtsp_config_reset(); }
    void TearDown() override { rtsp_config_reset(); }

    static bool parse(const std::string& xml)
    {
        // Copying by iterators keeps zero bytes inside the text, which some rows contain on
        // purpose. The copy is writable because the parser takes a non-const buffer.
        std::vector<char> buf(xml.begin(), xml.end());
        buf.push_back('\0');
        // The length passed leaves out the terminating zero: "<a/>" is handed over as 4 bytes in a
        // buffer of 5.
        const bool ok = rtsp_parse_config(buf.data(), static_cast<int>(xml.size()));
        // Nothing may keep pointing into the text once the call returns.
        std::fill(buf.begin(), buf.end(), 'X');
        return ok;
    }

    // Reads `xml` as the start does and as a reload does (from a file in
    // `dir`), and hands `check` the pushers each stored and what it logged.
    template <typename Check>
    static void read_at_start_and_reload(const std::string& xml, vxtest::TempDir& dir, Check check)
    {
        for (const bool reload : { false, true }) {
            SCOPED_TRACE(reload ? "reload" : "start");
            rtsp_config_reset();
            vxtest::LogCapture log;
            testing::internal::CaptureStdout();
            PusherSettings next {};
            if (reload) {
                const std::string path = dir.file("push.cfg");
                vxtest::write_file(path, xml);
                std::string why;
                EXPECT_TRUE(rtsp_load_config(path.c_str(), next, why)) << why;
            } else {
                EXPECT_TRUE(parse(xml));
            }
            testing::internal::GetCapturedStdout();
            rtsp_config_log_notes();
            check(reload ? next.pushers : pusher_settings().pushers, log.text());
            free_pusher_list(next.pushers);
        }
    }

    // The pointers refer to the reader's own records, so they are good only until the next reset
    // or free. Callers compare what they need before that.
    static std::vector<const PusherConfig*> pushers()
    {
        std::vector<const PusherConfig*> out;
        // The cap of 10 ends the walk even if the links form a ring. It lies well above the two
        // pushers the reader may keep, so a list that is too long still shows up as a wrong size.
        for (const PusherConfig* p = pusher_settings().pushers; p && out.size() < 10; p = p->next) {
            out.push_back(p);
        }
        return out;
    }

    // Copies the source texts out, so unlike the result of pushers() this one stays usable after
    // the records are freed.
    static std::vector<std::string> sources()
    {
        std::vector<std::string> out;
        for (const PusherConfig* p : pushers()) {
            out.emplace_back(p->src);
        }
        return out;
    }
};

// The source and the body go in as they are, without escaping, so a caller must pass text that is
// already valid inside XML. The body follows the source directly and may be empty.
std::string pusher(const std::string& src, const std::string& body = "")
{
    return "<pusher><src>" + src + "</src>" + body + "</pusher>";
}

// Settings and pushers count only as direct children of the root, so a document needs exactly one
// such wrapper. The root's name does not matter to the reader: one row below uses another name and
// still parses.
std::string wrap(const std::string& inner) { return "<config>" + inner + "</config>"; }

// A source that names a file that is there.
const std::string kAnyFile = VOXTREL_SOURCE_DIR "/CMakeLists.txt";

// The XML declaration starts right after the opening parenthesis, with no line break, because XML
// allows nothing but a byte-order mark before it. The two pushers differ in the case of their
// words ("RTSP" and "udp", "H264" and "h265") and in how many optional elements they carry.
constexpr const char* kRealistic = R"(<?xml version="1.0" encoding="utf-8"?>
<!-- two pushers: a looping file to an RTSP server, a camera to plain RTP -->
<config>
    <log_enable>1</log_enable>
    <log_level>2</log_level>
    <loop_nums>3</loop_nums>
    <reconn_interval>10</reconn_interval>
    <pusher>
        <src>/var/media/clip.mp4</src>
        <transfer>
            <mode>RTSP</mode>
            <rtspurl>rtsp://127.0.0.1:8554/live/clip</rtspurl>
            <user>admin</user>
            <pass>secret</pass>
        </transfer>
        <video>
            <codec>H264</codec>
            <width>1280</width>
            <height>720</height>
            <framerate>29.97</framerate>
            <bitrate>2048</bitrate>
        </video>
        <audio>
            <codec>AAC</codec>
            <samplerate>44100</samplerate>
            <channels>2</channels>
            <bitrate>128</bitrate>
        </audio>
        <metadata>1</metadata>
        <srtp>0</srtp>
    </pusher>
    <pusher>
        <src>videodevice</src>
        <transfer>
            <mode>udp</mode>
            <ip>127.0.0.1</ip>
            <vport>5000</vport>
            <aport>5002</aport>
        </transfer>
        <video><codec>h265</codec></video>
    </pusher>
</config>
)";

// The parameter is the text that goes in front of the document: nothing, or the three bytes of the
// UTF-8 byte-order mark.
class RealisticFileTest : public ConfigTest, public ::testing::WithParamInterface<const char*> { };

// The same file as written by any editor, with or without a byte-order mark.
TEST_P(RealisticFileTest, ReadsEverything)
{
    vxtest::TempDir dir;
    // One operand has to be a std::string here, since two plain character pointers cannot be
    // added.
    vxtest::write_file(dir.file("voxtrel.cfg"), GetParam() + std::string(kRealistic));
    // Stops the test on failure, because the checks below would otherwise look at an empty list.
    ASSERT_TRUE(rtsp_read_config(dir.file("voxtrel.cfg").c_str()));

    const PusherSettings& s = pusher_settings();
    EXPECT_EQ(s.log_enable, 1);
    EXPECT_EQ(s.log_level, 2);
    EXPECT_EQ(s.loop_nums, 3);
    EXPECT_EQ(s.reconn_interval, 10);

    const auto list = pushers();
    // Has to hold before list[0] and list[1] are used.
    ASSERT_EQ(list.size(), 2u);
    const PusherConfig& f = *list[0];
    EXPECT_STREQ(f.src, "/var/media/clip.mp4");
    EXPECT_EQ(f.transfer.mode, TRANSFER_RTSP);
    EXPECT_STREQ(f.transfer.rtspurl, "rtsp://127.0.0.1:8554/live/clip");
    EXPECT_STREQ(f.transfer.user, "admin");
    EXPECT_STREQ(f.transfer.pass, "secret");
    // The first pusher gives no address, and a missing text is stored as an empty string.
    EXPECT_STREQ(f.transfer.ip, "");
    // The video and audio flags come from the presence of those elements, the metadata flag from
    // the value 1. The srtp element is there too, but its value 0 leaves that flag out.
    EXPECT_EQ(f.flags, PUSHER_FLAG_VIDEO | PUSHER_FLAG_AUDIO | PUSHER_FLAG_METADATA);
    EXPECT_EQ(f.video.codec, VIDEO_CODEC_H264);
    EXPECT_EQ(f.video.width, 1280);
    EXPECT_EQ(f.video.height, 720);
    EXPECT_DOUBLE_EQ(f.video.framerate, 29.97);
    EXPECT_EQ(f.video.bitrate, 2048);
    EXPECT_EQ(f.audio.codec, AUDIO_CODEC_AAC);
    EXPECT_EQ(f.audio.samplerate, 44100);
    EXPECT_EQ(f.audio.channels, 2);
    EXPECT_EQ(f.audio.bitrate, 128);

    const PusherConfig& c = *list[1];
    // The second record must end the list.
    EXPECT_EQ(c.next, nullptr);
    EXPECT_STREQ(c.src, "videodevice");
    EXPECT_EQ(c.transfer.mode, TRANSFER_UDP);
    EXPECT_STREQ(c.transfer.ip, "127.0.0.1");
    EXPECT_EQ(c.transfer.vport, 5000);
    EXPECT_EQ(c.transfer.aport, 5002);
    // There is no audio, metadata or srtp element here, so the video flag stands alone and nothing
    // is carried over from the first pusher.
    EXPECT_EQ(c.flags, PUSHER_FLAG_VIDEO);
    EXPECT_EQ(c.video.codec, VIDEO_CODEC_H265);
    // The video element holds a codec and nothing else, so its numbers keep the value 0.
    EXPECT_EQ(c.video.width, 0);
    EXPECT_EQ(c.audio.codec, AUDIO_CODEC_NONE);
}

INSTANTIATE_TEST_SUITE_P(Marks, RealisticFileTest, ::testing::Values("", "\xEF\xBB\xBF"));

// The reader takes the first run of neighbouring pusher elements directly under the root. An
// invalid pusher inside the run is skipped and uses up none of the two places: with one invalid
// pusher followed by p1 and p2, both are kept. A comment does not break the run, but a different
// element does, so a p2 after it is lost.
TEST_F(ConfigTest, PusherListRules)
{
    struct Case {
        const char* what;
        std::string xml;
        std::vector<std::string> srcs;
    };
    const Case cases[] = {
        { "three pushers keep two", wrap(pusher("p1") + pusher("p2") + pusher("p3")), { "p1", "p2" } },
        { "another element ends the run", wrap(pusher("p1") + "<other/>" + pusher("p2")), { "p1" } },
        { "invalid first is skipped", wrap("<pusher><transfer/></pusher>" + pusher("p1") + pusher("p2")),
            { "p1", "p2" } },
        { "empty src is invalid", wrap("<pusher><src></src></pusher>" + pusher("p1")), { "p1" } },
        { "blank src is invalid", wrap("<pusher><src>  </src></pusher>" + pusher("p1")), { "p1" } },
        { "src starting with a zero byte is invalid", wrap(pusher(std::string("\0s", 2)) + pusher("p1")), { "p1" } },
        { "run starts at the first pusher", wrap("<log_level>1</log_level>" + pusher("p1") + pusher("p2")),
            { "p1", "p2" } },
        { "names in any case", wrap("<PUSHER><SRC>p1</SRC></PUSHER><Pusher><Src>p2</Src></Pusher>"),
            { "p1", "p2" } },
        { "nested pushers do not count", wrap("<group>" + pusher("p0") + "</group>"), {} },
        { "root without pusher", "<anything><log_level>3</log_level></anything>", {} },
        { "empty root", "<config/>", {} },
        { "comment between pushers", wrap(pusher("p1") + "<!-- x -->" + pusher("p2")), { "p1", "p2" } },
    };
    for (const auto& c : cases) {
        // A parse appends, so without the reset the pushers of the row before would fill the two
        // places and the next row would see them.
        rtsp_config_reset();
        // The parse also succeeds when no pusher is stored. A well-formed document with an empty
        // list is not an error, which is why the list is checked separately.
        EXPECT_TRUE(parse(c.xml)) << c.what;
        EXPECT_EQ(sources(), c.srcs) << c.what;
    }
}

TEST_F(ConfigTest, ParseAppendsButNeverExceedsTwoPushers)
{
    ASSERT_TRUE(parse(wrap(pusher("p1"))));
    // The limit counts the stored list, not the pushers of one call: p1 is already there, so p2
    // takes the last place and p3 is dropped.
    ASSERT_TRUE(parse(wrap(pusher("p2") + pusher("p3"))));
    EXPECT_EQ(sources(), (std::vector<std::string> { "p1", "p2" }));
    // Freeing must also clear the list head, because the fixture's reset runs after this and would
    // otherwise meet records that are gone.
    free_pusher_configs();
    EXPECT_EQ(pusher_settings().pushers, nullptr);
}

// Used as the body of rows that configure video or audio but are not about ports. Over TCP or UDP
// a configured medium without a valid port gets the pusher refused, and the row would then have no
// record to look at; an RTSP target needs no port.
const std::string kRtsp = "<transfer><mode>RTSP</mode></transfer>";

// One pusher with the given body; the check sees the stored record.
struct PusherCase {
    const char* what;
    std::string body;
    // Gets the one stored record. The reference is valid until the next row's reset, so a check
    // must not keep it.
    std::function<void(const PusherConfig&)> check;
};

// A row passes through three stages: its body is wrapped into a single pusher, the document must
// parse and store exactly one record, and then the row's own check looks at the fields it cares
// about.
TEST_F(ConfigTest, PusherValues)
{
    const PusherCase cases[] = {
        { "channels 6 clamps to 2", kRtsp + "<audio><channels>6</channels></audio>",
            [](const PusherConfig& p) { EXPECT_EQ(p.audio.channels, 2); } },
        { "channels -1 clamps to 0", kRtsp + "<audio><channels>-1</channels></audio>",
            [](const PusherConfig& p) { EXPECT_EQ(p.audio.channels, 0); } },
        { "negative video numbers become 0",
            kRtsp
                + "<video><width>-5</width><height>-1</height><bitrate>-9</bitrate><framerate>-25</framerate></video>",
            [](const PusherConfig& p) {
                // A negative size or rate is stored as 0, the same value a missing element leaves,
                // so later code cannot tell the two apart in the record.
                EXPECT_EQ(p.video.width, 0);
                EXPECT_EQ(p.video.height, 0);
                EXPECT_EQ(p.video.bitrate, 0);
                EXPECT_EQ(p.video.framerate, 0.0);
            } },
        { "negative audio numbers become 0",
            kRtsp + "<audio><samplerate>-8000</samplerate><bitrate>-1</bitrate></audio>",
            [](const PusherConfig& p) {
                EXPECT_EQ(p.audio.samplerate, 0);
                EXPECT_EQ(p.audio.bitrate, 0);
            } },
        { "strtol rules", kRtsp + "<video><width> +640px</width><height>abc</height><bitrate>0x10</bitrate></video>",
            [](const PusherConfig& p) {
                // The number is read in base ten: leading blanks are skipped, a sign is taken and
                // reading stops at the first character that is no digit. So " +640px" gives 640,
                // "abc" has no digits and gives 0, and "0x10" stops at the x after its leading 0.
                EXPECT_EQ(p.video.width, 640);
                EXPECT_EQ(p.video.height, 0);
                EXPECT_EQ(p.video.bitrate, 0); // decimal only
            } },
        { "out of range numbers saturate", kRtsp + "<video><width>99999999999999</width></video>",
            [](const PusherConfig& p) { EXPECT_EQ(p.video.width, 2147483647); } },
        { "framerate strtod", kRtsp + "<video><framerate>12.5fps</framerate></video>",
            [](const PusherConfig& p) { EXPECT_DOUBLE_EQ(p.video.framerate, 12.5); } },
        { "ports of media not configured are not checked", "<transfer><vport>-7</vport><aport>70000</aport></transfer>",
            [](const PusherConfig& p) {
                // With neither a video nor an audio element no port is needed, so the pusher is
                // kept and the numbers are stored as read. Code that uses a port must therefore
                // rely on the medium's flag and not on the field being within range.
                EXPECT_EQ(p.transfer.vport, -7);
                EXPECT_EQ(p.transfer.aport, 70000);
            } },
        { "metadata 2 leaves the flag clear, srtp 3 sets it", "<metadata>2</metadata><srtp>3</srtp>",
            [](const PusherConfig& p) { EXPECT_EQ(p.flags, PUSHER_FLAG_SRTP); } },
        { "metadata 1 srtp 0", "<metadata>1</metadata><srtp>0</srtp>",
            [](const PusherConfig& p) { EXPECT_EQ(p.flags, PUSHER_FLAG_METADATA); } },
        { "source transport by word, any case", kRtsp + "<src_transport>udp</src_transport>",
            [](const PusherConfig& p) { EXPECT_EQ(p.src_transport, SOURCE_TRANSPORT_UDP); } },
        { "source transport multicast", kRtsp + "<src_transport>MULTICAST</src_transport>",
            [](const PusherConfig& p) { EXPECT_EQ(p.src_transport, SOURCE_TRANSPORT_MULTICAST); } },
        { "video and audio without codec still set flags", kRtsp + "<video/><audio></audio>",
            [](const PusherConfig& p) {
                // An empty element is enough to set the flag; the codec stays at its none value. A
                // set flag does not mean that a codec was chosen.
                EXPECT_EQ(p.flags, PUSHER_FLAG_VIDEO | PUSHER_FLAG_AUDIO);
                EXPECT_EQ(p.video.codec, VIDEO_CODEC_NONE);
                EXPECT_EQ(p.audio.codec, AUDIO_CODEC_NONE);
            } },
        { "no optional groups", "",
            [](const PusherConfig& p) {
                // With no transfer group the mode is TCP, and the pusher is still accepted because
                // no medium is there to need a port.
                EXPECT_EQ(p.flags, 0);
                EXPECT_EQ(p.src_transport, SOURCE_TRANSPORT_TCP);
                EXPECT_EQ(p.transfer.mode, TRANSFER_TCP);
                EXPECT_STREQ(p.transfer.rtspurl, "");
            } },
        { "names in any case", "<Transfer><MODE>rtsp</MODE><RtspUrl>rtsp://h/x</RtspUrl></Transfer>",
            [](const PusherConfig& p) {
                // Element names and the mode word are matched without regard to case, while the
                // text of the address is kept exactly as written.
                EXPECT_EQ(p.transfer.mode, TRANSFER_RTSP);
                EXPECT_STREQ(p.transfer.rtspurl, "rtsp://h/x");
            } },
        { "unknown mode is -1", "<transfer><mode>http</mode></transfer>",
            [](const PusherConfig& p) { EXPECT_EQ(p.transfer.mode, -1); } },
        { "mode without text stays TCP", "<transfer><mode/></transfer>",
            [](const PusherConfig& p) { EXPECT_EQ(p.transfer.mode, TRANSFER_TCP); } },
        { "first of a duplicated key counts",
            "<transfer><mode>RTSP</mode><user>first</user><user>second</user></transfer>"
            "<video><width>1</width><width>2</width></video>",
            [](const PusherConfig& p) {
                // The second user and the second width are ignored; a later duplicate does not
                // overwrite the first.
                EXPECT_STREQ(p.transfer.user, "first");
                EXPECT_EQ(p.video.width, 1);
            } },
        { "first transfer group counts",
            "<transfer><ip>1.1.1.1</ip></transfer><transfer><ip>2.2.2.2</ip><vport>9</vport></transfer>",
            [](const PusherConfig& p) {
                // A second transfer group is passed over as a whole. Its vport 9 does not fill the
                // gap left by the first group, so the port stays 0.
                EXPECT_STREQ(p.transfer.ip, "1.1.1.1");
                EXPECT_EQ(p.transfer.vport, 0);
            } },
        { "texts exactly fitting",
            "<transfer><rtspurl>" + std::string(255, 'u') + "</rtspurl><user>" + std::string(255, 'n')
                + "</user><pass>" + std::string(255, 'p') + "</pass><ip>" + std::string(63, 'i') + "</ip></transfer>",
            [](const PusherConfig& p) {
                // These are the longest texts accepted, 255 bytes and 63 for the address. One byte
                // more gets the pusher refused, as the next test shows. Comparing whole strings
                // also shows that nothing was cut off and that the terminating zero is in place.
                EXPECT_EQ(std::string(p.transfer.rtspurl), std::string(255, 'u'));
                EXPECT_EQ(std::string(p.transfer.user), std::string(255, 'n'));
                EXPECT_EQ(std::string(p.transfer.pass), std::string(255, 'p'));
                EXPECT_EQ(std::string(p.transfer.ip), std::string(63, 'i'));
            } },
        { "CDATA text", "<transfer><pass><![CDATA[p&w>]]></pass></transfer>",
            [](const PusherConfig& p) { EXPECT_STREQ(p.transfer.pass, "p&w>"); } },
        { "references in texts", "<transfer><pass>p&amp;ss&lt;&#x263A;</pass></transfer>",
            [](const PusherConfig& p) { EXPECT_STREQ(p.transfer.pass, "p&ss<\xE2\x98\xBA"); } },
    };
    for (const auto& c : cases) {
        rtsp_config_reset();
        ASSERT_TRUE(parse(wrap(pusher("src", c.body)))) << c.what;
        const auto list = pushers();
        // Guards the access to list[0] below; a pusher that was refused leaves the list empty
        // although the parse succeeded.
        ASSERT_EQ(list.size(), 1u) << c.what;
        // The checks run inside the row's own function, where the row's name is not known. The
        // trace adds it to any failure reported there.
        SCOPED_TRACE(c.what);
        c.check(*list[0]);
    }
}

// The lines the reader logged, each from its level name on ("[WARN] ...").
std::vector<std::string> logged_lines(const std::string& log)
{
    std::vector<std::string> out;
    // A log line holds " : [" just before its level name, so that text marks where a line of
    // interest begins. What stands in front of it is not returned, and the expected lists need not
    // know it.
    for (size_t at = log.find(" : ["); at != std::string::npos; at = log.find(" : [", at + 1)) {
        const size_t end = log.find("\r\n", at);
        // Adding 3 skips the blank, colon and blank but keeps the bracket. With the mark at 10 and
        // the line end at 40, 27 characters from position 13 are taken. If no line end follows,
        // the count is still huge and substr stops at the end of the text.
        out.push_back(log.substr(at + 3, end - at - 3));
    }
    return out;
}

// Values the reader cannot take as they are: the pusher is refused (one line
// on standard output and in the log), or the value is read with a warning.
// Nothing is logged before rtsp_config_log_notes, which runs once the log
// settings of the same file are in force.
TEST_F(ConfigTest, ValuesThatAreRefusedOrWarnedAbout)
{
    // The transfer element is left open on purpose: a row appends its ports and then closes the
    // element itself.
    const std::string udp = "<transfer><mode>UDP</mode><ip>127.0.0.1</ip>";
    const std::string video = "<video><codec>H264</codec></video>";
    // One byte longer than a password may be, and made of a single repeated letter so that any
    // part of it is easy to find in the output.
    const std::string secret(256, 'S');
    struct Case {
        const char* what;
        std::string inner; // inside the root element
        bool kept; // the pusher is stored
        std::string out; // standard output
        // Compared as a complete list, so a surplus line, a missing one or a different order fails
        // the row.
        std::vector<std::string> log;
    };
    // The log line is this prefix followed by the reason. Standard output shows the same reason
    // without level and function name, ended by a carriage return and a line feed.
    const std::string refused = "[ERROR] rtsp_read_config, pusher 1 refused: ";
    const std::string warn = "[WARN] rtsp_read_config, ";
    // A bad port refuses a pusher only if it is needed: vport for video, aport for audio, and not
    // over RTSP. Elsewhere it is a warning, as with vport 0 beside an audio element alone. Texts
    // that are too long or hold a zero byte refuse the pusher as well, whereas odd numbers and
    // frame rates are replaced or read as far as they go. Blanks around a number and a plus sign
    // draw no warning.
    const Case cases[] = {
        // Ports of a plain RTP destination.
        { "vport beyond 16 bits", pusher(kAnyFile, udp + "<vport>70010</vport></transfer>" + video), false,
            "pusher 1 refused: transfer/vport \"70010\" is not a port (1-65535)\r\n",
            { refused + "transfer/vport \"70010\" is not a port (1-65535)" } },
        { "aport beyond any int", pusher(kAnyFile, udp + "<aport> 99999999999999999999 </aport></transfer><audio/>"), false,
            "pusher 1 refused: transfer/aport \"99999999999999999999\" is not a port (1-65535)\r\n",
            { refused + "transfer/aport \"99999999999999999999\" is not a port (1-65535)" } },
        { "negative vport over TCP", pusher(kAnyFile, "<transfer><vport>-7</vport></transfer>" + video), false,
            "pusher 1 refused: transfer/vport \"-7\" is not a port (1-65535)\r\n",
            { refused + "transfer/vport \"-7\" is not a port (1-65535)" } },
        { "no vport at all", pusher(kAnyFile, video), false, "pusher 1 refused: transfer/vport is missing\r\n",
            { refused + "transfer/vport is missing" } },
        { "second pusher refused, first kept",
            pusher(kAnyFile, udp + "<vport>1</vport></transfer>" + video)
                + pusher("b", udp + "<vport>65536</vport></transfer>" + video),
            true, "pusher 2 refused: transfer/vport \"65536\" is not a port (1-65535)\r\n",
            { "[ERROR] rtsp_read_config, pusher 2 refused: transfer/vport \"65536\" is not a port (1-65535)" } },
        { "edges of the port range",
            pusher(kAnyFile, udp + "<vport>65535</vport><aport>1</aport></transfer><video/><audio/>"), true, "", {} },
        { "only configured media need a port",
            pusher(kAnyFile, udp + "<vport>0</vport><aport>5002</aport></transfer><audio/>"), true, "",
            { warn + "pusher 1: transfer/vport \"0\" is not a port (1-65535)" } },
        { "RTSP needs no port", pusher(kAnyFile, "<transfer><mode>RTSP</mode><vport>70000</vport></transfer>" + video),
            true, "", { warn + "pusher 1: transfer/vport \"70000\" is not a port (1-65535)" } },
        // Texts that do not fit their field.
        { "long source", pusher(std::string(10030, 's')), false,
            "pusher 1 refused: src is 10030 bytes long, at most 255 fit\r\n",
            { refused + "src is 10030 bytes long, at most 255 fit" } },
        { "long password, not shown", pusher(kAnyFile, "<transfer><pass>" + secret + "</pass></transfer>"), false,
            "pusher 1 refused: transfer/pass is 256 bytes long, at most 255 fit\r\n",
            { refused + "transfer/pass is 256 bytes long, at most 255 fit" } },
        { "long url", pusher(kAnyFile, "<transfer><rtspurl>" + std::string(256, 'u') + "</rtspurl></transfer>"), false,
            "pusher 1 refused: transfer/rtspurl is 256 bytes long, at most 255 fit\r\n",
            { refused + "transfer/rtspurl is 256 bytes long, at most 255 fit" } },
        { "long ip", pusher(kAnyFile, "<transfer><ip>" + std::string(64, '1') + "</ip></transfer>"), false,
            "pusher 1 refused: transfer/ip is 64 bytes long, at most 63 fit\r\n",
            { refused + "transfer/ip is 64 bytes long, at most 63 fit" } },
        { "zero byte inside a text", pusher(kAnyFile, "<transfer><user>" + std::string("ab\0cd", 5) + "</user></transfer>"),
            false, "pusher 1 refused: transfer/user holds a zero byte\r\n",
            { refused + "transfer/user holds a zero byte" } },
        // Frame rates outside (0, 240].
        { "unknown source transport", pusher("rtsp://cam/x", kRtsp + "<src_transport>SCTP</src_transport>"), true, "",
            { warn + "pusher 1: src_transport \"SCTP\" is not TCP, UDP or MULTICAST, TCP is used" } },
        { "framerate above 240", pusher(kAnyFile, kRtsp + "<video><framerate>1000</framerate></video>"), true, "",
            { warn + "pusher 1: video/framerate \"1000\" is above 240, 240 is used" } },
        { "framerate zero", pusher(kAnyFile, kRtsp + "<video><framerate>0</framerate></video>"), true, "",
            { warn + "pusher 1: video/framerate \"0\" is not above 0, left unset" } },
        { "framerate negative", pusher(kAnyFile, kRtsp + "<video><framerate>-25</framerate></video>"), true, "",
            { warn + "pusher 1: video/framerate \"-25\" is not above 0, left unset" } },
        { "framerate nan", pusher(kAnyFile, kRtsp + "<video><framerate>nan</framerate></video>"), true, "",
            { warn + "pusher 1: video/framerate \"nan\" is not a plain decimal number, read as nan",
                warn + "pusher 1: video/framerate \"nan\" is not above 0, left unset" } },
        { "framerate inf", pusher(kAnyFile, kRtsp + "<video><framerate>inf</framerate></video>"), true, "",
            { warn + "pusher 1: video/framerate \"inf\" is not a plain decimal number, read as inf",
                warn + "pusher 1: video/framerate \"inf\" is above 240, 240 is used" } },
        { "framerate in range", pusher(kAnyFile, kRtsp + "<video><framerate> 240 </framerate></video>"), true, "", {} },
        // Numbers that are not plain decimal are read as before, with a warning.
        { "integers", wrap("<loop_nums>0x10</loop_nums><log_level>2 </log_level><reconn_interval>+5</reconn_interval>"),
            false, "", { warn + "loop_nums \"0x10\" is not a plain decimal number, read as 0" } },
        { "decimal point in an integer", pusher(kAnyFile, kRtsp + "<video><width>25.5</width><height>-</height></video>"),
            true, "",
            { warn + "pusher 1: video/width \"25.5\" is not a plain decimal number, read as 25",
                warn + "pusher 1: video/height \"-\" is not a plain decimal number, read as 0" } },
        { "unit after a number", pusher(kAnyFile, kRtsp + "<video><framerate>25fps</framerate></video>"), true, "",
            { warn + "pusher 1: video/framerate \"25fps\" is not a plain decimal number, read as 25" } },
        { "exponent", pusher(kAnyFile, kRtsp + "<video><framerate>1e9</framerate></video>"), true, "",
            { warn + "pusher 1: video/framerate \"1e9\" is not a plain decimal number, read as 1e+09",
                warn + "pusher 1: video/framerate \"1e9\" is above 240, 240 is used" } },
        { "every element is checked",
            wrap("<log_enable>on</log_enable>"
                + pusher(kAnyFile,
                    "<transfer><mode>RTSP</mode><vport>1k</vport><aport>2k</aport></transfer>"
                    "<video><bitrate>2M</bitrate></video><audio><samplerate>8kHz</samplerate><channels>2ch</channels>"
                    "<bitrate>64k</bitrate></audio><metadata>yes</metadata><srtp>\n1\r\n</srtp>")),
            true, "",
            { warn + "log_enable \"on\" is not a plain decimal number, read as 0",
                warn + "pusher 1: transfer/vport \"1k\" is not a plain decimal number, read as 1",
                warn + "pusher 1: transfer/aport \"2k\" is not a plain decimal number, read as 2",
                warn + "pusher 1: video/bitrate \"2M\" is not a plain decimal number, read as 2",
                warn + "pusher 1: audio/samplerate \"8kHz\" is not a plain decimal number, read as 8",
                warn + "pusher 1: audio/bitrate \"64k\" is not a plain decimal number, read as 64",
                warn + "pusher 1: audio/channels \"2ch\" is not a plain decimal number, read as 2",
                warn + "pusher 1: metadata \"yes\" is not a plain decimal number, read as 0" } },
        { "a value cannot forge log lines", pusher(kAnyFile, kRtsp + "<video><width>1\n[ERROR] x</width></video>"), true,
            "", { warn + "pusher 1: video/width \"1?[ERROR] x\" is not a plain decimal number, read as 1" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rtsp_config_reset();
        vxtest::LogCapture log;
        // Asking rfind to search at position 0 tests whether the text begins with the root
        // element. Rows that set values outside a pusher bring their own root; wrapping them once
        // more would nest those settings a level too deep.
        const std::string xml = c.inner.rfind("<config>", 0) == 0 ? c.inner : wrap(c.inner);
        testing::internal::CaptureStdout();
        // A refused pusher does not make the parse fail. The refusal shows in the list, on
        // standard output and in the log, but not in this result.
        ASSERT_TRUE(parse(xml));
        // Text printed through the C library can still sit in the stdout buffer; flushing moves it
        // into the capture before the capture is read.
        std::fflush(stdout);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, c.out);
        // Kept means that at least one pusher is stored. The row with a refused second pusher
        // counts as kept because of its first, and the row with settings alone counts as not kept
        // because it has no pusher.
        EXPECT_EQ(pushers().empty(), !c.kept);
        EXPECT_EQ(logged_lines(log.text()), std::vector<std::string> {}) << "logged before the settings apply";
        rtsp_config_log_notes();
        // The lines come in the order in which the reader looks at the elements, not in document
        // order: one row writes channels before bitrate, yet the audio bitrate is reported first.
        // Changing the order of the reader's checks changes this list.
        EXPECT_EQ(logged_lines(log.text()), c.log);
        rtsp_config_log_notes(); // written once
        EXPECT_EQ(logged_lines(log.text()).size(), c.log.size());
        // Both outputs are searched, since a refusal goes to both. The message about the long
        // password gives its length, 256, but no part of its text. Four letters are looked for, as
        // a single S could occur in ordinary words.
        EXPECT_EQ((out + log.text()).find("SSSS"), std::string::npos) << "a password was shown";
    }
}

// Mistakes a person makes in a pusher: each is named in one line, with the
// element and its value, and is otherwise read as it always was. The same
// lines come from a file read for a reload.
TEST_F(ConfigTest, MistakesAreNamed)
{
    const std::string rtsp = "<transfer><mode>RTSP</mode><rtspurl>rtsp://127.0.0.1/live</rtspurl></transfer>";
    const std::string warn = "[WARN] rtsp_read_config, pusher 1: ";
    struct Case {
        const char* what;
        std::string xml;
        std::vector<std::string> log; // every line logged
    };
    const Case cases[] = {
        { "misspelled medium", pusher(kAnyFile, rtsp + "<vidoe><codec>H264</codec></vidoe>"),
            { warn + "vidoe is not an element of pusher, ignored" } },
        { "misspelled video setting", pusher(kAnyFile, rtsp + "<video><codec>H264</codec><bitrat>800</bitrat></video>"),
            { warn + "video/bitrat \"800\" is not an element of video, ignored" } },
        { "misspelled audio setting", pusher(kAnyFile, rtsp + "<audio><codec>AAC</codec><samplrate>8000</samplrate></audio>"),
            { warn + "audio/samplrate \"8000\" is not an element of audio, ignored" } },
        { "misspelled transfer setting",
            pusher(kAnyFile, "<transfer><mode>RTSP</mode><rtspur>rtsp://127.0.0.1/live</rtspur></transfer>"),
            { warn + "transfer/rtspur \"rtsp://127.0.0.1/live\" is not an element of transfer, ignored" } },
        { "misspelled source leaves the pusher out", "<pusher><scr>clip.mp4</scr>" + rtsp + "</pusher>",
            { warn + "scr \"clip.mp4\" is not an element of pusher, ignored",
                warn + "src is missing, the pusher is skipped" } },
        { "mode word", pusher(kAnyFile, "<transfer><mode>HTTP</mode></transfer><video/>"),
            { warn + "transfer/mode \"HTTP\" is not TCP, UDP or RTSP" } },
        { "port of an RTSP target", pusher(kAnyFile,
            "<transfer><mode>RTSP</mode><rtspurl>rtsp://127.0.0.1/live</rtspurl><vport>70000</vport></transfer>"),
            { warn + "transfer/vport \"70000\" is not a port (1-65535)" } },
        { "unused port out of range", pusher(kAnyFile, "<transfer><mode>UDP</mode><ip>127.0.0.1</ip><vport>5000</vport>"
                "<aport>65536</aport></transfer><video><codec>H264</codec></video>"),
            { warn + "transfer/aport \"65536\" is not a port (1-65535)" } },
        { "needed port out of range refuses the pusher",
            pusher(kAnyFile, "<transfer><mode>TCP</mode><ip>127.0.0.1</ip><vport>0</vport></transfer><video/>"),
            { "[ERROR] rtsp_read_config, pusher 1 refused: transfer/vport \"0\" is not a port (1-65535)" } },
        { "video codec word", pusher(kAnyFile, rtsp + "<video><codec>H246</codec></video>"),
            { warn + "video/codec \"H246\" is not a known codec (H264, MP4, JPEG, H265)" } },
        { "audio codec word", pusher(kAnyFile, rtsp + "<audio><codec>PCMU</codec></audio>"),
            { warn + "audio/codec \"PCMU\" is not a known codec (G711, G711A, G711U, G726, AAC, G722, OPUS)" } },
        { "missing file", pusher("/no/such/dir/clip.mp4", rtsp + "<video/>"),
            { warn + "src \"/no/such/dir/clip.mp4\" names no device, no URL and no existing file" } },
        { "what is right says nothing",
            pusher("videodevice0+audiodevice", rtsp + "<video><codec>h265</codec></video><audio><codec>g711u</codec>"
                "</audio>")
                + pusher("rtsp://127.0.0.1:8554/cam",
                    "<transfer><mode>RTSP</mode><rtspurl>rtsp://127.0.0.1/other</rtspurl></transfer>"
                    "<src_transport>UDP</src_transport>"),
            {} },
        { "any URL is not a file", pusher("udp://127.0.0.1:5000", rtsp), {} },
    };
    vxtest::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        read_at_start_and_reload(wrap(c.xml), dir,
            [&](const PusherConfig*, const std::string& logged) { EXPECT_EQ(logged_lines(logged), c.log); });
    }
}

// The limit on pushers and their names: what is stored, and the one line
// for each pusher that is not, at the start and at a reload alike.
TEST_F(ConfigTest, PusherLimitAndNames)
{
    const auto to = [](int n) { return "udp://127.0.0.1:" + std::to_string(5000 + n); };
    const auto named = [&](int n, const std::string& name) { return pusher(to(n), "<name>" + name + "</name>"); };
    std::string many;
    for (int i = 1; i <= 40; ++i) {
        many += pusher(to(i));
    }
    const std::string warn = "[WARN] rtsp_read_config, ";
    const std::string longest(64, 'n');
    struct Case {
        const char* what;
        std::string xml;
        int stored;
        std::vector<std::string> names; // of the stored pushers, in order
        std::vector<std::string> log;
    };
    const Case cases[] = {
        { "the default keeps two and names the third", pusher(to(1)) + pusher(to(2)) + pusher("rtsp://u:pw@127.0.0.1/c"),
            2, { "", "" }, { warn + "pusher 3 (src \"rtsp://127.0.0.1/c\") is over max_pushers 2, refused" } },
        { "a larger limit", "<max_pushers>32</max_pushers>" + many, 32, {},
            [&] {
                std::vector<std::string> lines;
                for (int i = 33; i <= 40; ++i) {
                    lines.push_back(warn + "pusher " + std::to_string(i) + " (src \"" + to(i)
                        + "\") is over max_pushers 32, refused");
                }
                return lines;
            }() },
        { "the largest limit", "<max_pushers>256</max_pushers>" + many, 40, {}, {} },
        { "zero keeps the default", "<max_pushers>0</max_pushers>" + many.substr(0, 3 * pusher(to(1)).size()), 2, {},
            { warn + "max_pushers \"0\" is not within 1-256, 2 is used",
                warn + "pusher 3 (src \"" + to(3) + "\") is over max_pushers 2, refused" } },
        { "over the ceiling keeps the default", "<max_pushers>257</max_pushers>" + pusher(to(1)), 1, { "" },
            { warn + "max_pushers \"257\" is not within 1-256, 2 is used" } },
        { "named over the limit is named by its name",
            "<max_pushers>1</max_pushers>" + named(1, "lobby") + named(2, "door"), 1, { "lobby" },
            { warn + "pusher 2 (\"door\") is over max_pushers 1, refused" } },
        { "names that are safe everywhere", named(1, "Lobby-cam_2.main") + named(2, longest), 2,
            { "Lobby-cam_2.main", longest }, {} },
        { "a duplicate names both and refuses the later",
            named(1, "lobby") + named(2, "lobby") + named(3, "door"), 2, { "lobby", "door" },
            { warn + "pusher 2: name \"lobby\" is already that of pusher 1, pusher 2 is refused" } },
        { "a space", named(1, "front door") + pusher(to(2)), 1, { "" },
            { warn + "pusher 1: name \"front door\" is not 1-64 letters, digits, '-', '_' or '.', the pusher is refused" } },
        { "a quote", named(1, "a\"b"), 0, {},
            { warn + "pusher 1: name \"a\"b\" is not 1-64 letters, digits, '-', '_' or '.', the pusher is refused" } },
        { "too long", named(1, longest + "n"), 0, {},
            { warn + "pusher 1: name \"" + longest.substr(0, 40) + "...\" is not 1-64 letters, digits, '-', '_' or '.', the pusher is refused" } },
    };
    vxtest::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        read_at_start_and_reload(wrap(c.xml), dir, [&](const PusherConfig* head, const std::string& logged) {
            std::vector<std::string> names;
            int stored = 0;
            for (const PusherConfig* p = head; p; p = p->next, ++stored) {
                names.emplace_back(p->name);
            }
            EXPECT_EQ(stored, c.stored);
            if (!c.names.empty() || c.stored == 0) {
                EXPECT_EQ(names, c.names);
            }
            EXPECT_EQ(logged_lines(logged), c.log);
        });
    }
}

// A file that cannot be used for a reload leaves the settings in force as
// they are and says why.
TEST_F(ConfigTest, LoadForReloadSaysWhy)
{
    vxtest::TempDir dir;
    // The closing config tag begins at column 29, after 8 + 8 + 12 characters, and the pusher is
    // still open there. The reported column 31 is the first letter of the tag's name, counted from
    // 1.
    vxtest::write_file(dir.file("broken.cfg"), "<config><pusher><src>x</src></config>");
    vxtest::write_file(dir.file("empty.cfg"), "");
    struct Case {
        std::string path;
        std::string why;
    };
    const Case cases[] = {
        { dir.file("missing.cfg"), "No such file or directory" },
        { dir.file("broken.cfg"), "not well-formed XML: error at line 1, column 31" },
        { dir.file("empty.cfg"), "the file is empty" },
        { dir.path(), "a directory, not a regular file" },
    };
    // Settings to be kept: one pusher and a loop count of 3. The failed loads below run one after
    // another without a reset, so a change made by any of them would show.
    ASSERT_TRUE(parse(wrap("<loop_nums>3</loop_nums>" + pusher("kept"))));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        PusherSettings next {};
        std::string why;
        EXPECT_FALSE(rtsp_load_config(c.path.c_str(), next, why));
        EXPECT_EQ(why, c.why);
        // A failed load leaves nothing in the record, so the caller has nothing to free.
        EXPECT_EQ(next.pushers, nullptr);
        EXPECT_EQ(sources(), std::vector<std::string> { "kept" });
        EXPECT_EQ(pusher_settings().loop_nums, 3);
    }
}

TEST_F(ConfigTest, GlobalSettings)
{
    struct Case {
        std::string inner;
        // The expected values stand in this order in a row; 0 is also what a setting has when its
        // element is missing or empty.
        int log_enable, log_level, loop_nums, reconn_interval;
    };
    // The first three rows show that log_enable keeps the low eight bits of the number: 256
    // becomes 0, 257 becomes 1 and -1 becomes 255. The loop count and the interval keep negative
    // values, -2 and -3 here, so the code that uses them has to deal with those.
    const Case cases[] = {
        { "<log_enable>256</log_enable>", 0, 0, 0, 0 },
        { "<log_enable>257</log_enable>", 1, 0, 0, 0 },
        { "<log_enable>-1</log_enable>", 255, 0, 0, 0 },
        { "<LOG_LEVEL>4</LOG_LEVEL><Loop_Nums>-2</Loop_Nums><reconn_interval>0</reconn_interval>", 0, 4, -2, 0 },
        { "<reconn_interval>-3</reconn_interval>", 0, 0, 0, -3 }, // kept as read; start-up applies the default
        { "<loop_nums>5</loop_nums><loop_nums>6</loop_nums>", 0, 0, 5, 0 },
        { "<log_level/><loop_nums>  7 times</loop_nums>", 0, 0, 7, 0 },
        { pusher("p") + "<log_level>5</log_level>", 0, 5, 0, 0 }, // order does not matter
    };
    for (const auto& c : cases) {
        // Puts settings that the next row does not mention back to 0, so a value from an earlier
        // row cannot pass as the result.
        rtsp_config_reset();
        ASSERT_TRUE(parse(wrap(c.inner))) << c.inner;
        const PusherSettings& s = pusher_settings();
        EXPECT_EQ(s.log_enable, c.log_enable) << c.inner;
        EXPECT_EQ(s.log_level, c.log_level) << c.inner;
        EXPECT_EQ(s.loop_nums, c.loop_nums) << c.inner;
        EXPECT_EQ(s.reconn_interval, c.reconn_interval) << c.inner;
    }
}

TEST_F(ConfigTest, StatusEndpointSettings)
{
    struct Case {
        std::string inner;
        bool enable;
        std::string ip;
        int port;
    };
    // A bad port or address switches the endpoint off even though enable is 1. The port is still
    // stored as read, 70000 or 0, while an address of 64 characters is not taken and the default
    // stays. Blanks around the address are trimmed, as " ::1 " shows.
    const Case cases[] = {
        { "", false, "127.0.0.1", 9120 }, // off unless asked for, loopback
        { "<status><enable>1</enable></status>", true, "127.0.0.1", 9120 },
        { "<STATUS><Enable>1</Enable><ip> ::1 </ip><port>9200</port></STATUS>", true, "::1", 9200 },
        { "<status><enable>0</enable><port>9300</port></status>", false, "127.0.0.1", 9300 },
        { "<status><enable>1</enable><port>70000</port></status>", false, "127.0.0.1", 70000 },
        { "<status><enable>1</enable><port>0</port></status>", false, "127.0.0.1", 0 },
        { "<status><enable>1</enable><ip>" + std::string(64, '1') + "</ip></status>", false, "127.0.0.1", 9120 },
    };
    for (const auto& c : cases) {
        rtsp_config_reset();
        ASSERT_TRUE(parse(wrap(c.inner + pusher("p")))) << c.inner;
        const StatusSettings& st = status_settings();
        EXPECT_EQ(st.enable, c.enable) << c.inner;
        EXPECT_EQ(std::string(st.ip), c.ip) << c.inner;
        EXPECT_EQ(st.port, c.port) << c.inner;
        // Whatever is wrong with the status group, the pusher beside it must still be stored.
        EXPECT_EQ(pushers().size(), 1u) << c.inner;
    }
    rtsp_config_reset();
    EXPECT_FALSE(status_settings().enable);
}

TEST_F(ConfigTest, ResetClearsEverything)
{
    // Sets the values to something other than their defaults first; otherwise the zeros below
    // would prove nothing, since the fixture already starts from a reset.
    ASSERT_TRUE(parse(wrap("<log_enable>1</log_enable><log_level>3</log_level>" + pusher("p1"))));
    rtsp_config_reset();
    const PusherSettings& s = pusher_settings();
    EXPECT_EQ(s.log_enable, 0);
    EXPECT_EQ(s.log_level, 0);
    EXPECT_EQ(s.pushers, nullptr);
}

// Uses no fixture, because words are turned into numbers here without reading or changing the
// stored settings.
TEST(ConfigWords, Tables)
{
    struct Case {
        const char* word;
        // Every word is given to all three functions, so a row also shows that a codec is not
        // taken for a mode and the other way round. An unknown mode gives -1, an unknown codec 0.
        int mode, video, audio;
    };
    // Case is ignored, but the whole word has to match: "H264 " with a trailing blank and "TCPX"
    // are unknown. Trimming is therefore up to the caller. "G711" without a letter stands for the
    // same codec as "G711A".
    const Case cases[] = {
        { "TCP", TRANSFER_TCP, 0, 0 },
        { "udp", TRANSFER_UDP, 0, 0 },
        { "Rtsp", TRANSFER_RTSP, 0, 0 },
        { "H264", -1, VIDEO_CODEC_H264, 0 },
        { "mp4", -1, VIDEO_CODEC_MP4, 0 },
        { "jpeg", -1, VIDEO_CODEC_JPEG, 0 },
        { "h265", -1, VIDEO_CODEC_H265, 0 },
        { "G711", -1, 0, AUDIO_CODEC_G711A },
        { "g711a", -1, 0, AUDIO_CODEC_G711A },
        { "G711U", -1, 0, AUDIO_CODEC_G711U },
        { "G726", -1, 0, AUDIO_CODEC_G726 },
        { "aac", -1, 0, AUDIO_CODEC_AAC },
        { "G722", -1, 0, AUDIO_CODEC_G722 },
        { "Opus", -1, 0, AUDIO_CODEC_OPUS },
        { "", -1, 0, 0 },
        { "H264 ", -1, 0, 0 },
        { "TCPX", -1, 0, 0 },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rtsp_parse_mode(c.word), c.mode) << c.word;
        EXPECT_EQ(rtsp_parse_video_codec(c.word), c.video) << c.word;
        EXPECT_EQ(rtsp_parse_audio_codec(c.word), c.audio) << c.word;
    }
    // A null pointer means that no word was given and yields the default, TCP. That differs from
    // an empty word, which the table above expects to be -1.
    EXPECT_EQ(rtsp_parse_mode(nullptr), TRANSFER_TCP);
    EXPECT_EQ(rtsp_parse_video_codec(nullptr), VIDEO_CODEC_NONE);
    EXPECT_EQ(rtsp_parse_audio_codec(nullptr), AUDIO_CODEC_NONE);
}

// Runs rtsp_read_config on another thread and waits a bounded time; a read
// that hangs is released by opening the FIFO for writing (when the path is
// one) so the test can end. Returns the result and what was printed.
struct ReadResult {
    bool ok;
    // Tells whether the read ended by itself within the limit; a read that had to be released
    // leaves this false even if it then returns.
    bool in_time;
    std::string out;
};

ReadResult read_bounded(const std::string& path)
{
    testing::internal::CaptureStdout();
    // The async policy forces a real thread. Under a deferred start wait_for would never report
    // ready, and a good read would look like one that hangs. The path is captured by reference,
    // which is fine because get() runs before this function returns.
    auto result = std::async(std::launch::async, [&] { return rtsp_read_config(path.c_str()); });
    // Taken before anything is done to release the reader, so the release cannot turn a hang into
    // a pass.
    const bool in_time = result.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    if (!in_time) {
        // Opening for writing lets a reader blocked in open go on, and closing again gives it the
        // end of the file. Without O_NONBLOCK this open could itself wait for a reader; with it, a
        // FIFO that has none makes the call fail and fd is negative.
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // Waits for the thread to finish, which has to happen before the capture ends or its late
    // output would be missed.
    const bool ok = result.get();
    std::fflush(stdout);
    return { ok, in_time, testing::internal::GetCapturedStdout() };
}

TEST_F(ConfigTest, ReadFailures)
{
    vxtest::TempDir dir;
    ASSERT_EQ(mkfifo(dir.file("fifo.cfg").c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string content; // written when `create`
        bool create;
        std::string out; // what standard output says
        std::string log; // what the log says ("" for nothing)
    };
    const std::string dirpath = dir.path();
    const Case cases[] = {
        { dir.file("missing.cfg"), "", false,
            "Config file " + dir.file("missing.cfg") + " can't be read: No such file or directory\r\n",
            "[ERROR] rtsp_read_config, " + dir.file("missing.cfg") + " can't be read: No such file or directory" },
        { dir.file("empty.cfg"), "", true, "Config file " + dir.file("empty.cfg") + " can't be read: the file is empty\r\n",
            "[ERROR] rtsp_read_config, " + dir.file("empty.cfg") + " can't be read: the file is empty" },
        { dir.file("blank.cfg"), "  \n", true,
            "Config file " + dir.file("blank.cfg") + " is not well-formed XML: error at line 2, column 1\r\n",
            "[ERROR] xxx_hxml_parse, err[-1] at line 2, column 1" },
        { dir.file("mismatch.cfg"), "<config>\n  <pusher>\n  </config>\n", true,
            "Config file " + dir.file("mismatch.cfg") + " is not well-formed XML: error at line 3, column 5\r\n",
            "[ERROR] xxx_hxml_parse, err[-1] at line 3, column 5" },
        { dir.file("unclosed.cfg"), "<config><pusher><src>x</src></pusher>", true,
            "Config file " + dir.file("unclosed.cfg") + " is not well-formed XML: error at line 1, column 38\r\n",
            "" },
        { dir.file("text.cfg"), "log_enable=1\n", true,
            "Config file " + dir.file("text.cfg") + " is not well-formed XML: error at line 1, column 1\r\n", "" },
        { dir.file("fifo.cfg"), "", false,
            "Config file " + dir.file("fifo.cfg") + " is a FIFO, not a regular file\r\n",
            "[ERROR] rtsp_read_config, " + dir.file("fifo.cfg") + " is a FIFO, not a regular file" },
        { dirpath, "", false, "Config file " + dirpath + " is a directory, not a regular file\r\n",
            "[ERROR] rtsp_read_config, " + dirpath + " is a directory, not a regular file" },
        { "/dev/zero", "", false, "Config file /dev/zero is a character device, not a regular file\r\n",
            "[ERROR] rtsp_read_config, /dev/zero is a character device, not a regular file" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        if (c.create) {
            vxtest::write_file(c.path, c.content);
        }
        vxtest::LogCapture log;
        const ReadResult r = read_bounded(c.path);
        EXPECT_TRUE(r.in_time) << "the read blocked";
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.out, c.out);
        if (!c.log.empty()) {
            EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
        }
        EXPECT_EQ(pusher_settings().pushers, nullptr);
    }
}

TEST_F(ConfigTest, RefusesHugeFiles)
{
    vxtest::TempDir dir;
    // Well-formed, but no configuration file is this large.
    std::string big = "<config><log_level>2</log_level><pad>" + std::string(2 * 1024 * 1024, 'x') + "</pad></config>";
    vxtest::write_file(dir.file("big.cfg"), big);
    EXPECT_FALSE(rtsp_read_config(dir.file("big.cfg").c_str()));
    // The level 2 stands in front of the padding, so 0 shows that the file was turned away as a
    // whole and not read up to some limit.
    EXPECT_EQ(pusher_settings().log_level, 0);

    // A sparse file with a length beyond any int must not be truncated into
    // a small positive size either.
    const std::string sparse = dir.file("sparse.cfg");
    vxtest::write_file(sparse, "<config><log_level>3</log_level></config>");
    // Extends the file to 4 GiB plus 64 bytes without writing them. The low 32 bits of that length
    // are 64, just enough for the 41 bytes of text, so a size cut to 32 bits would look like a
    // small, readable file. The LL suffix is needed because shifting a plain int by 32 is
    // undefined.
    ASSERT_EQ(truncate(sparse.c_str(), (1LL << 32) + 64), 0);
    EXPECT_FALSE(rtsp_read_config(sparse.c_str()));
    EXPECT_EQ(pusher_settings().log_level, 0);
}

TEST_F(ConfigTest, DefaultFileInTheCurrentDirectory)
{
    vxtest::TempDir dir;
    vxtest::write_file(dir.file("voxtrel.cfg"), wrap("<loop_nums>4</loop_nums>" + pusher("cwd")));
    char old_cwd[4096];
    ASSERT_NE(getcwd(old_cwd, sizeof(old_cwd)), nullptr);
    // The working directory belongs to the whole process. The results below are therefore stored
    // first and compared after the old directory is back, so that a failed comparison cannot leave
    // later tests in a temporary directory.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    // A null path and an empty one both stand for voxtrel.cfg in the current directory.
    const bool by_null = rtsp_read_config(nullptr);
    const int loops = pusher_settings().loop_nums;
    // Makes the second read stand on its own. Without it the pusher would be appended to the one
    // from the first read and the list would hold "cwd" twice.
    rtsp_config_reset();
    const bool by_empty = rtsp_read_config("");
    const auto srcs = sources();
    ASSERT_EQ(chdir(old_cwd), 0);
    EXPECT_TRUE(by_null);
    EXPECT_EQ(loops, 4);
    EXPECT_TRUE(by_empty);
    EXPECT_EQ(srcs, (std::vector<std::string> { "cwd" }));
}

TEST_F(ConfigTest, RejectsBadParseArguments)
{
    // An array and not a pointer to a literal, because the parser takes a writable buffer.
    char text[] = "<a/>";
    EXPECT_FALSE(rtsp_parse_config(nullptr, 0));
    EXPECT_FALSE(rtsp_parse_config(text, -1));
    // The length 4 covers the text without its terminating zero. A root element with nothing in it
    // is a valid configuration, so this shows that the two calls above fail because of their
    // arguments.
    EXPECT_TRUE(rtsp_parse_config(text, 4));
}

} // namespace
