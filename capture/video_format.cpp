// The camera formats: the fourcc preference table and the pixel format of
// each raw format.
#include "capture/video_format.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace {

constexpr uint32_t fourcc(char a, char b, char c, char d)
{
    return static_cast<uint32_t>(a) | (static_cast<uint32_t>(b) << 8) | (static_cast<uint32_t>(c) << 16)
        | (static_cast<uint32_t>(d) << 24);
}

// Tried in this order; the camera's answer must be one of these too.
constexpr PreferredFormat kPreferredFormats[] = {
    {VIDEO_FMT_YUV420P, fourcc('Y', 'U', '1', '2')},
    {VIDEO_FMT_YUV420P, fourcc('Y', 'V', '1', '2')},
    {VIDEO_FMT_YUV422P, fourcc('4', '2', '2', 'P')},
    {VIDEO_FMT_YUYV, fourcc('Y', 'U', 'Y', 'V')},
    {VIDEO_FMT_UYVY, fourcc('U', 'Y', 'V', 'Y')},
    {VIDEO_FMT_BGR24, fourcc('B', 'G', 'R', '3')},
    {VIDEO_FMT_RGB24, fourcc('R', 'G', 'B', '3')},
    {VIDEO_FMT_BGR32, fourcc('B', 'G', 'R', '4')},
    {VIDEO_FMT_RGB32, fourcc('R', 'G', 'B', '4')},
    {VIDEO_FMT_NV12, fourcc('N', 'V', '1', '2')},
    {VIDEO_FMT_MJPEG, fourcc('M', 'J', 'P', 'G')},
    {VIDEO_FMT_MJPEG, fourcc('J', 'P', 'E', 'G')},
    {VIDEO_FMT_H264, fourcc('H', '2', '6', '4')},
};

constexpr uint32_t kFourccYV12 = fourcc('Y', 'V', '1', '2');

} // namespace

int video_format_pix_fmt(int format)
{
    switch (format) {
    case VIDEO_FMT_YUYV: return AV_PIX_FMT_YUYV422;
    case VIDEO_FMT_YUV420P:
    case VIDEO_FMT_YUV420P_2: return AV_PIX_FMT_YUV420P;
    case VIDEO_FMT_YVYU: return AV_PIX_FMT_YVYU422;
    case VIDEO_FMT_UYVY: return AV_PIX_FMT_UYVY422;
    case VIDEO_FMT_NV12: return AV_PIX_FMT_NV12;
    case VIDEO_FMT_NV21: return AV_PIX_FMT_NV21;
    case VIDEO_FMT_RGB24: return AV_PIX_FMT_RGB24;
    case VIDEO_FMT_RGB32:
    case VIDEO_FMT_BGRA: return AV_PIX_FMT_BGRA;
    case VIDEO_FMT_ARGB: return AV_PIX_FMT_ARGB;
    case VIDEO_FMT_BGR24: return AV_PIX_FMT_BGR24;
    case VIDEO_FMT_BGR32: return AV_PIX_FMT_RGBA;
    case VIDEO_FMT_YUV422P: return AV_PIX_FMT_YUV422P;
    default: return AV_PIX_FMT_NONE;
    }
}

int video_format_of_fourcc(uint32_t code)
{
    for (const PreferredFormat& f : kPreferredFormats) {
        if (f.fourcc == code) {
            return f.format;
        }
    }
    return VIDEO_FMT_NONE;
}

std::span<const PreferredFormat> video_preferred_formats() { return kPreferredFormats; }

bool video_fourcc_swaps_chroma(uint32_t code) { return code == kFourccYV12; }
