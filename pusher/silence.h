#pragma once
// Generated audio: silence in the configured codec, for agents whose source
// has no audio of its own.

#include "pusher/rspua.h"

#include <cstddef>
#include <cstdint>

// Samples one silence frame covers.
constexpr int kSilenceFrameSamples = 1024;

// Writes one silence frame of `codec` for `channels` into buf; returns its
// length (0 for a codec without one, or when buf is too small). `bitrate`
// (kbit/s, 0 automatic) sets the G.726 code word size.
size_t rtsp_silence_frame(int codec, int channels, int bitrate, uint8_t* buf, size_t size);

// Starts the generator thread (handle in `silence_thread`). It runs until the
// agent stops or rtsp_silence_stop is called.
bool rtsp_silence_start(RSPUA* rua);
// Asks the generator to end and waits until it has.
void rtsp_silence_stop(RSPUA* rua);
