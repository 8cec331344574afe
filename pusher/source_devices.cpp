#include "pusher/source_devices.h"

#include "pusher/rspua.h"
#include "pusher/source_stand_in.h"
#include "pusher/source_classify.h"

#include <cstdio>

namespace {

// Capture is not built yet: the device words are read, and the source is
// refused when it is prepared.
class DeviceSource final : public StandInSource {
public:
    DeviceSource()
        : StandInSource("capture devices are not supported by this build", "rtsp_media_device_thread")
    {
    }
    bool open(RSPUA& rua) override
    {
        SourceDevices dev;
        if (!parse_device_words(rua.src, &dev)) {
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
};

} // namespace

std::unique_ptr<MediaSource> make_device_source() { return std::make_unique<DeviceSource>(); }
