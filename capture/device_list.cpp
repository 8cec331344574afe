#include "capture/device_list.h"

#include "capture/video_capture.h"

#include <cstdio>

void video_capture_list_devices() { CLVideoCapture::listDevice(); }

// Sound cards and windows arrive with their capture back-ends; until then
// these listings print their heading and no entries.

void audio_capture_list_devices()
{
    std::printf("\r\nAvailable audio capture device : \r\n\r\n");
}

void window_capture_list_windows()
{
    std::printf("\r\nAvailable window name : \r\n\r\n");
}
