// Picture sizes from H.264, H.265, MPEG-4 Part 2 and Motion JPEG bitstreams:
// hand-built headers for the corner cases, and real encodes made with the
// ffmpeg command-line tool for a table of sizes.

#include "support/log_capture.h"
#include "bitstream/video_size.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/log.h"
#include "bitstream/nal.h"
#include "support/test_util.h"

using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<uint8_t>;

// MSB-first bit writer for building headers.
class BitWriter {
public:
    // Writes the low n bits of v, highest first, so u(4, 5) gives 0101 and u(0, v) writes nothing.
    // Higher bits of v are dropped silently. Since v is shifted by up to n - 1, n must not exceed
    // 64.
    void u(int n, uint64_t v)
    {
        for (int i = n - 1; i >= 0; --i) {
            bit(static_cast<int>((v >> i) & 1));
        }
    }
    void flag(bool b) { bit(b ? 1 : 0); }
    // Exp-Golomb code: v + 1 in binary, preceded by one zero for each bit after its leading 1. For
    // v = 4 the code is 5 (101), the loop ends with len = 2, and 00101 is written. For v = 0 it is
    // the single bit 1. A v of 0xFFFFFFFE gives 31 zeros and then 32 ones.
    void ue(uint64_t v)
    {
        const uint64_t code = v + 1;
        int len = 0;
        while ((code >> len) > 1) {
            ++len;
        }
        u(len, 0);
        u(len + 1, code);
    }
    // Maps signed values onto ue(): positive v becomes 2v - 1, zero and negative v become -2v. So
    // 5 is written as ue(9) and -3 as ue(6).
    void se(int64_t v) { ue(v > 0 ? static_cast<uint64_t>(2 * v - 1) : static_cast<uint64_t>(-2 * v)); }
    // rbsp_trailing_bits
    Bytes finish()
    {
        // The stop bit is written even when the position is already byte-aligned, which then adds
        // a whole 0x80 byte. The call changes the writer's state, so it belongs after the last
        // field and is made once.
        bit(1);
        while (bits_ % 8 != 0) {
            bit(0);
        }
        return bytes_;
    }
    // Byte-aligned output without trailing bits (for non-NAL headers).
    Bytes padded()
    {
        while (bits_ % 8 != 0) {
            bit(0);
        }
        return bytes_;
    }

private:
    void bit(int b)
    {
        // A zero byte is appended at each byte boundary before any bit is set, so bytes_.back() is
        // always the byte being filled and a 0 bit needs no write of its own.
        if (bits_ % 8 == 0) {
            bytes_.push_back(0);
        }
        if (b != 0) {
            bytes_.back() |= static_cast<uint8_t>(0x80 >> (bits_ % 8));
        }
        ++bits_;
    }
    Bytes bytes_;
    size_t bits_ = 0;
};

