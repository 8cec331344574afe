/*
 * Feeds hand-built FLV tag bodies to FlvTags and checks the video units, audio frames and events
 * it passes on, along with the codec, rate, channels and configuration it remembers. Small helpers
 * assemble the bytes, and a Recorder stands as the sink and keeps what it receives in order.
 * FlvTags carries state from one tag to the next, such as parameter sets, so the order of tags
 * within a case matters. Each case therefore gets a new Recorder and a new FlvTags built on it.
 */
#include "relay/flv_tags.h"

#include "base/codec_ids.h"
#include "relay/rtmp_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the bytes of each call, so the comparisons do not depend on how long the parser's buffers
// live. One call makes one entry, which shows whether units came together or singly.
struct Recorder : FlvTagSink {
    std::vector<int> events;
    std::vector<Bytes> video;
    std::vector<uint32_t> video_times;
    std::vector<Bytes> audio;
    void flv_event(int code) override { events.push_back(code); }
    void flv_video(const uint8_t* d, size_t n, uint32_t t) override
    {
        video.emplace_back(d, d + n);
        video_times.push_back(t);
    }
    void flv_audio(const uint8_t* d, size_t n, uint32_t) override { audio.emplace_back(d, d + n); }
};

// The low five bits of the first byte give the unit type: 0x67 is 7, a sequence parameter set, and
// 0x68 is 8, a picture parameter set.
const Bytes kSps { 0x67, 0x42, 0xC0, 0x1E, 0xD9 };
const Bytes kPps { 0x68, 0xCE, 0x3C, 0x80 };

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// n must not exceed the size, or the unsigned subtraction wraps to a huge length.
Bytes cut(Bytes b, size_t n)
{
    b.resize(b.size() - n);
    return b;
}

Bytes sc(const Bytes& unit) { return cat({ { 0, 0, 0, 1 }, unit }); }
Bytes len16(const Bytes& unit) { return cat({ { uint8_t(unit.size() >> 8), uint8_t(unit.size()) }, unit }); }
// The two upper length bytes are fixed at zero, which is enough for units below 65536 bytes. A
// unit of 3 bytes starts 0, 0, 0, 3.
Bytes len32(const Bytes& unit) { return cat({ { 0, 0, uint8_t(unit.size() >> 8), uint8_t(unit.size()) }, unit }); }

// 0x17 is a key frame of codec 7, AVC, and the 0 after it marks a sequence header, followed by
// three bytes of composition time. In the record, 0xFF says that lengths take 4 bytes (low bits 3,
// plus 1) and 0xE1 that one SPS follows. The single 1 later counts the PPS.
Bytes avc_header(const Bytes& sps, const Bytes& pps)
{
    return cat({ { 0x17, 0, 0, 0, 0, 1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1 }, len16(sps), { 1 }, len16(pps) });
}

Bytes hevc_header(bool enhanced, uint8_t type_flags)
{
    // The fixed part is 22 bytes, and the byte added after it says that three arrays follow.
    Bytes record(22, 0);
    record[0] = 1;
    record = cat({ record, { 3 } });
    const Bytes vps { 0x40, 0x01, 0x0C }, sps { 0x42, 0x01, 0x01 }, pps { 0x44, 0x01, 0xC1 };
    uint8_t t = 32;
    for (const Bytes* u : { &vps, &sps, &pps }) {
        // Types 32, 33 and 34 are VPS, SPS and PPS. Flag 0x80 marks an array as complete, turning
        // 32 into 0xA0, so the parser has to mask it off. Then come a count of 1 and the unit with
        // its length.
        record = cat({ record, { uint8_t(t++ | type_flags), 0, 1 }, len16(*u) });
    }
    // The enhanced form sets the top bit and names the codec by four characters; its low nibble 0
    // means sequence start. The older form has codec 12 in the low nibble, then packet type 0 and
    // the composition time.
    const Bytes head = enhanced ? Bytes { 0x90, 'h', 'v', 'c', '1' } : Bytes { 0x1C, 0, 0, 0, 0 };
    return cat({ head, record });
}

struct VideoCase {
    const char* name;
    std::vector<Bytes> tags;
    int result; // of the last tag
    std::vector<Bytes> units;
    std::vector<int> events;
    int codec;
};

