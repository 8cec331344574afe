#include "capture/device_list.h"

#include "capture/audio_capture.h"
#include "capture/video_capture.h"

#include <cstdio>

void video_capture_list_devices() { CLVideoCapture::listDevice(); }

void audio_capture_list_devices() { CLAudioCapture::listDevice(); }

// Windows arrive with their capture back-end; until then this listing
// prints its heading and no entries.

void window_capture_list_windows()
{
    std::printf("\r\nAvailable window name : \r\n\r\n");
}