// Inserts emulation-prevention bytes, as an encoder does.
Bytes escape(const Bytes& rbsp)
{
    Bytes out;
    int zeros = 0;
    for (uint8_t b : rbsp) {
        // After two zero bytes, a byte of 0 to 3 could be read as part of a start code, so a 3
        // goes in between: 00 00 01 becomes 00 00 03 01. The count restarts at the inserted byte,
        // and line by line the byte b itself is counted next, so a run 00 00 00 00 00 becomes 00
        // 00 03 00 00 03 00.
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

// Frames a payload as an Annex B unit: 4-byte start code, header bytes as given, then the escaped
// payload. Callers pass unescaped payloads and one header byte for H.264 or two for H.265.
Bytes nal(std::initializer_list<uint8_t> header, const Bytes& rbsp)
{
    Bytes out = { 0, 0, 0, 1 };
    for (uint8_t b : header) {
        out.push_back(b);
    }
    for (uint8_t b : escape(rbsp)) {
        out.push_back(b);
    }
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

struct Result {
    int rc;
    int width;
    int height;
};

// Runs the function under test on a copy of the input. Width and height start at -7, a value no
// picture has, so expect_no_size can tell an output left alone on failure from one overwritten
// with 0.
Result parse(int codec, const Bytes& b)
{
    Result r { 0, -7, -7 }; // preset values that must survive a miss
    const Bytes exact(b.begin(), b.end()); // exactly sized for the sanitizer
    r.rc = avc_parse_video_size(codec, exact.data(), static_cast<uint32_t>(exact.size()), &r.width, &r.height);
    return r;
}

void expect_size(const Result& r, int w, int h, const std::string& what)
{
    EXPECT_EQ(r.rc, 0) << what;
    EXPECT_EQ(r.width, w) << what;
    EXPECT_EQ(r.height, h) << what;
}

// A failure has to return -1 and also leave both outputs as the caller set them.
void expect_no_size(const Result& r, const std::string& what)
{
    EXPECT_EQ(r.rc, -1) << what;
    EXPECT_EQ(r.width, -7) << what;
    EXPECT_EQ(r.height, -7) << what;
}

using vxtest::LogCapture;

// ---------------------------------------------------------------- H.264

struct H264Sps {
    int profile = 66;
    uint64_t chroma_format_idc = 1;
    bool separate_colour_plane = false;
    bool scaling_matrix = false;
    uint64_t poc_type = 0;
    std::vector<int64_t> poc_cycle;
    uint64_t width_mbs_minus1 = 119;
    uint64_t height_map_units_minus1 = 67;
    bool frame_mbs_only = true;
    bool crop = false;
    uint64_t crop_lrtb[4] = { 0, 0, 0, 0 };

    Bytes rbsp() const
    {
        BitWriter w;
        w.u(8, static_cast<uint64_t>(profile));
        w.u(8, 0); // constraint flags
        w.u(8, 40); // level_idc
        w.ue(0); // seq_parameter_set_id
        // Only these two of the profiles used here carry the chroma, bit depth and scaling fields.
        // With profile 66, chroma_format_idc and scaling_matrix are not written at all, so setting
        // them has no effect.
        if (profile == 100 || profile == 244) {
            w.ue(chroma_format_idc);
            if (chroma_format_idc == 3) {
                w.flag(separate_colour_plane);
            }
            // Luma and chroma bit depth minus 8, then the transform bypass flag. They have to be
            // present, as the scaling matrix flag is found only by reading past them.
            w.ue(0);
            w.ue(0);
            w.flag(false);
            w.flag(scaling_matrix);
            if (scaling_matrix) {
                // 4:4:4 has four more 8x8 lists than the other formats. A reader that assumed 8
                // lists there would take the remaining list data for the fields that follow and
                // get a wrong size.
                const int lists = chroma_format_idc != 3 ? 8 : 12;
                for (int i = 0; i < lists; ++i) {
                    w.flag(true);
                    // Extreme deltas; the list ends early once the
                    // running scale reaches 0.
                    const int size = i < 6 ? 16 : 64;
                    int last = 8;
                    for (int j = 0; j < size; ++j) {
                        // The running scale starts at 8 and goes 135, 7, 134, 6 and so on, losing
                        // 1 with every pair of deltas. It reaches 0 at j = 15. A 16-entry list is
                        // therefore written in full, while a 64-entry list stops after 16 deltas,
                        // and a reader has to stop at the same point to stay in step.
                        const int delta = j % 2 == 0 ? 127 : -128;
                        w.se(delta);
                        // The scale wraps modulo 256. The second + 256 and % keep the result in
                        // 0..255, since % in C++ gives a negative result for a negative sum.
                        const int next = ((last + delta) % 256 + 256) % 256;
                        if (next == 0) {
                            break;
                        }
                        last = next;
                    }
                }
            }
        }
        w.ue(0); // log2_max_frame_num_minus4
        w.ue(poc_type);
        // Each order count type has its own fields: type 0 one code, type 1 a flag, two offsets
        // and a counted list of offsets, and type 2 nothing. All of this lies ahead of the width,
        // so a misread here shifts the size.
        if (poc_type == 0) {
            w.ue(2);
        } else if (poc_type == 1) {
            w.flag(false);
            w.se(-3);
            w.se(5);
            w.ue(poc_cycle.size());
            for (auto v : poc_cycle) {
                w.se(v);
            }
        }
        w.ue(4); // max_num_ref_frames
        w.flag(false);
        w.ue(width_mbs_minus1);
        w.ue(height_map_units_minus1);
        w.flag(frame_mbs_only);
        // The macroblock-adaptive field flag exists only when frame_mbs_only_flag is 0. In that
        // case a map unit also covers two macroblock rows, which doubles the height.
        if (!frame_mbs_only) {
            w.flag(true);
        }
        w.flag(true); // direct_8x8_inference_flag
        w.flag(crop);
        if (crop) {
            for (auto v : crop_lrtb) {
                w.ue(v);
            }
        }
        w.flag(false); // vui_parameters_present_flag
        return w.finish();
    }
    // 0x67 is the NAL header of an SPS (type 7).
    Bytes annexb() const { return nal({ 0x67 }, rbsp()); }
};

const Bytes kPps = nal({ 0x68 }, { 0xCE, 0x3C, 0x80 });
// The payload contains 00 00 03, which nal() escapes to 00 00 03 03. The unit follows the SPS in
// the tests, or precedes it, as picture data that must not affect the size.
const Bytes kIdr = nal({ 0x65 }, { 0x88, 0x84, 0x00, 0x00, 0x03, 0xFF });

TEST(H264Size, HandBuiltSps)
{
    struct Case {
        const char* name;
        H264Sps sps;
        int width;
        int height;
    };
    // 68 macroblock rows make 1088 lines. In 4:2:0 progressive a vertical crop unit is 2 lines, so
    // a bottom crop of 4 removes 8 and leaves 1080. Several variants below are copies of this one.
    H264Sps hd;
    hd.crop = true;
    hd.crop_lrtb[3] = 4;

    // 34 map units of two macroblock rows each make 68 rows, again 1088 lines.
    H264Sps interlaced;
    interlaced.frame_mbs_only = false;
    interlaced.height_map_units_minus1 = 33;

    H264Sps interlaced_cropped = interlaced;
    interlaced_cropped.crop = true;
    interlaced_cropped.crop_lrtb[3] = 2; // 4 rows per unit in field coding

    H264Sps high = hd;
    high.profile = 100;
    high.scaling_matrix = true;
    high.poc_type = 1;
    high.poc_cycle = { 1, -2, 300000 };

    // Without chroma subsampling a crop unit is one sample, so the same 8 lines need a crop of 8
    // instead of 4.
    H264Sps yuv444 = hd;
    yuv444.profile = 244;
    yuv444.chroma_format_idc = 3;
    yuv444.scaling_matrix = true;
    yuv444.crop_lrtb[3] = 8; // luma-sample units

    H264Sps separate = yuv444;
    separate.separate_colour_plane = true;

    // 4:2:2 halves chroma only horizontally: a left crop of 1 removes 2 columns (1920 to 1918),
    // while a bottom crop of 8 removes exactly 8 lines.
    H264Sps yuv422 = hd;
    yuv422.profile = 100;
    yuv422.chroma_format_idc = 2;
    yuv422.crop_lrtb[0] = 1;
    yuv422.crop_lrtb[3] = 8; // SubHeightC is 1

    H264Sps qcif;
    qcif.width_mbs_minus1 = 10;
    qcif.height_map_units_minus1 = 8;

    const Case cases[] = {
        { "1920x1080 progressive with cropping", hd, 1920, 1080 },
        { "interlaced, 34 map units", interlaced, 1920, 1088 },
        { "interlaced with cropping", interlaced_cropped, 1920, 1080 },
        { "High profile, scaling lists, POC type 1", high, 1920, 1080 },
        { "4:4:4 with 12 scaling lists", yuv444, 1920, 1080 },
        { "4:4:4 separate planes", separate, 1920, 1080 },
        { "4:2:2", yuv422, 1918, 1080 },
        { "QCIF", qcif, 176, 144 },
    };
    for (const auto& c : cases) {
        expect_size(parse(AVC_CODEC_H264, concat({ c.sps.annexb(), kPps, kIdr })), c.width, c.height, c.name);
    }
}

TEST(H264Size, SizeIsLoggedAtInfo)
{
    // The capture has to exist before the parse, or the message would be missed. The text is
    // matched with its trailing \r\n.
    LogCapture log;
    H264Sps hd;
    hd.crop = true;
    hd.crop_lrtb[3] = 4;
    expect_size(parse(AVC_CODEC_H264, hd.annexb()), 1920, 1080, "hd");
    EXPECT_TRUE(log.has("avc_parse_video_size, H264 width[1920],height[1080]\r\n")) << log.text();
}

TEST(H264Size, FindsTheSpsBehindOtherUnitsAndSkipsLaterOnes)
{
    H264Sps first;
    H264Sps second;
    second.width_mbs_minus1 = 39;
    second.height_map_units_minus1 = 29;
    const Bytes aud = { 0, 0, 1, 0x09, 0xF0 };
    // The first SPS that yields a size decides: 1920x1088 is expected, not the 640x480 of the
    // second. The delimiter has a 3-byte start code and the others 4 bytes, so both forms occur in
    // one stream.
    expect_size(parse(AVC_CODEC_H264, concat({ aud, kIdr, first.annexb(), second.annexb() })), 1920, 1088, "first");
}

TEST(H264Size, CutSpsReadsMissingFieldsAsZero)
{
    // Only profile, constraints and level: every field after them is 0, so
    // one macroblock wide and, frame_mbs_only_flag being 0, two high.
    expect_size(parse(AVC_CODEC_H264, { 0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1E }), 16, 32, "cut after level");
    expect_size(parse(AVC_CODEC_H264, { 0, 0, 0, 1, 0x67 }), 16, 32, "empty SPS");
    // Cut inside the size fields.
    H264Sps hd;
    Bytes b = hd.annexb();
    // Nine bytes are the start code, the NAL header and four payload bytes. Only success is
    // checked here, not the size that results.
    b.resize(9);
    const Result r = parse(AVC_CODEC_H264, b);
    EXPECT_EQ(r.rc, 0);
}

TEST(H264Size, NoSizeWithoutUsableSps)
{
    H264Sps huge;
    huge.width_mbs_minus1 = 0xFFFFFFFEull; // 2^32 macroblocks
    H264Sps over_cropped;
    over_cropped.crop = true;
    // A left crop of 2000 units is 4000 columns, more than the 1920 the picture has.
    over_cropped.crop_lrtb[0] = 2000;
    H264Sps overflow_int;
    overflow_int.width_mbs_minus1 = (1u << 27); // 2^31 + 16 samples
    H264Sps long_cycle;
    long_cycle.poc_type = 1;
    long_cycle.poc_cycle.assign(0, 0);

    // A zero run longer than any ue() code, as the width field.
    BitWriter run;
    run.u(24, 0x42001E);
    run.ue(0); // seq_parameter_set_id
    run.ue(0); // log2_max_frame_num_minus4
    run.ue(2); // pic_order_cnt_type
    run.ue(1); // max_num_ref_frames
    run.flag(false);
    // 40 zeros stand where the width code should start. A 32-bit ue() value has at most 32 leading
    // zeros, so no valid code can begin this way.
    run.u(40, 0);
    run.u(8, 0xFF);
    const Bytes zero_run = nal({ 0x67 }, run.finish());

    // The sizes from these inputs would not fit an int or would not be positive, or there is no
    // SPS to read. The 4-byte case marks the lower limit: the 5-byte stream in the test before
    // this one, with a lone SPS header, still gives 16x32.
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        { "no SPS", concat({ kPps, kIdr }) },
        { "no start code", { 0x67, 0x42, 0x00, 0x1E, 0xF8, 0x12 } },
        { "4 bytes are ignored", { 0, 0, 1, 0x67 } },
        { "width beyond 2^32 macroblocks", huge.annexb() },
        { "width beyond int", overflow_int.annexb() },
        { "cropping larger than the picture", over_cropped.annexb() },
        { "zero run", zero_run },
    };
    for (const auto& c : cases) {
        expect_no_size(parse(AVC_CODEC_H264, c.bytes), c.name);
    }
}

TEST(H264Size, CorruptPocCycleCountIsBounded)
{
    // num_ref_frames_in_pic_order_cnt_cycle = 2^32 - 2 with nothing behind it:
    // the loop must stop quickly and the size read as zeros.
    BitWriter w;
    w.u(8, 66);
    w.u(8, 0);
    w.u(8, 30);
    w.ue(0);
    w.ue(0);
    w.ue(1); // poc type 1
    w.flag(false);
    w.se(0);
    w.se(0);
    w.ue(0xFFFFFFFEull);
    const Result r = parse(AVC_CODEC_H264, nal({ 0x67 }, w.finish()));
    EXPECT_EQ(r.rc, 0);
    // All size fields read as 0, which means one macroblock wide and one map unit high. With
    // frame_mbs_only_flag also 0 the height doubles, hence 16x32, as for an SPS cut short.
    EXPECT_EQ(r.width, 16);
    EXPECT_EQ(r.height, 32);
}

// ---------------------------------------------------------------- H.265

struct H265Sps {
    uint64_t max_sub_layers_minus1 = 0;
    std::vector<std::pair<bool, bool>> sub_layer_present; // profile, level
    uint64_t chroma_format_idc = 1;
    uint64_t width = 1920;
    uint64_t height = 1080;
    bool conformance = false;
    uint64_t conf_lrtb[4] = { 0, 0, 0, 0 };
    size_t padding = 0; // extra bytes behind the fields

    Bytes rbsp() const
    {
        BitWriter w;
        w.u(4, 0);
        w.u(3, max_sub_layers_minus1);
        w.flag(true);
        w.u(2, 0);
        w.flag(false);
        w.u(5, 1); // Main
        w.u(32, 0x60000000);
        w.u(4, 0x9);
        w.u(43, 0);
        w.u(1, 0);
        w.u(8, 120); // level 4
        for (uint64_t i = 0; i < max_sub_layers_minus1; ++i) {
            const auto p = i < sub_layer_present.size() ? sub_layer_present[i] : std::make_pair(false, false);
            w.flag(p.first);
            w.flag(p.second);
        }
        // With any sub-layers, the flag pairs are filled up to eight, 16 bits in total: six
        // sub-layers take 12 bits of flags and 4 of padding. With none, nothing is written, and a
        // reader that skipped 16 bits regardless would lose its place.
        if (max_sub_layers_minus1 > 0) {
            for (uint64_t i = max_sub_layers_minus1; i < 8; ++i) {
                w.u(2, 0);
            }
        }
        for (uint64_t i = 0; i < max_sub_layers_minus1; ++i) {
            const auto p = i < sub_layer_present.size() ? sub_layer_present[i] : std::make_pair(false, false);
            // A sub-layer profile takes 88 bits and a level 8, each present only if its flag was
            // set. The sizes come right behind, so one wrong skip shifts them.
            if (p.first) {
                w.u(2, 0);
                w.flag(false);
                w.u(5, 1);
                w.u(32, 0xFFFFFFFF); // ones, so a misread shows
                w.u(48, 0xFFFFFFFFFFFFull);
            }
            if (p.second) {
                w.u(8, 0xFF);
            }
        }
        w.ue(0); // sps_seq_parameter_set_id
        w.ue(chroma_format_idc);
        if (chroma_format_idc == 3) {
            w.flag(false);
        }
        w.ue(width);
        w.ue(height);
        w.flag(conformance);
        if (conformance) {
            for (auto v : conf_lrtb) {
                w.ue(v);
            }
        }
        w.ue(2); // bit_depth_luma_minus8
        w.ue(2); // bit_depth_chroma_minus8
        Bytes out = w.finish();
        // The padding goes behind the trailing bits, so it changes the length of the unit but none
        // of its fields.
        out.insert(out.end(), padding, 0xA5);
        return out;
    }
    // The two header bytes hold NAL type 33, the SPS: 0x42 shifted right by one.
    Bytes annexb() const { return nal({ 0x42, 0x01 }, rbsp()); }
};

const Bytes kVps = nal({ 0x40, 0x01 }, { 0x0C, 0x01, 0xFF, 0xFF, 0x01, 0x60 });
const Bytes kHevcIdr = nal({ 0x26, 0x01 }, { 0xAF, 0x00, 0x00, 0x01 });

TEST(H265Size, ConformanceWindowIsNotApplied)
{
    LogCapture log;
    H265Sps sps;
    sps.height = 1088;
    sps.conformance = true;
    // In 4:2:0 this window would cut 4 x 2 = 8 lines and give 1080. The expected 1088 shows that
    // the coded size is reported.
    sps.conf_lrtb[3] = 4;
    expect_size(parse(AVC_CODEC_H265, concat({ kVps, sps.annexb(), kHevcIdr })), 1920, 1088, "1088");
    EXPECT_TRUE(log.has("avc_parse_video_size, H265 width[1920],height[1088]\r\n")) << log.text();

    H265SpsInfo info;
    // The parser takes the payload without start code and NAL header, but still escaped. The zero
    // runs in the profile fields cause inserted 3 bytes ahead of the level, so the values checked
    // below come out right only if those bytes are removed.
    const Bytes rbsp = escape(sps.rbsp());
    ASSERT_EQ(h265_parser_parse(&info, rbsp.data(), static_cast<int>(rbsp.size())), 0);
    EXPECT_EQ(info.general_profile_idc, 1);
    EXPECT_EQ(info.general_level_idc, 120);
    EXPECT_EQ(info.chroma_format_idc, 1);
    EXPECT_EQ(info.conformance_window_flag, 1);
    EXPECT_EQ(info.conf_win_bottom_offset, 4);
    EXPECT_EQ(info.bit_depth_luma_minus8, 2);
    EXPECT_EQ(info.bit_depth_chroma_minus8, 2);
}

TEST(H265Size, SubLayers)
{
    H265Sps sps;
    sps.max_sub_layers_minus1 = 6;
    // The list covers all four combinations of profile and level. Checking the bit depth further
    // down shows that the fields behind the size are still read in step.
    sps.sub_layer_present = { { true, true }, { false, true }, { true, false }, { false, false }, { true, true },
        { true, true } };
    sps.width = 1280;
    sps.height = 720;
    expect_size(parse(AVC_CODEC_H265, sps.annexb()), 1280, 720, "six sub-layers");

    H265SpsInfo info;
    const Bytes rbsp = escape(sps.rbsp());
    ASSERT_EQ(h265_parser_parse(&info, rbsp.data(), static_cast<int>(rbsp.size())), 0);
    EXPECT_EQ(info.sps_max_sub_layers_minus1, 6);
    EXPECT_EQ(info.bit_depth_luma_minus8, 2);
}

TEST(H265Size, RefusedSpsAndTheirMessages)
{
    LogCapture log;
    H265Sps seven;
    seven.max_sub_layers_minus1 = 7;
    expect_no_size(parse(AVC_CODEC_H265, seven.annexb()), "seven sub-layers");
    EXPECT_TRUE(log.has("h265_parser_parse, sps_max_sub_layers_minus1[7]>6!!!\r\n")) << log.text();

    H265Sps chroma;
    chroma.chroma_format_idc = 4;
    expect_no_size(parse(AVC_CODEC_H265, chroma.annexb()), "chroma_format_idc 4");
    EXPECT_TRUE(log.has("h265_parser_parse, chroma_format_idc[4]!!!\r\n")) << log.text();

    H265Sps big;
    big.padding = 600;
    expect_no_size(parse(AVC_CODEC_H265, big.annexb()), "longer than 512 bytes");
    // 400 bytes of padding keep the SPS within the limit and show that the refusal of the 600-byte
    // one is due to its length and not to the padding itself.
    H265Sps near_limit;
    near_limit.padding = 400;
    expect_size(parse(AVC_CODEC_H265, near_limit.annexb()), 1920, 1080, "under 512 bytes");

    H265Sps huge;
    // 2^31 is one more than an int can hold, yet still a valid ue() value.
    huge.width = 0x80000000ull;
    expect_no_size(parse(AVC_CODEC_H265, huge.annexb()), "width beyond int");
    H265Sps zero;
    zero.height = 0;
    expect_no_size(parse(AVC_CODEC_H265, zero.annexb()), "zero height");
    expect_no_size(parse(AVC_CODEC_H265, concat({ kVps, kHevcIdr })), "no SPS");
    // Here missing fields mean a 0x0 picture, which is refused. The H.264 counterpart gives 16x32
    // because its fields are stored minus one.
    expect_no_size(parse(AVC_CODEC_H265, { 0, 0, 1, 0x42, 0x01 }), "empty SPS");
}

TEST(H265Size, FailedSpsMovesOnToTheNext)
{
    H265Sps bad;
    bad.max_sub_layers_minus1 = 7;
    H265Sps good;
    good.width = 640;
    good.height = 360;
    // A refused SPS does not end the search: the second one still supplies the size.
    expect_size(parse(AVC_CODEC_H265, concat({ kVps, bad.annexb(), good.annexb() })), 640, 360, "second SPS");
}

TEST(H265Parse, ZeroesAndRefusesBadArguments)
{
    H265SpsInfo info;
    // Filling the struct with 0x5A first makes it visible that a refused call still clears it. 513
    // bytes is one over the accepted length.
    std::memset(&info, 0x5A, sizeof(info));
    const Bytes big(513, 0x11);
    EXPECT_EQ(h265_parser_parse(&info, big.data(), 513), -1);
    EXPECT_EQ(info.pic_width_in_luma_samples, 0);
    EXPECT_EQ(info.general_profile_idc, 0);
    EXPECT_EQ(h265_parser_parse(&info, nullptr, 4), -1);
    EXPECT_EQ(h265_parser_parse(nullptr, big.data(), 4), -1);
    // An empty unit reads as zeros: a valid parse of a 0x0 picture.
    EXPECT_EQ(h265_parser_parse(&info, big.data(), 0), 0);
    EXPECT_EQ(info.pic_width_in_luma_samples, 0);
}

// ---------------------------------------------------------------- MPEG-4

struct Vol {
    bool object_layer_identifier = false;
    uint64_t verid = 1;
    uint64_t aspect = 1;
    bool control = false;
    bool vbv = false;
    uint64_t shape = 0;
    uint64_t resolution = 25;
    bool fixed_rate = false;
    uint64_t width = 352;
    uint64_t height = 288;

    Bytes bytes() const
    {
        BitWriter w;
        w.flag(false); // random_accessible_vol
        w.u(8, 1); // simple object
        w.flag(object_layer_identifier);
        if (object_layer_identifier) {
            w.u(4, verid);
            w.u(3, 1);
        }
        w.u(4, aspect);
        // Aspect 15 announces an explicit pixel ratio of two further bytes.
        if (aspect == 15) {
            w.u(8, 0xFF);
            w.u(8, 0xFF);
        }
        w.flag(control);
        if (control) {
            w.u(2, 1);
            w.flag(true);
            w.flag(vbv);
            // The buffer block is 79 bits, all ones, so a reader that skips too few or too many
            // bits takes ones for the fields behind it.
            if (vbv) {
                w.u(15, 0x7FFF);
                w.flag(true);
                w.u(15, 0x7FFF);
                w.flag(true);
                w.u(15, 0x7FFF);
                w.flag(true);
                w.u(3, 7);
                w.u(11, 0x7FF);
                w.flag(true);
                w.u(15, 0x7FFF);
                w.flag(true);
            }
        }
        w.u(2, shape);
        // Grayscale shape has four extra bits unless verid is 1, so this branch needs
        // object_layer_identifier for the stream to announce the version.
        if (shape == 3 && verid != 1) {
            w.u(4, 0);
        }
        w.flag(true);
        w.u(16, resolution);
        w.flag(true);
        w.flag(fixed_rate);
        if (fixed_rate) {
            // The increment is as wide as needed for values below the resolution, but at least one
            // bit: 25 takes 5 bits, 30000 takes 15, and 1 takes 1.
            int bits = 1;
            while ((1ull << bits) < resolution) {
                ++bits;
            }
            w.u(bits, (1ull << bits) - 1); // ones, so a misread width shows
        }
        // Only a rectangular layer carries a width and height, each 13 bits between marker bits,
        // so the largest value is 8191.
        if (shape == 0) {
            w.flag(true);
            w.u(13, width);
            w.flag(true);
            w.u(13, height);
            w.flag(true);
        }
        w.u(8, 0xFF);
        Bytes out = { 0, 0, 1, 0x20 };
        const Bytes body = w.padded();
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }
};

const Bytes kVosVo = { 0, 0, 1, 0xB0, 0x01, 0, 0, 1, 0xB5, 0x89, 0x13, 0, 0, 1, 0x00 };

TEST(Mpeg4Size, VolHeaders)
{
    Vol plain;
    Vol everything;
    everything.object_layer_identifier = true;
    everything.verid = 2;
    everything.aspect = 15;
    everything.control = true;
    everything.vbv = true;
    everything.resolution = 30000;
    everything.fixed_rate = true;
    everything.width = 1918;
    everything.height = 1078;
    Vol one_tick;
    one_tick.resolution = 1;
    one_tick.fixed_rate = true;
    // 8191 is the largest 13-bit width, and the height of 1 is the smallest valid one.
    one_tick.width = 8191;
    one_tick.height = 1;

    const struct {
        const char* name;
        Vol vol;
        int width;
        int height;
    } cases[] = {
        { "plain", plain, 352, 288 },
        { "all optional fields", everything, 1918, 1078 },
        { "resolution 1, one-bit increment", one_tick, 8191, 1 },
    };
    for (const auto& c : cases) {
        const Bytes vop = { 0, 0, 1, 0xB6, 0x10, 0x20 };
        expect_size(parse(AVC_CODEC_MPEG4, concat({ kVosVo, c.vol.bytes(), vop })), c.width, c.height, c.name);
        // The header is parsed both behind the sequence and object headers and as the very start
        // of the data, where it is also the only unit.
        expect_size(parse(AVC_CODEC_MPEG4, c.vol.bytes()), c.width, c.height, std::string(c.name) + " alone");
    }
}

TEST(Mpeg4Size, NoSize)
{
    LogCapture log;
    Vol binary;
    binary.shape = 1;
    Vol grayscale;
    grayscale.object_layer_identifier = true;
    grayscale.verid = 2;
    grayscale.shape = 3;
    Vol zero_width;
    zero_width.width = 0;
    Bytes cut = Vol().bytes();
    // Nine bytes are the start code and 40 bits of header. The width begins after 37 of them, so
    // only 3 of its 13 bits remain and no height.
    cut.resize(9);

    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        { "binary shape", binary.bytes() },
        { "grayscale shape", grayscale.bytes() },
        { "zero width", zero_width.bytes() },
        { "no VOL", kVosVo },
        { "VOL code as the last bytes", concat({ kVosVo, { 0, 0, 1, 0x20 } }) },
        { "start code as the last bytes", concat({ kVosVo, { 0, 0, 1 } }) },
        { "cut header", cut },
    };
    for (const auto& c : cases) {
        expect_no_size(parse(AVC_CODEC_MPEG4, c.bytes), c.name);
    }
    // Refused headers must not leave a size message in the log either.
    EXPECT_FALSE(log.has("MPEG4 width")) << log.text();
}

// ---------------------------------------------------------------- MJPEG

Bytes jpeg_header(uint8_t sof, uint16_t height, uint16_t width)
{
    Bytes b = { 0xFF, 0xD8, // SOI
        0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0, // APP0
        0xFF, 0xDB, 0x00, 0x04, 0x00, 0x08 }; // a short DQT
    const Bytes frame = { 0xFF, sof, 0x00, 0x11, 0x08, static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height),
        static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width), 0x03, 0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03,
        0x11, 0x01 };
    b.insert(b.end(), frame.begin(), frame.end());
    return b;
}

