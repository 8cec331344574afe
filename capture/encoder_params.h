#pragma once
// The settings a video capture opens its encoder with: pictures of the
// source's size and pixel format go in, and come out in the wanted codec at
// the wanted size (0 keeps the source's).

#include "media/video_encoder.h"

struct EncoderSource {
    int width;
    int height;
    int pixFmt;
};

inline VideoEncodeParam capture_encode_param(const EncoderSource& source, int codec, int width, int height,
    double frameRate, int bitrate)
{
    VideoEncodeParam param{};
    param.srcWidth = source.width;
    param.srcHeight = source.height;
    param.srcPixFmt = source.pixFmt;
    param.flip = 0;
    param.codec = codec;
    param.width = width != 0 ? width : source.width;
    param.height = height != 0 ? height : source.height;
    param.frameRate = frameRate;
    param.bitrate = bitrate;
    return param;
}
