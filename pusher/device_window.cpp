// The window family: "window=NAME".

#include "base/log.h"
#include "capture/window_capture.h"
#include "pusher/device_capture.h"
#include "pusher/source_classify.h"

#include <string>

namespace {

constexpr const char* kInit = "rtsp_media_device_window_init";

} // namespace

std::unique_ptr<VideoDevice> open_window_device(const SourceDevices& named)
{
    // Windows are found by name alone, so there is no index range to check; a null result is the
    // only failure here.
    CLWindowCapture* capture = CLWindowCapture::getInstance(named.window_name);
    if (!capture) {
        log_print(LL_ERROR, "%s, get window capture object failed\r\n", kInit);
        return nullptr;
    }
    // The name is copied into a std::string, so the key does not depend on how long `named` lives.
    return std::make_unique<SharedVideoDevice<CLWindowCapture, std::string>>(capture,
        std::string(named.window_name), VideoFamilyText { kInit, "%s, init window capture failed\r\n" });
}
