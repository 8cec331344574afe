#pragma once
// A kind of source that is recognised but not built yet: it marks what the
// source text names on the agent, and is refused, with a log line, when it
// is prepared.

#include "base/hqueue.h"
#include "base/log.h"
#include "pusher/media_queue.h"
#include "pusher/media_source.h"

class StandInSource : public MediaSource {
public:
    // `refusal` is logged under "rtsp_media_init" when the source is prepared.
    StandInSource(const char* refusal, const char* tag)
        : refusal_(refusal)
        , tag_(tag)
    {
    }
    bool prepare(RSPUA&) override
    {
        log_print(LL_ERROR, "%s, %s\r\n", "rtsp_media_init", refusal_);
        return false;
    }
    std::string video_fmtp(int) override { return {}; }
    std::string audio_fmtp(int) override { return {}; }
    QueuePlan queue_plan() const override { return { kLiveQueueUnits, HQ_GET_WAIT }; }
    const char* log_tag() const override { return tag_; }
    void run(FrameSink&, const std::atomic<bool>&) override { }

private:
    const char* refusal_;
    const char* tag_;
};
