// Looking up the words that name a transfer mode or a codec.
#include "app/config_words.h"

#include "app/config_values.h"
#include "base/codec_ids.h"
#include "pusher/pusher_config.h"
#include "rtp/codec_table.h"

using namespace config_file;

namespace {

constexpr WordCode kModes[] = { { "TCP", TRANSFER_TCP }, { "UDP", TRANSFER_UDP }, { "RTSP", TRANSFER_RTSP } };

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
    const CodecInfo* c = text ? codec_by_word(MEDIA_KIND_VIDEO, text) : nullptr;
    return c ? c->codec : VIDEO_CODEC_NONE;
}

int rtsp_parse_audio_codec(const char* text)
{
    const CodecInfo* c = text ? codec_by_word(MEDIA_KIND_AUDIO, text) : nullptr;
    return c ? c->codec : AUDIO_CODEC_NONE;
}
