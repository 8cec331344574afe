#pragma once
// The raw formats a camera's pictures come in, the V4L2 fourccs that deliver
// them (in the order a camera is asked for them) and their FFmpeg pixel
// formats.

#include <cstdint>
#include <span>

// The raw format of camera pictures.
enum VideoFormat : int {
    VIDEO_FMT_NONE = 0,
    VIDEO_FMT_YUYV = 1,
    VIDEO_FMT_YUV420P = 2,
    VIDEO_FMT_YVYU = 3,
    VIDEO_FMT_UYVY = 4,
    VIDEO_FMT_NV12 = 5,
    VIDEO_FMT_NV21 = 6,
    VIDEO_FMT_RGB24 = 7,
    VIDEO_FMT_RGB32 = 8,
    VIDEO_FMT_ARGB = 9,
    VIDEO_FMT_BGRA = 10,
    VIDEO_FMT_YUV420P_2 = 11,
    VIDEO_FMT_BGR24 = 12,
    VIDEO_FMT_BGR32 = 13,
    VIDEO_FMT_YUV422P = 14,
    VIDEO_FMT_MJPEG = 15,
    VIDEO_FMT_H264 = 16,
};

// FFmpeg pixel format of a raw format; -1 for none and compressed ones.
int video_format_pix_fmt(int format);
// The format a V4L2 fourcc delivers; VIDEO_FMT_NONE when unsupported.
int video_format_of_fourcc(uint32_t fourcc);

struct PreferredFormat {
    int format;
    uint32_t fourcc;
};
// The fourccs a camera is asked for, in the order they are tried; the
// camera's answer must be one of these too.
std::span<const PreferredFormat> video_preferred_formats();
// YV12 comes with its chroma planes in the other order than YU12.
bool video_fourcc_swaps_chroma(uint32_t fourcc);