TEST(MjpegSize, Sof0)
{
    LogCapture log;
    expect_size(parse(AVC_CODEC_MJPEG, jpeg_header(0xC0, 480, 640)), 640, 480, "640x480");
    EXPECT_TRUE(log.has("avc_parse_video_size, MJPEG width[640],height[480]\r\n")) << log.text();
    expect_size(parse(AVC_CODEC_MJPEG, jpeg_header(0xC0, 65535, 1)), 1, 65535, "extremes");
}

TEST(MjpegSize, NoSize)
{
    Bytes cut_frame = jpeg_header(0xC0, 480, 640);
    // SOF0 marker with its fields partly missing: the walk stops first.
    const size_t sof_at = cut_frame.size() - 19;
    // The last 19 bytes are the frame header; keeping 8 of them leaves everything up to the high
    // byte of the width.
    Bytes cut_fields(cut_frame.begin(), cut_frame.begin() + static_cast<long>(sof_at + 8));
    Bytes long_segment = { 0xFF, 0xD8, 0xFF, 0xE0, 0xFF, 0xF0, 0, 0, 0, 0, 0, 0 };
    Bytes bad_marker = jpeg_header(0xC0, 480, 640);
    // Index 2 is the 0xFF of the APP0 marker, so the walk fails on its first step, although a
    // complete SOF0 follows.
    bad_marker[2] = 0x00;

    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        { "progressive", jpeg_header(0xC2, 480, 640) },
        { "extended", jpeg_header(0xC1, 480, 640) },
        { "SOF0 fields cut", cut_fields },
        { "segment length past the end", long_segment },
        { "marker without 0xFF", bad_marker },
        { "only SOI", { 0xFF, 0xD8, 0xFF, 0xD8, 0xFF } },
        { "zero height", jpeg_header(0xC0, 0, 640) },
        { "five bytes", { 0xFF, 0xC0, 0, 0x11, 8 } },
    };
    for (const auto& c : cases) {
        expect_no_size(parse(AVC_CODEC_MJPEG, c.bytes), c.name);
    }
}

