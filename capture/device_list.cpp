/*
 * Forwards each listing request to its capture class, so that callers need none of the capture
 * headers.
 */
#include "capture/device_list.h"

#include "capture/audio_capture.h"
#include "capture/video_capture.h"
#include "capture/window_capture.h"

void video_capture_list_devices() { CLVideoCapture::listDevice(); }

void audio_capture_list_devices() { CLAudioCapture::listDevice(); }

void window_capture_list_windows() { CLWindowCapture::listWindow(); }
