// The screen family: "screenlive[N]".

#include "base/log.h"
#include "capture/screen_capture.h"
#include "pusher/device_capture.h"
#include "pusher/source_classify.h"

namespace {

constexpr const char* kInit = "rtsp_media_device_screen_init";

} // namespace

std::unique_ptr<VideoDevice> open_screen_device(const SourceDevices& named)
{
    // Valid indexes run from 0 to count - 1: with two screens, 0 and 1 pass and 2 is refused. With
    // none, every index is refused before getInstance() is asked.
    const int index = named.video_index;
    const int count = CLScreenCapture::getDeviceNums();
    if (index < 0 || index >= count) {
        log_print(LL_ERROR, "%s, index=%d, device nums=%d\r\n", kInit, index, count);
        return nullptr;
    }
    CLScreenCapture* capture = CLScreenCapture::getInstance(index);
    if (!capture) {
        log_print(LL_ERROR, "%s, get screen capture object failed\r\n", kInit);
        return nullptr;
    }
    // The index goes along as the int key, the same one the capture was obtained with.
    return std::make_unique<SharedVideoDevice<CLScreenCapture, int>>(capture, index,
        VideoFamilyText { kInit, "%s, init screen capture failed\r\n" });
}
