#pragma once
// The words of the settings that name a transfer mode or a codec.

// Table look-ups, case-insensitive: -1 for an unknown mode word, 0 for an
// unknown codec word.
int rtsp_parse_mode(const char* text);
int rtsp_parse_video_codec(const char* text);
int rtsp_parse_audio_codec(const char* text);
