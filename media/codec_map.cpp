/*
 * Turns codec numbers into libavcodec ids and back through table lookups, with each public wrapper
 * fixing the media kind.
 */
#include "media/codec_map.h"

#include "rtp/codec_table.h"

namespace {

AVCodecID to_id(MediaKind kind, int codec)
{
    const CodecInfo* c = codec_info(kind, codec);
    return c ? c->av_id : AV_CODEC_ID_NONE;
}

int to_number(MediaKind kind, AVCodecID id)
{
    // Should several rows share an id, codec_by_av_id picks one, so a round trip may change the
    // number.
    const CodecInfo* c = codec_by_av_id(kind, id);
    return c ? c->codec : 0;
}

} // namespace

AVCodecID to_video_avcodecid(int codec) { return to_id(MEDIA_KIND_VIDEO, codec); }
AVCodecID to_audio_avcodecid(int codec) { return to_id(MEDIA_KIND_AUDIO, codec); }
int to_video_codec(AVCodecID id) { return to_number(MEDIA_KIND_VIDEO, id); }
int to_audio_codec(AVCodecID id) { return to_number(MEDIA_KIND_AUDIO, id); }
