#include "pusher/media_params.h"


int video_payload_type(int codec) { return codec_payload_type(MEDIA_KIND_VIDEO, codec); }

int audio_payload_type(int codec) { return codec_payload_type(MEDIA_KIND_AUDIO, codec); }

bool rtsp_media_audio_default(PusherAudio& a, int codec, int rate, int channels)
{
    static constexpr int kRates[] = { 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 96000 };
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

size_t generated_aac_fmtp(int pt, int samplerate, int channels, char* buf, size_t size)
{
    return codec_silence_fmtp(codec_info(MEDIA_KIND_AUDIO, AUDIO_CODEC_AAC), pt, { samplerate, channels, 0 }, buf, size);
}
