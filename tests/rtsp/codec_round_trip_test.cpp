// Every row of the codec table the whole way round: the configuration word
// names the codec, the pusher announces it in an "a=rtpmap:" line, a
// playing client that reads that line in a DESCRIBE answer arrives at the
// same codec (with the format the pusher sends), and the libavcodec id maps
// back and forth. A row added without its receive side, word or id fails
// here.

#include "app/config.h"
#include "base/net_buf.h"
#include "media/codec_map.h"
#include "rtp/codec_table.h"
#include "rtsp/rtsp_msg.h"
#include "rtsp/rtsp_pull.h"
#include "rtsp/rtsp_pull_rx.h"
#include "rtsp/rtsp_session.h"
#include "rtsp/rtsp_srtp.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace {

// A dynamic payload type no row uses, so only the name can tell the codec.
constexpr int kOtherDynamicPt = 110;

std::string lower(std::string text)
{
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// What a playing client reads from a DESCRIBE answer with one medium.
struct Described {
    int video_codec = 0;
    int audio_codec = 0;
    int sample_rate = 0;
    int channels = 0;
    int g726_bits = 0;
};

class CodecTableRoundTrip : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sys_buf_init(8));
        ASSERT_TRUE(rtsp_msg_buf_init(8));
    }
    void TearDown() override
    {
        rtsp_msg_buf_deinit();
        sys_buf_deinit();
    }

    static Described describe(const std::string& media)
    {
        const std::string sdp = "v=0\r\ns=x\r\nt=0 0\r\n" + media;
        RTSP_MSG* msg = rtsp_get_msg_buf();
        EXPECT_NE(msg, nullptr);
        if (!msg) {
            return {};
        }
        char* body = msg->msg_buf + msg->buf_offset;
        std::memcpy(body, sdp.c_str(), sdp.size() + 1);
        rtsp_msg_parse_part2(body, static_cast<int>(sdp.size()), msg);
        RcuaSession s;
        rtsp_parse_media_info(&s, msg);
        const Described d { s.video_codec, s.audio_codec, s.sample_rate, s.channels, s.g726_bits };
        rcua_srtp_free(&s);
        std::free(s.aac_config);
        rtsp_free_msg(msg);
        return d;
    }
};

// The format the pusher sends a row at: its own where it has one, else a
// rate and channel count a receiver cannot have guessed.
CodecFormat sent_format(const CodecInfo& c)
{
    constexpr int kBitrate = 24; // G.726: 3-bit code words
    return { c.format.rate != 0 ? c.format.rate : 44100, c.format.channels != 0 ? c.format.channels : 2, kBitrate };
}

TEST_F(CodecTableRoundTrip, EveryRowComesBackAsItself)
{
    std::set<std::pair<int, int>> seen;
    for (const CodecInfo& c : codec_table()) {
        const bool video = c.kind == MEDIA_KIND_VIDEO;
        SCOPED_TRACE(c.rtp_name);
        EXPECT_TRUE(seen.insert({ c.kind, c.codec }).second) << "codec number used twice";
        EXPECT_NE(c.codec, 0);

        // Configuration word -> codec, in any letter case.
        ASSERT_NE(c.words[0], nullptr);
        for (const char* word : c.words) {
            if (!word) {
                continue;
            }
            for (const std::string& text : { std::string(word), lower(word) }) {
                EXPECT_EQ(video ? rtsp_parse_video_codec(text.c_str()) : rtsp_parse_audio_codec(text.c_str()), c.codec)
                    << text;
            }
        }

        // Codec -> libavcodec id -> codec.
        const AVCodecID id = video ? to_video_avcodecid(c.codec) : to_audio_avcodecid(c.codec);
        EXPECT_NE(id, AV_CODEC_ID_NONE);
        EXPECT_EQ(id, c.av_id);
        EXPECT_EQ(video ? to_video_codec(id) : to_audio_codec(id), c.codec);

        // Codec -> announced line -> what a receiver reads from it, on the
        // row's payload type and on one that says nothing.
        const CodecFormat format = sent_format(c);
        for (const int pt : { c.payload_type, kOtherDynamicPt }) {
            char line[128];
            ASSERT_GT(codec_rtpmap(&c, pt, format, line, sizeof line), 0u);
            SCOPED_TRACE(line);
            // The clock the line announces is the one the timestamps run on.
            const std::string encoding = std::string(line).substr(std::string(line).find(' ') + 1);
            EXPECT_EQ(split_rtpmap_encoding(encoding).rate, static_cast<int>(codec_rtp_clock(c, format.samplerate)));
            const std::string media = std::string(video ? "m=video" : "m=audio") + " 0 RTP/AVP " + std::to_string(pt)
                + "\r\n" + line + "\r\na=control:t\r\n";
            const Described d = describe(media);
            if (video) {
                EXPECT_EQ(d.video_codec, c.codec);
                EXPECT_EQ(d.audio_codec, 0);
                EXPECT_NE(rtsp_make_video_receiver(d.video_codec, 0, 0), nullptr);
                continue;
            }
            EXPECT_EQ(d.video_codec, 0);
            EXPECT_EQ(d.audio_codec, c.codec);
            EXPECT_EQ(d.sample_rate, format.samplerate);
            EXPECT_EQ(d.channels, format.channels);
            EXPECT_EQ(d.g726_bits, c.codec == AUDIO_CODEC_G726 ? g726_code_bits(format.bitrate) : 0);
        }
    }
    EXPECT_EQ(rtsp_parse_video_codec("VP8"), VIDEO_CODEC_NONE);
    EXPECT_EQ(rtsp_parse_audio_codec("PCMU"), AUDIO_CODEC_NONE);
    EXPECT_EQ(to_audio_codec(AV_CODEC_ID_NONE), 0);
    EXPECT_EQ(to_video_codec(AV_CODEC_ID_VP8), 0);
}

