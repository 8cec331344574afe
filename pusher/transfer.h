#pragma once
// Source classification, media parameters and the transfer over which an
// agent's RTP goes.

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

// What a source text names. Exposed for tests.
struct SourceDevices {
    bool camera = false;
    bool screen = false;
    bool window = false;
    bool audio = false;
    int video_index = 0;
    int audio_index = 0;
    char window_name[256] = {};
    char camera_name[256] = {};
    char audio_name[256] = {};
};
bool rtsp_is_relay_url(const char* src);
// Parses device words ("videodevice[N|=NAME]", "audiodevice[...]",
// "screenlive[N]", "window=NAME", two of them joined by '+').
bool rtsp_parse_device_words(const char* src, SourceDevices* out);

bool rtsp_parse_src(RSPUA* rua, const PusherConfig* config);
bool rtsp_media_init(RSPUA* rua);
bool rtsp_media_audio_default(RSPUA* rua, int codec, int rate, int channels);

bool rtsp_transfer_open(RSPUA* rua);
void rtsp_transfer_close(RSPUA* rua);

// The fmtp line announced for generated AAC audio.
size_t rtsp_gen_aac_fmtp(int pt, int samplerate, int channels, char* buf, size_t size);