TEST(VideoSize, UnknownCodecAndBadArguments)
{
    const Bytes jpeg = jpeg_header(0xC0, 480, 640);
    // The data is a valid JPEG, so the refusal can only come from the codec number.
    expect_no_size(parse(0, jpeg), "codec 0");
    expect_no_size(parse(5, jpeg), "codec 5");
    int w = -7;
    int h = -7;
    EXPECT_EQ(avc_parse_video_size(AVC_CODEC_MJPEG, nullptr, 100, &w, &h), -1);
    EXPECT_EQ(w, -7);
    // Null outputs are tolerated.
    EXPECT_EQ(avc_parse_video_size(AVC_CODEC_MJPEG, jpeg.data(), static_cast<uint32_t>(jpeg.size()), nullptr, nullptr), 0);
}

// ---------------------------------------------------------------- real encodes

struct Encode {
    const char* encoder;
    const char* format;
    int codec;
};

// The interlaced test takes entry 0, so libx264 has to stay first. The format strings also serve
// as file extensions and as test name suffixes, which must be unique and alphanumeric.
const Encode kEncoders[] = {
    { "libx264", "h264", AVC_CODEC_H264 },
    { "libx265", "hevc", AVC_CODEC_H265 },
    { "mpeg4", "m4v", AVC_CODEC_MPEG4 },
    { "mjpeg", "mjpeg", AVC_CODEC_MJPEG },
};

