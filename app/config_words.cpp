// Looking up the words that name a transfer mode or a codec.
#include "app/config_words.h"

#include "app/config_values.h"
#include "base/codec_ids.h"
#include "pusher/pusher_config.h"

using namespace config_file;

namespace {

constexpr WordCode kModes[] = { { "TCP", TRANSFER_TCP }, { "UDP", TRANSFER_UDP }, { "RTSP", TRANSFER_RTSP } };

constexpr WordCode kVideoCodecs[] = {
    { "H264", VIDEO_CODEC_H264 },
    { "MP4", VIDEO_CODEC_MP4 },
    { "JPEG", VIDEO_CODEC_JPEG },
    { "H265", VIDEO_CODEC_H265 },
};

constexpr WordCode kAudioCodecs[] = {
    { "G711", AUDIO_CODEC_G711A },
    { "G711A", AUDIO_CODEC_G711A },
    { "G711U", AUDIO_CODEC_G711U },
    { "G726", AUDIO_CODEC_G726 },
    { "AAC", AUDIO_CODEC_AAC },
    { "G722", AUDIO_CODEC_G722 },
    { "OPUS", AUDIO_CODEC_OPUS },
};

} // namespace

int rtsp_parse_mode(const char* text)
{
    if (!text) {
        return TRANSFER_TCP;
    }
    return lookup_word(kModes, text, -1);
}

int rtsp_parse_video_codec(const char* text)
{
    return text ? lookup_word(kVideoCodecs, text, VIDEO_CODEC_NONE) : VIDEO_CODEC_NONE;
}

int rtsp_parse_audio_codec(const char* text)
{
    return text ? lookup_word(kAudioCodecs, text, AUDIO_CODEC_NONE) : AUDIO_CODEC_NONE;
}
