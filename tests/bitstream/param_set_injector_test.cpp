// When the parameter sets go out ahead of an access unit, for sequences of
// units as an encoder and as a stored file deliver them.

#include "bitstream/param_set_injector.h"

#include "base/codec_ids.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Rule = ParamSetInjector::Rule;

// One unit: a 4-byte start code and the NAL header of `type`.
std::vector<uint8_t> unit(int codec, uint8_t type)
{
    if (codec == VIDEO_CODEC_H265) {
        return { 0, 0, 0, 1, static_cast<uint8_t>(type << 1), 1, 0xAF };
    }
    return { 0, 0, 0, 1, static_cast<uint8_t>(0x60 | type), 0x88 };
}

// "P" where the parameter sets go first, "." where not.
std::string run(int codec, Rule rule, const std::vector<uint8_t>& types, int reset_before = -1)
{
    ParamSetInjector injector(codec, rule);
    std::string sent;
    for (size_t i = 0; i < types.size(); ++i) {
        if (static_cast<int>(i) == reset_before) {
            injector.reset();
        }
        const std::vector<uint8_t> u = unit(codec, types[i]);
        sent += injector.before(u) ? 'P' : '.';
    }
    return sent;
}

TEST(ParamSetInjector, Sequences)
{
    constexpr int kAvc = VIDEO_CODEC_H264;
    constexpr int kHevc = VIDEO_CODEC_H265;
    struct Case {
        const char* name;
        int codec;
        Rule rule;
        std::vector<uint8_t> types;
        const char* sent;
        int reset_before = -1;
    } const cases[] = {
        // Encoder output: the first unit, whatever it is, and every key unit.
        { "encoder h264", kAvc, Rule::EveryKeyUnit, { 1, 5, 1, 5, 5, 1 }, "PP.PP." },
        { "encoder h264 starts on sps", kAvc, Rule::EveryKeyUnit, { 7, 5, 1 }, "PP." },
        { "encoder h265 irap types", kHevc, Rule::EveryKeyUnit, { 1, 19, 1, 16, 21, 23, 24, 1 }, "PP.PPP.." },
        { "encoder reset", kAvc, Rule::EveryKeyUnit, { 1, 1, 1 }, "P.P", 2 },
        // A stored stream: not ahead of a unit that is a parameter set, nor
        // of a key unit right after another.
        { "file h264", kAvc, Rule::SkipCarriedAndRepeated, { 5, 1, 5, 1 }, "P.P." },
        { "file h264 starts on sei", kAvc, Rule::SkipCarriedAndRepeated, { 6, 1, 5 }, "P.P" },
        { "file h264 carries its own", kAvc, Rule::SkipCarriedAndRepeated, { 7, 1, 7, 1 }, "...." },
        { "file h264 key in two units", kAvc, Rule::SkipCarriedAndRepeated, { 5, 5, 1, 5 }, "P..P" },
        { "file h265", kHevc, Rule::SkipCarriedAndRepeated, { 19, 1, 20, 21, 1, 32, 19 }, "P.P...P" },
        { "file h265 non-key types", kHevc, Rule::SkipCarriedAndRepeated, { 1, 15, 24, 34, 35 }, "P...." },
        { "file reset after key", kAvc, Rule::SkipCarriedAndRepeated, { 5, 1, 5, 5 }, "P.PP", 3 },
        { "file reset on sps", kAvc, Rule::SkipCarriedAndRepeated, { 5, 1, 7, 5 }, "P..P", 2 },
        // H.264 type 19 (auxiliary slice) is no key unit; H.265 19 is IDR.
        { "h264 19", kAvc, Rule::EveryKeyUnit, { 1, 19 }, "P." },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.codec, c.rule, c.types, c.reset_before), c.sent) << c.name;
    }
}

// Whole pictures, as a relayed source hands them on: SEI and delimiters
// ahead of the slices do not hide a key picture, nor carried parameter sets.
TEST(ParamSetInjector, WholePicturesAreJudgedByTheirFirstParameterSetOrSlice)
{
    struct Case {
        const char* name;
        int codec;
        std::vector<std::vector<uint8_t>> pictures;
        const char* sent;
    } const cases[] = {
        { "h264 sei and delimiters", VIDEO_CODEC_H264, { { 6, 5 }, { 1 }, { 9, 1 }, { 9, 6, 5 }, { 9, 7, 8, 5 } },
            "P..P." },
        { "h265 delimiters and sei", VIDEO_CODEC_H265, { { 35, 39, 19 }, { 35, 1 }, { 39, 21 }, { 35, 32, 33, 34, 19 } },
            "P.P." },
    };
    for (const Case& c : cases) {
        ParamSetInjector injector(c.codec, Rule::SkipCarriedAndRepeated);
        std::string sent;
        for (const auto& types : c.pictures) {
            std::vector<uint8_t> picture;
            for (uint8_t t : types) {
                const std::vector<uint8_t> u = unit(c.codec, t);
                picture.insert(picture.end(), u.begin(), u.end());
            }
            sent += injector.before(picture) ? 'P' : '.';
        }
        EXPECT_EQ(sent, c.sent) << c.name;
    }
}

} // namespace
