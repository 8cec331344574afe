#pragma once
// Opening and closing of every codec context in the process goes through one
// semaphore: libavcodec's open/close of some codecs touch global state.

#include <cstdint> // before the libav headers, which want UINT64_C

struct AVCodecContext;
struct AVCodec;

// avcodec_open2 with no options, under the codec-open semaphore; its result.
int avcodec_thread_open(AVCodecContext* context, const AVCodec* codec);
// avcodec_close under the same semaphore; its result.
int avcodec_thread_close(AVCodecContext* context);