bool have_ffmpeg()
{
    return vxtest::run({ "ffmpeg", "-hide_banner", "-version" }, 20s).status == 0;
}

// One frame of the test pattern, encoded; empty when ffmpeg failed.
Bytes encode(const vxtest::TempDir& dir, const Encode& e, int width, int height, bool interlaced = false)
{
    const std::string out = dir.file(std::string("clip_") + std::to_string(width) + "x" + std::to_string(height) + "."
        + e.format);
    std::vector<std::string> argv = { "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
        "-i", "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=25", "-frames:v", "1",
        "-c:v", e.encoder };
    if (std::string(e.encoder) == "libx264" || std::string(e.encoder) == "libx265") {
        argv.insert(argv.end(), { "-preset", "ultrafast" });
    }
    if (std::string(e.encoder) == "libx265") {
        // A 16-sample minimum coding block fixes the padding that the sizes table calculates with.
        argv.insert(argv.end(), { "-x265-params", "log-level=error:min-cu-size=16" });
    }
    if (interlaced) {
        argv.insert(argv.end(), { "-flags", "+ildct+ilme" });
    }
    // The format is named explicitly so that the output is the bare elementary stream, which the
    // size parser reads directly.
    argv.insert(argv.end(), { "-f", e.format, out });
    if (vxtest::run(argv, 60s).status != 0 || !vxtest::file_exists(out)) {
        return {};
    }
    const std::string text = vxtest::read_file(out);
    return Bytes(text.begin(), text.end());
}

