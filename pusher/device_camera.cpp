// The camera family: "videodevice[N|=NAME]".

#include "base/log.h"
#include "capture/video_capture.h"
#include "pusher/device_capture.h"
#include "pusher/source_classify.h"

namespace {

constexpr const char* kInit = "rtsp_media_device_video_init";

} // namespace

std::unique_ptr<VideoDevice> open_camera_device(const SourceDevices& named)
{
    int index = named.video_index;
    // A name wins over video_index, and one that matches no device fails instead of falling back
    // to that number.
    if (named.camera_name[0] != '\0') {
        index = CLVideoCapture::getDeviceIndex(named.camera_name);
        if (index < 0) {
            log_print(LL_ERROR, "%s, video device %s not found\r\n", kInit, named.camera_name);
            return nullptr;
        }
    }
    const int count = CLVideoCapture::getDeviceNums();
    // With two devices only 0 and 1 pass; with none, even 0 is refused.
    if (index < 0 || index >= count) {
        log_print(LL_ERROR, "%s, index=%d, device nums=%d\r\n", kInit, index, count);
        return nullptr;
    }
    CLVideoCapture* capture = CLVideoCapture::getInstance(index);
    if (!capture) {
        log_print(LL_ERROR, "%s, get video capture object failed\r\n", kInit);
        return nullptr;
    }
    // The returned object takes over the reference and gives it back through freeInstance under
    // this index, so it must be the resolved one.
    return std::make_unique<SharedVideoDevice<CLVideoCapture, int>>(capture, index,
        VideoFamilyText { kInit, "%s, init video capture failed\r\n" });
}
