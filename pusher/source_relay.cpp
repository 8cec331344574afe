#include "pusher/source_relay.h"

#include "base/hqueue.h"
#include "base/log.h"
#include "pusher/media_queue.h"
#include "pusher/rspua.h"

namespace {

// Relaying is not built yet: the source is recognised, and refused when it
// is prepared.
class RelaySource final : public MediaSource {
public:
    bool open(RSPUA& rua) override
    {
        rua.set_flag(RUA_SRC_RELAY | RUA_HAS_VIDEO | RUA_HAS_AUDIO);
        return true;
    }
    bool prepare(RSPUA&) override
    {
        log_print(LL_ERROR, "%s, relay sources are not supported by this build\r\n", "rtsp_media_init");
        return false;
    }
    std::string video_fmtp(int) override { return {}; }
    std::string audio_fmtp(int) override { return {}; }
    QueuePlan queue_plan() const override { return { kLiveQueueUnits, HQ_GET_WAIT }; }
    const char* log_tag() const override { return "rtsp_media_proxy_thread"; }
    void run(FrameSink&, const std::atomic<bool>&) override { }
};

} // namespace

std::unique_ptr<MediaSource> make_relay_source() { return std::make_unique<RelaySource>(); }