TEST(FlvTags, VideoTagsGiveStartCodeUnits)
{
    const Bytes idr { 0x65, 0x88, 0x84 }, p { 0x41, 0x9A };
    const Bytes nalus = cat({ { 0x17, 1, 0, 0, 0 }, len32(idr), len32(p) });
    const Bytes hevc_idr { 0x26, 0x01, 0xAF };
    // A length of 256 with two bytes left ends the walk, but the unit before it still goes out.
    // Cutting two bytes off a header leaves a PPS length of 4 with only 2 bytes behind it, which
    // fails the tag before anything is sent. Enhanced frames come in two forms: 0x91 carries three
    // bytes of composition time before the units, 0x93 does not.
    const std::vector<VideoCase> cases {
        { "avc header", { avc_header(kSps, kPps) }, 0, { sc(kSps), sc(kPps) }, { RELAY_EVT_RTMP_VIDEO_INFO },
            VIDEO_CODEC_H264 },
        { "second header repeats the first sets", { avc_header(kSps, kPps), avc_header({ 0x67, 1 }, { 0x68, 2 }) }, 0,
            { sc(kSps), sc(kPps), sc(kSps), sc(kPps) }, { RELAY_EVT_RTMP_VIDEO_INFO }, VIDEO_CODEC_H264 },
        { "a picture's units go out together", { nalus }, 0, { cat({ sc(idr), sc(p) }) }, {}, VIDEO_CODEC_H264 },
        { "mixed forms go out unit by unit", { cat({ { 0x17, 1, 0, 0, 0 }, len32(idr), len32(sc(p)) }) }, 0,
            { sc(idr), sc(p) }, {}, VIDEO_CODEC_H264 },
        { "unit already in start-code form", { cat({ { 0x27, 1, 0, 0, 0 }, len32(sc(p)) }) }, 0, { sc(p) }, {},
            VIDEO_CODEC_H264 },
        { "a bare start code is no unit", { cat({ { 0x27, 1, 0, 0, 0 }, len32(sc({})), len32(p), len32(sc(p)) }) }, 0,
            { sc(p), sc(p) }, {}, VIDEO_CODEC_H264 },
        { "length past the body ends the walk",
            { cat({ { 0x17, 1, 0, 0, 0 }, len32(idr), { 0, 0, 1, 0 }, p }) }, 0, { sc(idr) }, {}, VIDEO_CODEC_H264 },
        { "sps length past the body fails", { cut(avc_header(kSps, kPps), 2) },
            -1, {}, {}, 0 },
        { "short header ignored", { { 0x17, 0, 0, 0, 0, 1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 1, 0x67 } }, 0, {}, {}, 0 },
        { "hevc codec id 12", { hevc_header(false, 0), { 0x1C, 1, 0, 0, 0, 0, 0, 0, 3, 0x26, 0x01, 0xAF } }, 0,
            { sc({ 0x40, 0x01, 0x0C }), sc({ 0x42, 0x01, 0x01 }), sc({ 0x44, 0x01, 0xC1 }), sc(hevc_idr) },
            { RELAY_EVT_RTMP_VIDEO_INFO }, VIDEO_CODEC_H265 },
        { "hevc enhanced, complete arrays",
            { hevc_header(true, 0x80), cat({ { 0x93, 'h', 'v', 'c', '1' }, len32(hevc_idr) }),
                cat({ { 0x91, 'h', 'v', 'c', '1', 0, 0, 0 }, len32(hevc_idr) }) },
            0,
            { sc({ 0x40, 0x01, 0x0C }), sc({ 0x42, 0x01, 0x01 }), sc({ 0x44, 0x01, 0xC1 }), sc(hevc_idr),
                sc(hevc_idr) },
            { RELAY_EVT_RTMP_VIDEO_INFO }, VIDEO_CODEC_H265 },
        { "other codec ignored", { { 0x12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 } }, 0, {}, {}, 0 },
    };
    for (const VideoCase& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder rec;
        FlvTags tags(rec);
        int result = 0;
        // Taken by value, so the parser gets a buffer of its own and the table is unchanged
        // whatever is done to it.
        for (Bytes tag : c.tags) {
            result = tags.video(tag, 40);
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(rec.video, c.units);
        EXPECT_EQ(rec.events, c.events);
        EXPECT_EQ(tags.video_codec(), c.codec);
    }
}

TEST(FlvTags, NaluTimesAndStoredSets)
{
    Recorder rec;
    FlvTags tags(rec);
    Bytes header = avc_header(kSps, kPps);
    Bytes frame = cat({ { 0x17, 1, 0, 0, 0 }, len32({ 0x65, 1 }) });
    tags.video(header, 0);
    tags.video(frame, 1234);
    // Both sets carry the time of their header, 0, and the picture that of its own tag.
    EXPECT_EQ(rec.video_times, (std::vector<uint32_t> { 0, 0, 1234 }));
    uint8_t out[64];
    EXPECT_EQ(Bytes(out, out + tags.parameter_sets(out)), cat({ sc(kSps), sc(kPps) }));
    // There is room for exactly the 9 bytes of the SPS with its start code. The PPS needs 8 more
    // and is left out whole, not cut.
    EXPECT_EQ(tags.parameter_sets(std::span<uint8_t>(out, sc(kSps).size())), sc(kSps).size());
    // Emptied so that only what send_parameter_sets() delivers is compared.
    rec.video.clear();
    tags.send_parameter_sets();
    EXPECT_EQ(rec.video, (std::vector<Bytes> { sc(kSps), sc(kPps) }));
    tags.reset();
    EXPECT_EQ(tags.parameter_sets(out), 0U);
}

struct AudioCase {
    const char* name;
    Bytes tag;
    int result;
    std::vector<Bytes> frames;
    int codec, rate, channels;
    Bytes config;
    bool announced;
};

TEST(FlvTags, AudioTags)
{
    // The high nibble of the first byte is the format: 10 AAC, 7 A-law, 8 mu-law, 2 MP3. The
    // lowest bit means stereo. For AAC a second byte of 0 announces a configuration, whose values
    // win over the tag's bits: 0x15 0x88 gives 8000 Hz mono although 0xAF says 44100 stereo. G.711
    // is 8000 Hz whatever the rate bits say.
    const std::vector<AudioCase> cases {
        { "aac 44.1k stereo", { 0xAF, 0, 0x12, 0x10 }, 0, {}, AUDIO_CODEC_AAC, 44100, 2, { 0x12, 0x10 }, true },
        { "aac 8k mono", { 0xAF, 0, 0x15, 0x88 }, 0, {}, AUDIO_CODEC_AAC, 8000, 1, { 0x15, 0x88 }, true },
        { "aac raw", { 0xAF, 1, 0x21, 0x10, 0x05 }, 0, { { 0x21, 0x10, 0x05 } }, AUDIO_CODEC_AAC, 44100, 2, {},
            false },
        { "aac too short", { 0xAF, 1, 0x21 }, -1, {}, AUDIO_CODEC_AAC, 44100, 2, {}, false },
        { "alaw mono", { 0x72, 0xD5, 0xD5 }, 0, { { 0xD5, 0xD5 } }, AUDIO_CODEC_G711A, 8000, 1, {}, true },
        { "ulaw stereo", { 0x83, 0xFF }, 0, { { 0xFF } }, AUDIO_CODEC_G711U, 8000, 2, {}, true },
        { "mp3 ignored", { 0x2F, 0xFF, 0xFB, 0x90 }, 0, {}, 0, 44100, 2, {}, false },
    };
    for (const AudioCase& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder rec;
        FlvTags tags(rec);
        EXPECT_EQ(tags.audio(c.tag, 0), c.result);
        EXPECT_EQ(rec.audio, c.frames);
        EXPECT_EQ(tags.audio_codec(), c.codec);
        EXPECT_EQ(tags.sample_rate(), c.rate);
        EXPECT_EQ(tags.channels(), c.channels);
        EXPECT_EQ(Bytes(tags.aac_config().begin(), tags.aac_config().end()), c.config);
        EXPECT_EQ(rec.events, c.announced ? std::vector<int> { RELAY_EVT_RTMP_AUDIO_INFO } : std::vector<int> {});
    }
}

// The owner's thread reads the configuration while tags arrive on the
// receive thread: what it was handed must not change under it.
TEST(FlvTags, AnAacConfigurationOnceHandedOutIsNeverRewritten)
{
    Recorder rec;
    FlvTags tags(rec);
    ASSERT_EQ(tags.audio(Bytes { 0xAF, 0, 0x12, 0x10 }, 0), 0);
    // A view, not a copy: it still has to show the old bytes after the next configuration has
    // arrived.
    const std::span<const uint8_t> first = tags.aac_config();
    ASSERT_EQ(tags.audio(Bytes { 0xAF, 0, 0x15, 0x88 }, 0), 0);
    EXPECT_EQ(Bytes(first.begin(), first.end()), (Bytes { 0x12, 0x10 }));
    EXPECT_EQ(Bytes(tags.aac_config().begin(), tags.aac_config().end()), (Bytes { 0x15, 0x88 }));
    // Going back and forth between the same two keeps no more copies.
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(tags.audio(Bytes { 0xAF, 0, 0x12, 0x10 }, 0), 0);
        ASSERT_EQ(tags.audio(Bytes { 0xAF, 0, 0x15, 0x88 }, 0), 0);
    }
    // A stream that keeps changing it is ended.
    int result = 0;
    // The second byte takes 16 different values, 0x90, 0x98 and so on, wrapping to 0x00 at i = 14.
    // Each is thus a configuration not seen before, and the limit must be met within them.
    for (uint8_t i = 0; i < 16 && result == 0; ++i) {
        result = tags.audio(Bytes { 0xAF, 0, 0x11, static_cast<uint8_t>(0x90 + 8 * i) }, 0);
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(Bytes(first.begin(), first.end()), (Bytes { 0x12, 0x10 }));
}

// A string value is marker 2, a 16-bit length and the text. Member names have no marker, hence the
// second helper.
Bytes amf_string(const std::string& s) { return cat({ { 2 }, len16(Bytes(s.begin(), s.end())) }); }
Bytes amf_name(const std::string& s) { return len16(Bytes(s.begin(), s.end())); }

TEST(FlvTags, MetadataAnnouncesCodecs)
{
    // 10.0 = 0x4024000000000000, 44100.0 = 0x40E5888000000000, 7.0 = 0x401C000000000000
    const Bytes ten { 0, 0x40, 0x24, 0, 0, 0, 0, 0, 0 };
    const Bytes rate { 0, 0x40, 0xE5, 0x88, 0x80, 0, 0, 0, 0 };
    const Bytes seven { 0, 0x40, 0x1C, 0, 0, 0, 0, 0, 0 };
    // Marker 8 opens an array whose count says 5, yet videocodecid, the sixth member, is still
    // read: the end mark 0, 0, 9 closes it, not the count. AudioCodecID is matched in this
    // spelling as well as in lower case.
    const Bytes meta = cat({ amf_string("@setDataFrame"), amf_string("onMetaData"), { 8, 0, 0, 0, 5 },
        amf_name("width"), { 0, 0x40, 0x74, 0, 0, 0, 0, 0, 0 }, amf_name("AudioCodecID"), ten,
        amf_name("audiosamplerate"), rate, amf_name("stereo"), { 1, 1 }, amf_name("encoder"), amf_string("x"),
        amf_name("videocodecid"), seven, { 0, 0, 9 } });
    Recorder rec;
    FlvTags tags(rec);
    EXPECT_EQ(tags.script(meta), 0);
    // Video is announced first although the audio codec came earlier in the data.
    EXPECT_EQ(rec.events, (std::vector<int> { RELAY_EVT_RTMP_VIDEO_INFO, RELAY_EVT_RTMP_AUDIO_INFO }));
    EXPECT_EQ(tags.audio_codec(), AUDIO_CODEC_AAC);
    EXPECT_EQ(tags.video_codec(), VIDEO_CODEC_H264);
    EXPECT_EQ(tags.sample_rate(), 44100);
    EXPECT_EQ(tags.channels(), 2);

    // G.711 named by the metadata alone is 8000 Hz mono, as its tags will be.
    const Bytes alaw = cat({ amf_string("onMetaData"), { 8, 0, 0, 0, 1 }, amf_name("audiocodecid"), seven, { 0, 0, 9 } });
    // The same number 7 that meant H.264 as a video codec means A-law as an audio codec.
    Recorder g711;
    FlvTags g711_tags(g711);
    EXPECT_EQ(g711_tags.script(alaw), 0);
    EXPECT_EQ(g711.events, (std::vector<int> { RELAY_EVT_RTMP_AUDIO_INFO }));
    EXPECT_EQ(g711_tags.audio_codec(), AUDIO_CODEC_G711A);
    EXPECT_EQ(g711_tags.sample_rate(), 8000);
    EXPECT_EQ(g711_tags.channels(), 1);

    // Cut anywhere inside, the data says nothing.
    for (size_t cut = 1; cut < meta.size() - 3; ++cut) {
        Recorder r;
        FlvTags t(r);
        std::span<const uint8_t> part(meta.data(), cut);
        if (t.script(part) == 0) {
            continue; // ended between members of the array
        }
        // A failed parse must not have announced anything, even when whole members were read
        // before the cut.
        EXPECT_TRUE(r.events.empty()) << cut;
    }
}

} // namespace
