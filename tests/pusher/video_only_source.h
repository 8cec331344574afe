#pragma once
// The part that every scripted video-only source of the pusher tests has in
// common: it opens at once with video only, needs no preparation and no
// fmtp, and is queued as a file source is. What it delivers (run) and its
// name (log_tag) are each test's own.

#include "base/hqueue.h"
#include "pusher/media_lane.h"
#include "pusher/media_source.h"

#include <optional>
#include <string>

namespace pushertest {

class VideoOnlySource : public MediaSource {
public:
    std::optional<MediaDescription> open(const char*) override
    {
        MediaDescription media;
        media.video = true;
        return media;
    }
    std::optional<MediaDescription> prepare(const MediaRequest& request) override { return request.media; }
    std::string video_fmtp(int) override { return {}; }
    std::string audio_fmtp(int) override { return {}; }
    QueuePlan queue_plan() const override { return { kFileQueueUnits, HQ_PUT_WAIT | HQ_GET_WAIT }; }
};

} // namespace pushertest
