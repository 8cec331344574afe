#pragma once
// Maps between the system's own codec numbers (VIDEO_CODEC_*, AUDIO_CODEC_*
// of base/codec_ids.h) and libavcodec codec ids, as the codec table's rows
// pair them. Every direction answers 0 for a value it does not know: "no
// codec" on the system side, AV_CODEC_ID_NONE on the libavcodec side.

#include "base/codec_ids.h" // g726_code_bits

#include <cstdint> // before the libav headers, which want UINT64_C

extern "C" {
#include <libavcodec/codec_id.h>
}

AVCodecID to_video_avcodecid(int codec);
AVCodecID to_audio_avcodecid(int codec);
int to_video_codec(AVCodecID id);
int to_audio_codec(AVCodecID id);
