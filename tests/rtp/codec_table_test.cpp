// The codec table as announcers and receivers use it: the "a=rtpmap:" line
// and timestamp clock of each codec, and finding a codec again from the
// encoding name another sender announced.

#include "rtp/codec_table.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Formats a codec's line and checks on the way that the returned count is the length of the text
// written. A codec the table does not have gives a null info: 96 then fills the payload type
// argument, and the rows below expect an empty line.
std::string rtpmap(MediaKind kind, int codec, const CodecFormat& format)
{
    const CodecInfo* info = codec_info(kind, codec);
    // Starts out non-empty, so a call that left the buffer alone would show: the rows without a
    // codec want "", which takes a written terminator.
    char line[128] = "unchanged";
    const size_t n = codec_rtpmap(info, info ? info->payload_type : 96, format, line, sizeof(line));
    EXPECT_EQ(n, std::string(line).size());
    return line;
}

TEST(CodecTable, AnnouncedLineAndClock)
{
    struct Case {
        MediaKind kind;
        int codec;
        CodecFormat format;
        const char* line;
        uint32_t clock;
    } const cases[] = {
        { MEDIA_KIND_VIDEO, VIDEO_CODEC_H264, {}, "a=rtpmap:96 H264/90000", 90000 },
        { MEDIA_KIND_VIDEO, VIDEO_CODEC_H265, {}, "a=rtpmap:96 H265/90000", 90000 },
        { MEDIA_KIND_VIDEO, VIDEO_CODEC_MP4, {}, "a=rtpmap:96 MP4V-ES/90000", 90000 },
        { MEDIA_KIND_VIDEO, VIDEO_CODEC_JPEG, {}, "a=rtpmap:26 JPEG/90000", 90000 },
        { MEDIA_KIND_AUDIO, AUDIO_CODEC_G711A, { 8000, 1, 0 }, "a=rtpmap:8 PCMA/8000/1", 8000 },
        { MEDIA_KIND_AUDIO, AUDIO_CODEC_G711U, { 16000, 2, 0 }, "a=rtpmap:0 PCMU/16000/2", 16000 },
        // The name follows the code word size, the automatic rate included.
        { MEDIA_KIND_AUDIO, AUDIO_CODEC_G726, { 8000, 1, 0 }, "a=rtpmap:97 G726-16/8000/1", 8000 },
        { MEDIA_KIND_AUDIO, AUDIO_CODEC_G726, { 8000, 1, 40 }, "a=rtpmap:97 G726-40/8000/1", 8000 },
        { MEDIA_KIND_AUDIO, AUDIO_CODEC_AAC, { 44100, 2, 0 }, "a=rtpmap:97 MPEG4-GENERIC/44100/2", 44100 },
        // Sampled at 16 kHz, clocked and announced at 8 kHz.
        { MEDIA_KIND_AUDIO, AUDIO_CODEC_G722, { 16000, 1, 0 }, "a=rtpmap:9 G722/8000", 8000 },
        { MEDIA_KIND_AUDIO, AUDIO_CODEC_OPUS, { 48000, 2, 0 }, "a=rtpmap:97 opus/48000/2", 48000 },
        { MEDIA_KIND_AUDIO, AUDIO_CODEC_NONE, { 8000, 1, 0 }, "", 0 },
        // Codec numbers are per kind: audio 5 is G.722, video 5 is nothing.
        { MEDIA_KIND_VIDEO, AUDIO_CODEC_G722, {}, "", 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(rtpmap(c.kind, c.codec, c.format), c.line);
        const CodecInfo* info = codec_info(c.kind, c.codec);
        // codec_rtp_clock takes a reference, so a null info must not reach it; such rows expect
        // the clock 0.
        EXPECT_EQ(info ? codec_rtp_clock(*info, c.format.samplerate) : 0u, c.clock);
    }
}

TEST(CodecTable, LongLineIsCutToTheBuffer)
{
    // Eleven characters and the terminator fill the 12 bytes. The uncut line has 22 characters,
    // yet 11 is returned: the count is of what was written, unlike with snprintf.
    char line[12];
    EXPECT_EQ(codec_rtpmap(codec_info(MEDIA_KIND_VIDEO, VIDEO_CODEC_H264), 96, {}, line, sizeof(line)), 11u);
    EXPECT_STREQ(line, "a=rtpmap:96");
}

// Names match whatever their case, but whole: "H26" and "H2644" both miss H264, and "G726" without
// a rate or with the unlisted rate 48 finds nothing.
TEST(CodecTable, FoundByAnnouncedName)
{
    struct Case {
        const char* name;
        MediaKind kind;
        int codec; // 0: not found
    } const cases[] = {
        { "H264", MEDIA_KIND_VIDEO, VIDEO_CODEC_H264 },
        { "h265", MEDIA_KIND_VIDEO, VIDEO_CODEC_H265 },
        { "mp4v-es", MEDIA_KIND_VIDEO, VIDEO_CODEC_MP4 },
        { "JPEG", MEDIA_KIND_VIDEO, VIDEO_CODEC_JPEG },
        { "PCMA", MEDIA_KIND_AUDIO, AUDIO_CODEC_G711A },
        { "pcmu", MEDIA_KIND_AUDIO, AUDIO_CODEC_G711U },
        { "mpeg4-generic", MEDIA_KIND_AUDIO, AUDIO_CODEC_AAC },
        { "MPEG4-GENERIC", MEDIA_KIND_AUDIO, AUDIO_CODEC_AAC },
        { "G722", MEDIA_KIND_AUDIO, AUDIO_CODEC_G722 },
        { "OPUS", MEDIA_KIND_AUDIO, AUDIO_CODEC_OPUS },
        { "G726-16", MEDIA_KIND_AUDIO, AUDIO_CODEC_G726 },
        { "g726-40", MEDIA_KIND_AUDIO, AUDIO_CODEC_G726 },
        { "G726", MEDIA_KIND_AUDIO, 0 },
        { "G726-48", MEDIA_KIND_AUDIO, 0 },
        { "H26", MEDIA_KIND_VIDEO, 0 },
        { "H2644", MEDIA_KIND_VIDEO, 0 },
        { "", MEDIA_KIND_VIDEO, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CodecInfo* info = codec_by_rtp_name(c.name);
        if (c.codec == 0) {
            EXPECT_EQ(info, nullptr);
            continue;
        }
        // Ends the test on a null, since the next lines read through the pointer.
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->kind, c.kind);
        EXPECT_EQ(info->codec, c.codec);
    }
}

// What one sender announces, a receiver maps back to the same codec.
TEST(CodecTable, AnnouncedNameLeadsBackToItsCodec)
{
    // Walks the table itself, so an entry added later is tested without a new row here.
    for (const CodecInfo& c : codec_table()) {
        char line[128];
        // One format serves all entries. Its third field matters to G.726, whose announced name
        // carries a rate, as 40 gives G726-40 in the first test.
        codec_rtpmap(&c, c.payload_type, { 8000, 1, 32 }, line, sizeof(line));
        std::string name(line);
        // Cuts out what stands between the space and the first slash: "a=rtpmap:96 H264/90000"
        // becomes "H264/90000", then "H264".
        name = name.substr(name.find(' ') + 1);
        name = name.substr(0, name.find('/'));
        // Compares addresses: the lookup has to return this very entry, not another one with equal
        // fields.
        EXPECT_EQ(codec_by_rtp_name(name), &c) << name;
    }
}

} // namespace
