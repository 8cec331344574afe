// The configuration reader: settings and pushers taken from XML text and
// from files.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "app/config.h"
#include "support/test_util.h"

namespace {

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override { rtsp_config_reset(); }
    void TearDown() override { rtsp_config_reset(); }

    static bool parse(const std::string& xml)
    {
        std::vector<char> buf(xml.begin(), xml.end());
        buf.push_back('\0');
        const bool ok = rtsp_parse_config(buf.data(), static_cast<int>(xml.size()));
        // Nothing may keep pointing into the text once the call returns.
        std::fill(buf.begin(), buf.end(), 'X');
        return ok;
    }

    static std::vector<const PusherConfig*> pushers()
    {
        std::vector<const PusherConfig*> out;
        for (const PusherConfig* p = rtsp_settings().pushers; p && out.size() < 10; p = p->next) {
            out.push_back(p);
        }
        return out;
    }

    static std::vector<std::string> sources()
    {
        std::vector<std::string> out;
        for (const PusherConfig* p : pushers()) {
            out.emplace_back(p->src);
        }
        return out;
    }
};

std::string pusher(const std::string& src, const std::string& body = "")
{
    return "<pusher><src>" + src + "</src>" + body + "</pusher>";
}

std::string wrap(const std::string& inner) { return "<config>" + inner + "</config>"; }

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

TEST_F(ConfigTest, ReadsARealisticFile)
{
    vxtest::TempDir dir;
    vxtest::write_file(dir.file("voxtrel.cfg"), kRealistic);
    ASSERT_TRUE(rtsp_read_config(dir.file("voxtrel.cfg").c_str()));

    const PusherSettings& s = rtsp_settings();
    EXPECT_EQ(s.log_enable, 1);
    EXPECT_EQ(s.log_level, 2);
    EXPECT_EQ(s.loop_nums, 3);
    EXPECT_EQ(s.reconn_interval, 10);

    const auto list = pushers();
    ASSERT_EQ(list.size(), 2u);
    const PusherConfig& f = *list[0];
    EXPECT_STREQ(f.src, "/var/media/clip.mp4");
    EXPECT_EQ(f.transfer.mode, TRANSFER_RTSP);
    EXPECT_STREQ(f.transfer.rtspurl, "rtsp://127.0.0.1:8554/live/clip");
    EXPECT_STREQ(f.transfer.user, "admin");
    EXPECT_STREQ(f.transfer.pass, "secret");
    EXPECT_STREQ(f.transfer.ip, "");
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
    EXPECT_EQ(c.next, nullptr);
    EXPECT_STREQ(c.src, "videodevice");
    EXPECT_EQ(c.transfer.mode, TRANSFER_UDP);
    EXPECT_STREQ(c.transfer.ip, "127.0.0.1");
    EXPECT_EQ(c.transfer.vport, 5000);
    EXPECT_EQ(c.transfer.aport, 5002);
    EXPECT_EQ(c.flags, PUSHER_FLAG_VIDEO);
    EXPECT_EQ(c.video.codec, VIDEO_CODEC_H265);
    EXPECT_EQ(c.video.width, 0);
    EXPECT_EQ(c.audio.codec, AUDIO_CODEC_NONE);
}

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
        rtsp_config_reset();
        EXPECT_TRUE(parse(c.xml)) << c.what;
        EXPECT_EQ(sources(), c.srcs) << c.what;
    }
}

TEST_F(ConfigTest, ParseAppendsButNeverExceedsTwoPushers)
{
    ASSERT_TRUE(parse(wrap(pusher("p1"))));
    ASSERT_TRUE(parse(wrap(pusher("p2") + pusher("p3"))));
    EXPECT_EQ(sources(), (std::vector<std::string> { "p1", "p2" }));
    rtsp_free_pushers();
    EXPECT_EQ(rtsp_settings().pushers, nullptr);
}

// One pusher with the given body; the check sees the stored record.
struct PusherCase {
    const char* what;
    std::string body;
    std::function<void(const PusherConfig&)> check;
};

