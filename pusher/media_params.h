#pragma once
// What goes out for each configured codec: payload types, the audio
// settings a source leaves open, and the fmtp line of generated AAC.

#include "pusher/pusher_config.h"
#include "rtp/codec_table.h" // RTP_PT_*

#include <cstddef>

// Payload type of a configured codec; 0 when unknown.
int video_payload_type(int codec);
int audio_payload_type(int codec);

// Fills what the configuration leaves open (codec, rate, channels) from
// what the source has, then brings it to what the codec can carry.
bool rtsp_media_audio_default(PusherAudio& audio, int codec, int rate, int channels);

// The fmtp line announced for generated AAC audio.
size_t generated_aac_fmtp(int pt, int samplerate, int channels, char* buf, size_t size);
