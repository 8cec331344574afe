#include "capture/device_list.h"

#include "capture/video_capture.h"
#include "capture/window_capture.h"

#include <cstdio>

void video_capture_list_devices() { CLVideoCapture::listDevice(); }

// Sound cards arrive with their capture back-end; until then this listing
// prints its heading and no entries.

void audio_capture_list_devices()
{
    std::printf("\r\nAvailable audio capture device : \r\n\r\n");
}

void window_capture_list_windows() { CLWindowCapture::listWindow(); }
