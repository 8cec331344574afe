#pragma once
// Listings printed by "voxtrel -l": cameras, sound cards and application
// windows available for capture.

void video_capture_list_devices();
void audio_capture_list_devices();
void window_capture_list_windows();
