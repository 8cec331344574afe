/*
 * Looks up payload types and the fmtp line of generated AAC by codec, and completes an audio
 * format in place: configured values come before the source's, and a rate or channel count fixed
 * by the codec overrides both.
 */
#include "pusher/media_params.h"

#include <algorithm>
#include <iterator>

int video_payload_type(int codec) { return codec_payload_type(MEDIA_KIND_VIDEO, codec); }

int audio_payload_type(int codec) { return codec_payload_type(MEDIA_KIND_AUDIO, codec); }

bool rtsp_media_audio_default(PusherAudio& a, int codec, int rate, int channels)
{
    static constexpr int kRates[] = { 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 96000 };
    // A rate above every standard one is taken for a wrong one.
    constexpr int kAboveStandardRates = 48000;
    constexpr int kMaxChannels = 2;
    if (a.codec == AUDIO_CODEC_NONE) {
        a.codec = codec ? codec : AUDIO_CODEC_G711U;
    }
    const CodecInfo* info = codec_info(MEDIA_KIND_AUDIO, a.codec);
    const CodecFormatRules rules = info ? info->format : CodecFormatRules {};
    if (a.samplerate == 0) {
        a.samplerate = rate;
    }
    if (a.channels == 0) {
        // The codec's own choice for an unset count goes before what the source has.
        a.channels = rules.unset_channels != 0 ? rules.unset_channels : channels;
    }
    a.channels = std::min(a.channels, kMaxChannels);
    // Applied after the cap, so a codec's fixed count replaces even a configured one.
    if (rules.channels != 0) {
        a.channels = rules.channels;
    }
    if (a.bitrate == 0) {
        a.bitrate = rules.bitrate;
    }
    if (rules.rate != 0) {
        a.samplerate = rules.rate;
    } else {
        // Rounds up to the next listed rate: 44000 becomes 44100, a rate still 0 becomes 8000, and
        // 200000 matches none and becomes 48000.
        const auto* up = std::find_if(std::begin(kRates), std::end(kRates), [&](int r) { return a.samplerate <= r; });
        a.samplerate = up != std::end(kRates) ? *up : kAboveStandardRates;
    }
    return true;
}

size_t generated_aac_fmtp(int pt, int samplerate, int channels, char* buf, size_t size)
{
    return codec_silence_fmtp(codec_info(MEDIA_KIND_AUDIO, AUDIO_CODEC_AAC), pt, { samplerate, channels, 0 }, buf, size);
}
