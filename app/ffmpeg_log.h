#pragma once
// FFmpeg's log messages in the daemon's log: the level map and the callback.

#include <cstdarg>

// Maps an FFmpeg log level to the program's log level.
int ffmpeg_log_level_map(int av_level);

// The callback handed to av_log_set_callback: routes library messages into
// the program log.
void ffmpeg_log_bridge(void* avcl, int level, const char* fmt, va_list vl);

// Installs the bridge and silences the libraries (level quiet).
void ffmpeg_log_install();
