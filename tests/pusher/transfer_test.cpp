// Source classification, audio defaults and the texts an agent announces.

#include "pusher/media_queue.h"
#include "pusher/silence.h"
#include "pusher/media_params.h"
#include "pusher/source_classify.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the functions that classify a source text, complete the audio settings and write the
// texts and silent frames an agent sends. They are called directly with literal input, without an
// agent or a pipeline. Larger sets of cases are tables walked by a loop, and the failing row is
// named by the message attached to the check. The tests share no state and can run in any order.
TEST(SourceWords, RelayPrefixesAreCaseSensitive)
{
    EXPECT_TRUE(is_relay_url("rtsp://cam/x"));
    EXPECT_TRUE(is_relay_url("srt://h:9000"));
    EXPECT_TRUE(is_relay_url("rtmpts://h/app"));
    // RTSP tunnelled over WebSocket is relayed, not opened as a file.
    EXPECT_TRUE(is_relay_url("ws://cam/x"));
    EXPECT_TRUE(is_relay_url("wss://cam:8443/x"));
    EXPECT_TRUE(is_relay_url("https://cam/mjpeg"));
    EXPECT_FALSE(is_relay_url("RTSP://cam/x"));
    EXPECT_FALSE(is_relay_url("ftp://h/x"));
    EXPECT_FALSE(is_relay_url("clip.mp4"));
}

TEST(SourceWords, DeviceWordsTable)
{
    struct Case {
        const char* src;
        bool device;
        bool camera, screen, window, audio;
        int video_index, audio_index;
        const char* name; // window or audio name
    };
    // Unlike the relay prefixes, device words match in any case. Digits after a word are its
    // index, and a tail that is no number leaves it 0, as in "videodevicex". Parts are joined by
    // '+', and one unknown part refuses the whole text. Names are percent-decoded and lose their
    // quotes: %22Mic%22 becomes Mic. A window needs a name that is not empty.
    const Case cases[] = {
        { "videodevice", true, true, false, false, false, 0, 0, "" },
        { "VideoDevice1+audiodevice", true, true, false, false, true, 1, 0, "" },
        { "videodevicex", true, true, false, false, false, 0, 0, "" },
        { "screenlive+audiodevice=%22Mic%22", true, false, true, false, true, 0, 0, "Mic" },
        { "screenlive2", true, false, true, false, false, 2, 0, "" },
        { "window=My%20Term", true, false, false, true, false, 0, 0, "My Term" },
        { "window", false, false, false, false, false, 0, 0, "" },
        { "window=", false, false, false, false, false, 0, 0, "" },
        { "videodevice+foo", false, false, false, false, false, 0, 0, "" },
        { "clip.mp4", false, false, false, false, false, 0, 0, "" },
        { "audiodevice3", true, false, false, false, true, 0, 3, "" },
    };
    for (const auto& c : cases) {
        SourceDevices d;
        ASSERT_EQ(parse_device_words(c.src, &d), c.device) << c.src;
        // For a refused text only the return value is checked, not what the parser left in the
        // struct.
        if (!c.device) {
            continue;
        }
        EXPECT_EQ(d.camera, c.camera) << c.src;
        EXPECT_EQ(d.screen, c.screen) << c.src;
        EXPECT_EQ(d.window, c.window) << c.src;
        EXPECT_EQ(d.audio, c.audio) << c.src;
        EXPECT_EQ(d.video_index, c.video_index) << c.src;
        EXPECT_EQ(d.audio_index, c.audio_index) << c.src;
        // The one name column serves both kinds: window rows compare the window name, all others
        // the audio name.
        EXPECT_EQ(std::string(c.window ? d.window_name : d.audio_name), c.name) << c.src;
    }
}

TEST(AudioDefaults, FillAndNormalise)
{
    struct Case {
        PusherAudio configured;
        int codec, rate, channels; // what the source offers
        PusherAudio expected;
    };
    // Zero means not configured. AAC then takes the source's values and fits them: 44000 Hz with 6
    // channels becomes 44100 Hz stereo, while configured rates of 100000 and 7000 are brought to
    // 48000 and 8000. The G.711, G.726, G.722 and Opus rows end at the fixed rate and channel
    // count of their codec, even where others were configured.
    const Case cases[] = {
        { { 0, 0, 0, 0 }, 0, 8000, 1, { AUDIO_CODEC_G711U, 8000, 1, 0 } },
        { { AUDIO_CODEC_G711A, 0, 0, 0 }, 0, 8000, 2, { AUDIO_CODEC_G711A, 8000, 1, 0 } },
        { { AUDIO_CODEC_AAC, 0, 0, 0 }, 0, 44000, 6, { AUDIO_CODEC_AAC, 44100, 2, 0 } },
        { { AUDIO_CODEC_AAC, 100000, 2, 0 }, 0, 8000, 1, { AUDIO_CODEC_AAC, 48000, 2, 0 } },
        { { AUDIO_CODEC_AAC, 7000, 1, 0 }, 0, 8000, 1, { AUDIO_CODEC_AAC, 8000, 1, 0 } },
        { { AUDIO_CODEC_G726, 16000, 2, 0 }, 0, 8000, 1, { AUDIO_CODEC_G726, 8000, 1, 16 } },
        { { AUDIO_CODEC_G722, 8000, 2, 0 }, 0, 8000, 1, { AUDIO_CODEC_G722, 16000, 1, 0 } },
        { { AUDIO_CODEC_OPUS, 8000, 1, 0 }, 0, 8000, 1, { AUDIO_CODEC_OPUS, 48000, 2, 0 } },
    };
    for (const auto& c : cases) {
        // The function changes its argument in place, so it gets a copy and the table row stays
        // intact.
        PusherAudio audio = c.configured;
        rtsp_media_audio_default(audio, c.codec, c.rate, c.channels);
        EXPECT_EQ(audio.codec, c.expected.codec);
        EXPECT_EQ(audio.samplerate, c.expected.samplerate) << c.configured.codec;
        EXPECT_EQ(audio.channels, c.expected.channels) << c.configured.codec;
        EXPECT_EQ(audio.bitrate, c.expected.bitrate) << c.configured.codec;
    }
}

