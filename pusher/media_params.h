#pragma once
// What goes out for each configured codec: payload types, the audio
// settings a source leaves open, and the fmtp line of generated AAC.

#include "pusher/rspua.h"

#include <cstddef>

// Payload types.
enum : int {
    RTP_PT_PCMU = 0,
    RTP_PT_PCMA = 8,
    RTP_PT_G722 = 9,
    RTP_PT_JPEG = 26,
    RTP_PT_DYNAMIC_VIDEO = 96,
    RTP_PT_DYNAMIC_AUDIO = 97,
    RTP_PT_METADATA = 98,
};

int rtsp_video_payload_type(int codec);
int rtsp_audio_payload_type(int codec);

// Fills what the configuration leaves open (codec, rate, channels) from
// what the source has, then brings it to what the codec can carry.
bool rtsp_media_audio_default(RSPUA* rua, int codec, int rate, int channels);

// The fmtp line announced for generated AAC audio.
size_t rtsp_gen_aac_fmtp(int pt, int samplerate, int channels, char* buf, size_t size);