TEST_F(ConfigTest, PusherValues)
{
    const PusherCase cases[] = {
        { "channels 6 clamps to 2", "<audio><channels>6</channels></audio>",
            [](const PusherConfig& p) { EXPECT_EQ(p.audio.channels, 2); } },
        { "channels -1 clamps to 0", "<audio><channels>-1</channels></audio>",
            [](const PusherConfig& p) { EXPECT_EQ(p.audio.channels, 0); } },
        { "negative video numbers become 0",
            "<video><width>-5</width><height>-1</height><bitrate>-9</bitrate><framerate>-25</framerate></video>",
            [](const PusherConfig& p) {
                EXPECT_EQ(p.video.width, 0);
                EXPECT_EQ(p.video.height, 0);
                EXPECT_EQ(p.video.bitrate, 0);
                EXPECT_EQ(p.video.framerate, 0.0);
            } },
        { "negative audio numbers become 0", "<audio><samplerate>-8000</samplerate><bitrate>-1</bitrate></audio>",
            [](const PusherConfig& p) {
                EXPECT_EQ(p.audio.samplerate, 0);
                EXPECT_EQ(p.audio.bitrate, 0);
            } },
        { "strtol rules", "<video><width> +640px</width><height>abc</height><bitrate>0x10</bitrate></video>",
            [](const PusherConfig& p) {
                EXPECT_EQ(p.video.width, 640);
                EXPECT_EQ(p.video.height, 0);
                EXPECT_EQ(p.video.bitrate, 0); // decimal only
            } },
        { "out of range numbers saturate", "<video><width>99999999999999</width></video>",
            [](const PusherConfig& p) { EXPECT_EQ(p.video.width, 2147483647); } },
        { "framerate strtod", "<video><framerate>12.5fps</framerate></video>",
            [](const PusherConfig& p) { EXPECT_DOUBLE_EQ(p.video.framerate, 12.5); } },
        { "framerate nan and inf become 0", "<video><framerate>nan</framerate></video>",
            [](const PusherConfig& p) { EXPECT_EQ(p.video.framerate, 0.0); } },
        { "framerate inf becomes 0", "<video><framerate>inf</framerate></video>",
            [](const PusherConfig& p) { EXPECT_EQ(p.video.framerate, 0.0); } },
        { "ports are not range-checked", "<transfer><vport>-7</vport><aport>70000</aport></transfer>",
            [](const PusherConfig& p) {
                EXPECT_EQ(p.transfer.vport, -7);
                EXPECT_EQ(p.transfer.aport, 70000);
            } },
        { "metadata 2 leaves the flag clear, srtp 3 sets it", "<metadata>2</metadata><srtp>3</srtp>",
            [](const PusherConfig& p) { EXPECT_EQ(p.flags, PUSHER_FLAG_SRTP); } },
        { "metadata 1 srtp 0", "<metadata>1</metadata><srtp>0</srtp>",
            [](const PusherConfig& p) { EXPECT_EQ(p.flags, PUSHER_FLAG_METADATA); } },
        { "video and audio without codec still set flags", "<video/><audio></audio>",
            [](const PusherConfig& p) {
                EXPECT_EQ(p.flags, PUSHER_FLAG_VIDEO | PUSHER_FLAG_AUDIO);
                EXPECT_EQ(p.video.codec, VIDEO_CODEC_NONE);
                EXPECT_EQ(p.audio.codec, AUDIO_CODEC_NONE);
            } },
        { "no optional groups", "",
            [](const PusherConfig& p) {
                EXPECT_EQ(p.flags, 0);
                EXPECT_EQ(p.transfer.mode, TRANSFER_TCP);
                EXPECT_STREQ(p.transfer.rtspurl, "");
            } },
        { "names in any case", "<Transfer><MODE>rtsp</MODE><RtspUrl>rtsp://h/x</RtspUrl></Transfer>",
            [](const PusherConfig& p) {
                EXPECT_EQ(p.transfer.mode, TRANSFER_RTSP);
                EXPECT_STREQ(p.transfer.rtspurl, "rtsp://h/x");
            } },
        { "unknown mode is -1", "<transfer><mode>http</mode></transfer>",
            [](const PusherConfig& p) { EXPECT_EQ(p.transfer.mode, -1); } },
        { "mode without text stays TCP", "<transfer><mode/></transfer>",
            [](const PusherConfig& p) { EXPECT_EQ(p.transfer.mode, TRANSFER_TCP); } },
        { "first of a duplicated key counts",
            "<transfer><user>first</user><user>second</user></transfer><video><width>1</width><width>2</width></video>",
            [](const PusherConfig& p) {
                EXPECT_STREQ(p.transfer.user, "first");
                EXPECT_EQ(p.video.width, 1);
            } },
        { "first transfer group counts",
            "<transfer><ip>1.1.1.1</ip></transfer><transfer><ip>2.2.2.2</ip><vport>9</vport></transfer>",
            [](const PusherConfig& p) {
                EXPECT_STREQ(p.transfer.ip, "1.1.1.1");
                EXPECT_EQ(p.transfer.vport, 0);
            } },
        { "long texts are cut and terminated",
            "<transfer><rtspurl>" + std::string(400, 'u') + "</rtspurl><user>" + std::string(40, 'n')
                + "</user><pass>" + std::string(32, 'p') + "</pass><ip>" + std::string(64, 'i') + "</ip></transfer>",
            [](const PusherConfig& p) {
                EXPECT_EQ(std::string(p.transfer.rtspurl), std::string(255, 'u'));
                EXPECT_EQ(std::string(p.transfer.user), std::string(31, 'n'));
                EXPECT_EQ(std::string(p.transfer.pass), std::string(31, 'p'));
                EXPECT_EQ(std::string(p.transfer.ip), std::string(63, 'i'));
                EXPECT_EQ(p.transfer.vport, 0); // nothing spilled into the next field
            } },
        { "text exactly fitting", "<transfer><user>" + std::string(31, 'n') + "</user></transfer>",
            [](const PusherConfig& p) { EXPECT_EQ(std::string(p.transfer.user), std::string(31, 'n')); } },
        { "CDATA text", "<transfer><pass><![CDATA[p&w>]]></pass></transfer>",
            [](const PusherConfig& p) { EXPECT_STREQ(p.transfer.pass, "p&w>"); } },
    };
    for (const auto& c : cases) {
        rtsp_config_reset();
        ASSERT_TRUE(parse(wrap(pusher("src", c.body)))) << c.what;
        const auto list = pushers();
        ASSERT_EQ(list.size(), 1u) << c.what;
        SCOPED_TRACE(c.what);
        c.check(*list[0]);
    }
}