TEST(AnnouncedTexts, GeneratedAacConfig)
{
    char line[200];
    // The config packs 5 bits of object type, 4 of rate index and 4 of channels. AAC-LC is 2,
    // 44100 Hz is index 4 and stereo is 2: 00010 0100 0010 000 is 0x1210. For 8000 Hz mono, index
    // 11 and 1 channel give 0x1588.
    generated_aac_fmtp(97, 44100, 2, line, sizeof(line));
    EXPECT_STREQ(line,
        "a=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;"
        "config=1210");
    generated_aac_fmtp(97, 8000, 1, line, sizeof(line));
    EXPECT_NE(std::string(line).find("config=1588"), std::string::npos) << line;
}

TEST(AnnouncedTexts, PayloadTypes)
{
    // 96 and 97 lie in the dynamic range and need an rtpmap line to be understood; 26, 8, 0 and 9
    // are the static numbers of the RTP audio/video profile.
    EXPECT_EQ(video_payload_type(VIDEO_CODEC_H264), 96);
    EXPECT_EQ(video_payload_type(VIDEO_CODEC_JPEG), 26);
    EXPECT_EQ(audio_payload_type(AUDIO_CODEC_G711A), 8);
    EXPECT_EQ(audio_payload_type(AUDIO_CODEC_G711U), 0);
    EXPECT_EQ(audio_payload_type(AUDIO_CODEC_G722), 9);
    EXPECT_EQ(audio_payload_type(AUDIO_CODEC_OPUS), 97);
}

TEST(AnnouncedTexts, EventNotification)
{
    char buf[1100];
    const size_t n = build_event_notification(buf, sizeof(buf), 0);
    ASSERT_GT(n, 0u);
    ASSERT_LE(n, 1024u);
    const std::string xml(buf, n);
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?><tt:MetadataStream xmlns:tt=", 0), 0u);
    // The time differs on each run, so the second piece stops at the opening quote of UtcTime.
    for (const char* part : { "<wsnt:Topic Dialect=\"http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet\">"
                              "tns1:Device/Trigger/DigitalInput</wsnt:Topic>",
             "<tt:Message PropertyOperation=\"Changed\" UtcTime=\"",
             "<tt:SimpleItem Name=\"InputToken\" Value=\"DIGIT_INPUT_000\" />",
             "<tt:SimpleItem Name=\"LogicalState\" Value=\"true\" />",
             "</tt:Message></wsnt:Message></wsnt:NotificationMessage></tt:Event></tt:MetadataStream>" }) {
        EXPECT_NE(xml.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(xml.find('\n'), std::string::npos);
    // Too small a buffer gives nothing rather than a cut document.
    EXPECT_EQ(build_event_notification(buf, 100, 0), 0u);
}

TEST(Silence, FramesDecodeToSilence)
{
    uint8_t buf[4096];
    struct Case {
        int codec, channels, bitrate;
        size_t len;
        uint8_t fill;
    };
    // The lengths fit 1024 samples per channel. G.711 takes one byte each, so stereo gives 2048.
    // G.726 at 16, 32 and 40 kbit/s takes 2, 4 and 5 bits, hence 256, 512 and 640 bytes, and
    // bitrate 0 counts as 16. G.722 packs two samples into a byte.
    const Case cases[] = {
        { AUDIO_CODEC_G711A, 1, 0, 1024, 0xD5 },
        { AUDIO_CODEC_G711U, 2, 0, 2048, 0xFF },
        { AUDIO_CODEC_G726, 1, 0, 256, 0x00 },
        { AUDIO_CODEC_G726, 1, 16, 256, 0x00 },
        { AUDIO_CODEC_G726, 1, 32, 512, 0x00 },
        { AUDIO_CODEC_G726, 1, 40, 640, 0x00 },
        { AUDIO_CODEC_G722, 1, 0, 512, 0xFF },
    };
    for (const auto& c : cases) {
        // The length must be right before the loop reads that many bytes.
        ASSERT_EQ(silence_frame(c.codec, c.channels, c.bitrate, buf, sizeof(buf)), c.len) << c.codec;
        for (size_t i = 0; i < c.len; ++i) {
            ASSERT_EQ(buf[i], c.fill) << c.codec;
        }
    }
    EXPECT_EQ(silence_frame(AUDIO_CODEC_AAC, 1, 0, buf, sizeof(buf)), 6u);
    EXPECT_EQ(silence_frame(AUDIO_CODEC_OPUS, 2, 0, buf, sizeof(buf)), 3u);
    EXPECT_EQ(silence_frame(AUDIO_CODEC_NONE, 1, 0, buf, sizeof(buf)), 0u);
    // Stereo A-law needs 2048 bytes; told of only 100, the function reports nothing written.
    EXPECT_EQ(silence_frame(AUDIO_CODEC_G711A, 2, 0, buf, 100), 0u);
}

} // namespace
