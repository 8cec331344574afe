/*
 * Translates codec numbers both ways by scanning a small constant table per medium. The four
 * public functions only choose the table; to_id and to_number do the search and answer
 * AV_CODEC_ID_NONE or 0 on a miss.
 */
#include "media/codec_map.h"

#include "base/codec_ids.h"

#include <array>
#include <utility>

namespace {

// One table per medium serves both directions, so the maps cannot drift apart.
constexpr std::array<std::pair<int, AVCodecID>, 4> kVideoCodecs{{
    {VIDEO_CODEC_H264, AV_CODEC_ID_H264},
    {VIDEO_CODEC_MP4, AV_CODEC_ID_MPEG4},
    {VIDEO_CODEC_JPEG, AV_CODEC_ID_MJPEG},
    {VIDEO_CODEC_H265, AV_CODEC_ID_HEVC},
}};

// Only AV_CODEC_ID_ADPCM_G726 is listed for G.726, so to_audio_codec answers 0 for the
// little-endian id that CAudioEncoder switches to.
constexpr std::array<std::pair<int, AVCodecID>, 6> kAudioCodecs{{
    {AUDIO_CODEC_G711A, AV_CODEC_ID_PCM_ALAW},
    {AUDIO_CODEC_G711U, AV_CODEC_ID_PCM_MULAW},
    {AUDIO_CODEC_G726, AV_CODEC_ID_ADPCM_G726},
    {AUDIO_CODEC_AAC, AV_CODEC_ID_AAC},
    {AUDIO_CODEC_G722, AV_CODEC_ID_ADPCM_G722},
    {AUDIO_CODEC_OPUS, AV_CODEC_ID_OPUS},
}};

template <typename Table>
AVCodecID to_id(const Table& table, int codec)
{
    for (const auto& [number, id] : table) {
        if (number == codec) {
            return id;
        }
    }
    return AV_CODEC_ID_NONE;
}

// The first match wins, and 0 stands for a miss, so no table entry may use 0 as its number.
template <typename Table>
int to_number(const Table& table, AVCodecID id)
{
    if (id == AV_CODEC_ID_NONE) {
        return 0;
    }
    for (const auto& [number, known] : table) {
        if (known == id) {
            return number;
        }
    }
    return 0;
}

} // namespace

AVCodecID to_video_avcodecid(int codec) { return to_id(kVideoCodecs, codec); }
AVCodecID to_audio_avcodecid(int codec) { return to_id(kAudioCodecs, codec); }
int to_video_codec(AVCodecID id) { return to_number(kVideoCodecs, id); }
int to_audio_codec(AVCodecID id) { return to_number(kAudioCodecs, id); }