TEST_F(ConfigTest, LongSourceIsCut)
{
    ASSERT_TRUE(parse(wrap(pusher(std::string(300, 's')))));
    ASSERT_EQ(pushers().size(), 1u);
    EXPECT_EQ(std::string(pushers()[0]->src), std::string(255, 's'));
}

TEST_F(ConfigTest, GlobalSettings)
{
    struct Case {
        std::string inner;
        int log_enable, log_level, loop_nums, reconn_interval;
    };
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
        rtsp_config_reset();
        ASSERT_TRUE(parse(wrap(c.inner))) << c.inner;
        const PusherSettings& s = rtsp_settings();
        EXPECT_EQ(s.log_enable, c.log_enable) << c.inner;
        EXPECT_EQ(s.log_level, c.log_level) << c.inner;
        EXPECT_EQ(s.loop_nums, c.loop_nums) << c.inner;
        EXPECT_EQ(s.reconn_interval, c.reconn_interval) << c.inner;
    }
}

TEST_F(ConfigTest, ResetClearsEverything)
{
    ASSERT_TRUE(parse(wrap("<log_enable>1</log_enable><log_level>3</log_level>" + pusher("p1"))));
    rtsp_config_reset();
    const PusherSettings& s = rtsp_settings();
    EXPECT_EQ(s.log_enable, 0);
    EXPECT_EQ(s.log_level, 0);
    EXPECT_EQ(s.pushers, nullptr);
}

TEST(ConfigWords, Tables)
{
    struct Case {
        const char* word;
        int mode, video, audio;
    };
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
    EXPECT_EQ(rtsp_parse_mode(nullptr), TRANSFER_TCP);
    EXPECT_EQ(rtsp_parse_video_codec(nullptr), VIDEO_CODEC_NONE);
    EXPECT_EQ(rtsp_parse_audio_codec(nullptr), AUDIO_CODEC_NONE);
}

TEST_F(ConfigTest, ReadFailures)
{
    vxtest::TempDir dir;
    struct Case {
        const char* name;
        std::string content; // "" with `create` false: no file at all
        bool create;
    };
    const Case cases[] = {
        { "missing.cfg", "", false },
        { "empty.cfg", "", true },
        { "blank.cfg", "  \n", true },
        { "unclosed.cfg", "<config><pusher><src>x</src></pusher>", true },
        { "mismatch.cfg", "<config></cfg>", true },
        { "text.cfg", "log_enable=1\n", true },
        { "mixed.cfg", "<config>text<a/></config>", true },
    };
    for (const auto& c : cases) {
        if (c.create) {
            vxtest::write_file(dir.file(c.name), c.content);
        }
        EXPECT_FALSE(rtsp_read_config(dir.file(c.name).c_str())) << c.name;
        EXPECT_EQ(rtsp_settings().pushers, nullptr) << c.name;
    }
    // A directory opens but cannot be read as a file.
    EXPECT_FALSE(rtsp_read_config(dir.path().c_str()));
}

TEST_F(ConfigTest, RefusesHugeFiles)
{
    vxtest::TempDir dir;
    // Well-formed, but no configuration file is this large.
    std::string big = "<config><log_level>2</log_level><pad>" + std::string(2 * 1024 * 1024, 'x') + "</pad></config>";
    vxtest::write_file(dir.file("big.cfg"), big);
    EXPECT_FALSE(rtsp_read_config(dir.file("big.cfg").c_str()));
    EXPECT_EQ(rtsp_settings().log_level, 0);

    // A sparse file with a length beyond any int must not be truncated into
    // a small positive size either.
    const std::string sparse = dir.file("sparse.cfg");
    vxtest::write_file(sparse, "<config><log_level>3</log_level></config>");
    ASSERT_EQ(truncate(sparse.c_str(), (1LL << 32) + 64), 0);
    EXPECT_FALSE(rtsp_read_config(sparse.c_str()));
    EXPECT_EQ(rtsp_settings().log_level, 0);
}

TEST_F(ConfigTest, DefaultFileInTheCurrentDirectory)
{
    vxtest::TempDir dir;
    vxtest::write_file(dir.file("voxtrel.cfg"), wrap("<loop_nums>4</loop_nums>" + pusher("cwd")));
    char old_cwd[4096];
    ASSERT_NE(getcwd(old_cwd, sizeof(old_cwd)), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    const bool by_null = rtsp_read_config(nullptr);
    const int loops = rtsp_settings().loop_nums;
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
    char text[] = "<a/>";
    EXPECT_FALSE(rtsp_parse_config(nullptr, 0));
    EXPECT_FALSE(rtsp_parse_config(text, -1));
    EXPECT_TRUE(rtsp_parse_config(text, 4));
}

} // namespace