// How a received audio token finds its row: by containment, rows tested in
// table order; the numbers behind it read like atoi; a row's received
// format beats what the line says.
TEST_F(CodecTableRoundTrip, ReceivedAudioTokens)
{
    struct Case {
        int pt;
        const char* rtpmap;
        int audio_codec;
        int sample_rate;
        int channels;
        int g726_bits;
    } const cases[] = {
        { 97, "a=rtpmap:97 X-MPEG4-GENERIC/44100/2", AUDIO_CODEC_AAC, 44100, 2, 0 },
        // Two names: the earlier row wins (G.726 before G.722, mu-law before A-law).
        { 97, "a=rtpmap:97 G722G726-32/8000", AUDIO_CODEC_G726, 8000, 1, 4 },
        { 97, "a=rtpmap:97 PCMA-PCMU/8000", AUDIO_CODEC_G711U, 8000, 1, 0 },
        // Bare G.726 is the automatic rate; another number is read as it is.
        { 97, "a=rtpmap:97 g726/8000", AUDIO_CODEC_G726, 8000, 1, 2 },
        { 97, "a=rtpmap:97 G726-40/16000/2", AUDIO_CODEC_G726, 16000, 2, 5 },
        { 97, "a=rtpmap:97 G726-48/8000", AUDIO_CODEC_G726, 8000, 1, 6 },
        { 97, "a=rtpmap:97 G726-4/8000", AUDIO_CODEC_G726, 8000, 1, 2 },
        // G.722 is 16 kHz mono whatever its line says; Opus 48 kHz with the
        // channels it announces.
        { 9, "a=rtpmap:9 G722/8000/2", AUDIO_CODEC_G722, 16000, 1, 0 },
        { 97, "a=rtpmap:97 OPUS/8000/1", AUDIO_CODEC_OPUS, 48000, 1, 0 },
        // A name that is none of ours leaves the payload type's codec.
        { 0, "a=rtpmap:0 X-NOT-OURS/16000/2", AUDIO_CODEC_G711U, 16000, 2, 0 },
        { 9, "a=rtpmap:9 X-NOT-OURS/44100", AUDIO_CODEC_G722, 16000, 1, 0 },
        // Numbers that are not: the rate stays, the channels are 1.
        { 8, "a=rtpmap:8 PCMA/x/y", AUDIO_CODEC_G711A, 8000, 1, 0 },
        { 8, "a=rtpmap:8 PCMA/+16000/-2", AUDIO_CODEC_G711A, 16000, 1, 0 },
        { 8, "a=rtpmap:8 PCMA", AUDIO_CODEC_G711A, 8000, 1, 0 },
    };
    for (const Case& c : cases) {
        const Described d
            = describe("m=audio 0 RTP/AVP " + std::to_string(c.pt) + "\r\n" + c.rtpmap + "\r\na=control:a\r\n");
        EXPECT_EQ(d.audio_codec, c.audio_codec) << c.rtpmap;
        EXPECT_EQ(d.sample_rate, c.sample_rate) << c.rtpmap;
        EXPECT_EQ(d.channels, c.channels) << c.rtpmap;
        EXPECT_EQ(d.g726_bits, c.g726_bits) << c.rtpmap;
    }
}

// A received video token names a row only whole: name and clock.
TEST_F(CodecTableRoundTrip, ReceivedVideoTokens)
{
    const struct {
        const char* token;
        int video_codec;
    } cases[] = {
        { "h264/90000", VIDEO_CODEC_H264 },
        { "Mp4v-Es/90000", VIDEO_CODEC_MP4 },
        { "H264/90000/1", 0 },
        { "H264/090000", 0 },
        { "H264/8000", 0 },
        { "XH264/90000", 0 },
        { "H264", 0 },
        { "PCMA/8000", 0 },
    };
    for (const auto& c : cases) {
        const Described d
            = describe(std::string("m=video 0 RTP/AVP 96\r\na=rtpmap:96 ") + c.token + "\r\na=control:v\r\n");
        EXPECT_EQ(d.video_codec, c.video_codec) << c.token;
    }
}

} // namespace
