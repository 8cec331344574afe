// The levels of a picture survive a transcode whatever the ranges of its
// source and target: a picture with a black and a grey half, given to the
// encoder in full range (as a JPEG decoder hands it over) or limited range
// (as an H.264 decoder does), is encoded at its own size and at another one
// to every codec, decoded again, and each half must show the level it had.

#include "base/codec_ids.h"
#include "media/video_decoder.h"
#include "media/video_encoder.h"
#include "support/x265_leak_suppression.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
// Display levels (0..255) of the two halves.
constexpr double kBlack = 0.0;
constexpr double kGrey = 191.0;
constexpr double kTolerance = 4.0;
constexpr int kPictures = 5;

struct Decoded {
    std::vector<uint8_t> luma; // the last picture's Y plane, tightly packed
    int width = 0;
    int height = 0;
    bool full = false;
    int pictures = 0;

    static void on_picture(AVFrame* f, void* user)
    {
        auto* self = static_cast<Decoded*>(user);
        self->width = f->width;
        self->height = f->height;
        self->full = f->color_range == AVCOL_RANGE_JPEG || f->format == AV_PIX_FMT_YUVJ420P
            || f->format == AV_PIX_FMT_YUVJ422P || f->format == AV_PIX_FMT_YUVJ444P;
        self->luma.resize(static_cast<size_t>(f->width) * f->height);
        for (int y = 0; y < f->height; ++y) {
            const uint8_t* row = f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0];
            std::copy(row, row + f->width, self->luma.begin() + static_cast<ptrdiff_t>(y) * f->width);
        }
        ++self->pictures;
    }

    // Mean display level of the middle of the left (0) or right (1) half.
    double level(int half) const
    {
        const int x0 = half * width / 2 + width / 8;
        const int x1 = half * width / 2 + width * 3 / 8;
        double sum = 0;
        int n = 0;
        for (int y = height / 4; y < height * 3 / 4; ++y) {
            for (int x = x0; x < x1; ++x) {
                sum += luma[static_cast<size_t>(y) * width + x];
                ++n;
            }
        }
        const double mean = n ? sum / n : -1000;
        return full ? mean : (mean - 16.0) * 255.0 / 219.0;
    }
};

struct Stream {
    std::vector<std::vector<uint8_t>> units;
    static void on_data(uint8_t* data, int size, int timed, void* user)
    {
        auto* self = static_cast<Stream*>(user);
        if (timed == 0) {
            self->units.emplace_back(data, data + size); // parameter sets lead
        } else if (!self->units.empty() && self->leading) {
            self->units.back().insert(self->units.back().end(), data, data + size);
        } else {
            self->units.emplace_back(data, data + size);
        }
        self->leading = timed == 0;
    }
    bool leading = false;
};

struct RangeCase {
    const char* name;
    bool source_full;
    int codec;
    int width;
    int height;
};

void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class ColourRange : public ::testing::TestWithParam<RangeCase> { };

TEST_P(ColourRange, BlackAndGreyKeepTheirLevelsAndTheOutputSaysItsRange)
{
    const RangeCase& c = GetParam();
    CVideoEncoder encoder;
    const int format = c.source_full ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
    const VideoEncodeParam param { kWidth, kHeight, format, 0, c.codec, c.width, c.height, 25.0, 2000 };
    ASSERT_TRUE(encoder.init(&param));
    Stream stream;
    encoder.addCallback(&Stream::on_data, &stream);

    // Left half black, right half grey, neutral chroma, in the source's range.
    auto to_code = [&](double level) {
        return static_cast<uint8_t>(std::lround(c.source_full ? level : 16.0 + level * 219.0 / 255.0));
    };
    std::vector<uint8_t> picture(kWidth * kHeight * 3 / 2, 128);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            picture[static_cast<size_t>(y) * kWidth + x] = to_code(x < kWidth / 2 ? kBlack : kGrey);
        }
    }
    for (int i = 0; i < kPictures; ++i) {
        ASSERT_EQ(encoder.encodeBuffer(picture.data()), 1);
    }
    encoder.close();
    ASSERT_FALSE(stream.units.empty());

    CVideoDecoder decoder;
    ASSERT_TRUE(decoder.init(c.codec, nullptr, 0, HW_DECODE_NONE));
    Decoded out;
    decoder.callback = &Decoded::on_picture;
    decoder.userData = &out;
    int64_t ts = 0;
    for (const auto& unit : stream.units) {
        decoder.decode(unit.data(), static_cast<int>(unit.size()), ts++);
    }
    decoder.close();
    ASSERT_GT(out.pictures, 0);
    ASSERT_EQ(out.width, c.width);
    ASSERT_EQ(out.height, c.height);
    EXPECT_EQ(out.full, c.codec == VIDEO_CODEC_JPEG) << "the range the output is marked with";
    EXPECT_NEAR(out.level(0), kBlack, kTolerance) << "black patch";
    EXPECT_NEAR(out.level(1), kGrey, kTolerance) << "grey patch";
}

INSTANTIATE_TEST_SUITE_P(Pairs, ColourRange,
    ::testing::Values(RangeCase { "FullToH264SameSize", true, VIDEO_CODEC_H264, kWidth, kHeight },
        RangeCase { "FullToH264Resized", true, VIDEO_CODEC_H264, 160, 120 },
        RangeCase { "FullToH265SameSize", true, VIDEO_CODEC_H265, kWidth, kHeight },
        RangeCase { "FullToH265Resized", true, VIDEO_CODEC_H265, 160, 120 },
        RangeCase { "FullToMpeg4SameSize", true, VIDEO_CODEC_MP4, kWidth, kHeight },
        RangeCase { "FullToMpeg4Resized", true, VIDEO_CODEC_MP4, 160, 120 },
        RangeCase { "FullToJpegSameSize", true, VIDEO_CODEC_JPEG, kWidth, kHeight },
        RangeCase { "FullToJpegResized", true, VIDEO_CODEC_JPEG, 160, 120 },
        RangeCase { "LimitedToH264SameSize", false, VIDEO_CODEC_H264, kWidth, kHeight },
        RangeCase { "LimitedToH264Resized", false, VIDEO_CODEC_H264, 160, 120 },
        RangeCase { "LimitedToH265SameSize", false, VIDEO_CODEC_H265, kWidth, kHeight },
        RangeCase { "LimitedToMpeg4SameSize", false, VIDEO_CODEC_MP4, kWidth, kHeight },
        RangeCase { "LimitedToJpegSameSize", false, VIDEO_CODEC_JPEG, kWidth, kHeight },
        RangeCase { "LimitedToJpegResized", false, VIDEO_CODEC_JPEG, 160, 120 }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
