// The part of the source seam every source shares: the fmtp lines of the
// media once they are settled.

#include "pusher/media_source.h"

#include "pusher/media_params.h"

std::optional<MediaDescription> MediaSource::ready(
    const MediaDescription& prepared, const std::atomic<bool>& running)
{
    std::optional<MediaDescription> media = wait_ready(prepared, running);
    if (media) {
        media->video_fmtp = media->video ? video_fmtp(video_payload_type(media->video_format.codec)) : "";
        media->audio_fmtp = media->audio ? audio_fmtp(audio_payload_type(media->audio_format.codec)) : "";
    }
    return media;
}
