#include "capture/device_list.h"

#include <cstdio>

// Device enumeration arrives with the capture back-ends; until then each
// listing prints its heading and no entries.

void video_capture_list_devices()
{
    std::printf("\r\nAvailable video capture device : \r\n\r\n");
}

void audio_capture_list_devices()
{
    std::printf("\r\nAvailable audio capture device : \r\n\r\n");
}

void window_capture_list_windows()
{
    std::printf("\r\nAvailable window name : \r\n\r\n");
}