class RealEncodes : public testing::TestWithParam<Encode> {};

TEST_P(RealEncodes, SizesTable)
{
    if (!have_ffmpeg()) {
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    const std::pair<int, int> sizes[] = { { 176, 144 }, { 352, 288 }, { 640, 480 }, { 1280, 720 }, { 1920, 1080 },
        { 1918, 1078 }, { 722, 578 } };
    vxtest::TempDir dir;
    const Encode& e = GetParam();
    {
        for (const auto& [w, h] : sizes) {
            const std::string what = std::string(e.encoder) + " " + std::to_string(w) + "x" + std::to_string(h);
            const Bytes clip = encode(dir, e, w, h);
            ASSERT_FALSE(clip.empty()) << what;
            // H.265 reports the coded size: the encoder pads to its 16-sample
            // minimum coding block and signals the rest as a conformance
            // window, which is not applied (1920x1080 comes out as 1088).
            const bool coded = e.codec == AVC_CODEC_H265;
            // Rounding up to a multiple of 16: 722x578 is expected as 736x592 and 1918x1078 as
            // 1920x1088, while 1280x720 stays as it is.
            const int ew = coded ? (w + 15) / 16 * 16 : w;
            const int eh = coded ? (h + 15) / 16 * 16 : h;
            expect_size(parse(e.codec, clip), ew, eh, what);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, RealEncodes, testing::ValuesIn(kEncoders),
    [](const testing::TestParamInfo<Encode>& info) { return std::string(info.param.format); });

// The SPS of an interlaced x264 encode really is field-coded.
TEST(RealEncodesInterlaced, H264)
{
    if (!have_ffmpeg()) {
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    vxtest::TempDir dir;
    // Field-coded 4:2:0 crops in steps of 4 lines, so the heights are multiples of 4: 1076 is 1088
    // less three such steps.
    for (const auto& [w, h] : { std::pair { 1920, 1080 }, std::pair { 720, 576 }, std::pair { 1918, 1076 } }) {
        const std::string what = std::to_string(w) + "x" + std::to_string(h);
        const Bytes clip = encode(dir, kEncoders[0], w, h, true);
        ASSERT_FALSE(clip.empty()) << what;
        expect_size(parse(AVC_CODEC_H264, clip), w, h, what);

        // Find the SPS and look at its frame_mbs_only_flag.
        const uint8_t* p = clip.data();
        int left = static_cast<int>(clip.size());
        bool seen = false;
        // Walks the stream unit by unit until the first SPS. len includes the start code, so left
        // and p advance together. The guard ends the loop after 100 units should the walk make no
        // progress.
        for (int guard = 0; guard < 100 && p != nullptr && !seen; ++guard) {
            int sc = 0;
            int len = 0;
            const uint8_t* next = avc_next_nal(p, left, &sc, &len);
            if (sc != 0 && avc_h264_nal_type(p, len) == 7) {
                H264SpsInfo sps;
                // Skips the start code and the one-byte NAL header, as h264_parser_parse expects
                // the payload alone.
                ASSERT_EQ(h264_parser_parse(&sps, p + sc + 1, len - sc - 1), 0);
                EXPECT_EQ(sps.frame_mbs_only_flag, 0) << what;
                EXPECT_EQ(sps.width, w);
                EXPECT_EQ(sps.height, h);
                seen = true;
            }
            left -= len;
            p = next;
        }
        // Without this check, a stream in which no SPS was found would pass with the flag never
        // looked at.
        EXPECT_TRUE(seen) << what;
    }
}

} // namespace
