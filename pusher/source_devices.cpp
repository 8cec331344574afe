#include "pusher/source_devices.h"

#include "base/hqueue.h"
#include "base/log.h"
#include "pusher/media_queue.h"
#include "pusher/rspua.h"
#include "pusher/source_classify.h"

#include <cstdio>

namespace {

// Capture is not built yet: the device words are read, and the source is
// refused when it is prepared.
class DeviceSource final : public MediaSource {
public:
    bool open(RSPUA& rua) override
    {
        SourceDevices dev;
        if (!rtsp_parse_device_words(rua.src, &dev)) {
            return false;
        }
        if (dev.camera) {
            rua.set_flag(RUA_HAS_VIDEO);
            rua.video_index = static_cast<uint8_t>(dev.video_index);
        } else if (dev.screen) {
            rua.set_flag(RUA_HAS_VIDEO | RUA_DEV_SCREEN);
            rua.video_index = static_cast<uint8_t>(dev.video_index);
        } else if (dev.window) {
            rua.set_flag(RUA_HAS_VIDEO | RUA_DEV_WINDOW);
            std::snprintf(rua.window_name, sizeof(rua.window_name), "%s", dev.window_name);
        }
        if (dev.audio) {
            rua.set_flag(RUA_HAS_AUDIO);
            rua.audio_index = static_cast<uint8_t>(dev.audio_index);
        }
        rua.set_flag(RUA_SRC_DEVICE);
        return true;
    }
    bool prepare(RSPUA&) override
    {
        log_print(LL_ERROR, "%s, capture devices are not supported by this build\r\n", "rtsp_media_init");
        return false;
    }
    std::string video_fmtp(int) override { return {}; }
    std::string audio_fmtp(int) override { return {}; }
    QueuePlan queue_plan() const override { return { kLiveQueueUnits, HQ_GET_WAIT }; }
    const char* log_tag() const override { return "rtsp_media_device_thread"; }
    void run(FrameSink&, const std::atomic<bool>&) override { }
};

} // namespace

std::unique_ptr<MediaSource> make_device_source() { return std::make_unique<DeviceSource>(); }
