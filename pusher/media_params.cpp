#include "pusher/media_params.h"

#include <cstdio>

int rtsp_video_payload_type(int codec) { return codec_payload_type(MEDIA_KIND_VIDEO, codec); }

int rtsp_audio_payload_type(int codec) { return codec_payload_type(MEDIA_KIND_AUDIO, codec); }

bool rtsp_media_audio_default(RSPUA* rua, int codec, int rate, int channels)
{
    static constexpr int kRates[] = { 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 96000 };
    PusherAudio& a = rua->audio;
    if (a.codec == 0) {
        a.codec = codec ? codec : AUDIO_CODEC_G711U;
    }
    if (a.samplerate == 0) {
        a.samplerate = rate;
    }
    if (a.channels == 0) {
        a.channels = (a.codec == AUDIO_CODEC_G711A || a.codec == AUDIO_CODEC_G711U) ? 1 : channels;
    }
    if (a.channels > 2) {
        a.channels = 2;
    }
    switch (a.codec) {
    case AUDIO_CODEC_G726:
        a.channels = 1;
        a.samplerate = 8000;
        if (a.bitrate == 0) {
            a.bitrate = 16;
        }
        break;
    case AUDIO_CODEC_G722:
        a.channels = 1;
        a.samplerate = 16000;
        break;
    case AUDIO_CODEC_OPUS:
        a.channels = 2;
        a.samplerate = 48000;
        break;
    default: {
        int rounded = 48000;
        for (const int r : kRates) {
            if (a.samplerate <= r) {
                rounded = r;
                break;
            }
        }
        a.samplerate = rounded;
        break;
    }
    }
    return true;
}

size_t rtsp_gen_aac_fmtp(int pt, int samplerate, int channels, char* buf, size_t size)
{
    static constexpr struct {
        int rate;
        int index;
    } kFreqIndex[] = { { 96000, 0 }, { 88200, 1 }, { 64000, 2 }, { 48000, 3 }, { 32000, 5 }, { 24000, 6 },
        { 22050, 7 }, { 16000, 8 }, { 12000, 9 }, { 11025, 10 }, { 8000, 11 }, { 7350, 12 } };
    constexpr size_t kMaxLine = 116;
    int freq = 4;
    for (const auto& f : kFreqIndex) {
        if (f.rate == samplerate) {
            freq = f.index;
            break;
        }
    }
    constexpr int kAacLc = 2;
    const unsigned config = (kAacLc << 11) | (static_cast<unsigned>(freq) << 7) | ((static_cast<unsigned>(channels) & 0xF) << 3);
    const size_t limit = size < kMaxLine + 1 ? size : kMaxLine + 1;
    const int n = std::snprintf(buf, limit,
        "a=fmtp:%d streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;"
        "config=%02X%02X",
        pt, (config >> 8) & 0xFF, config & 0xFF);
    if (n < 0) {
        return 0;
    }
    return static_cast<size_t>(n) < limit ? static_cast<size_t>(n) : limit - 1;
}
