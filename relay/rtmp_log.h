#pragma once
#include <cstdarg>

// Maps the RTMP library's log level to the program's.
int rtmp_log_level_map(int rtmp_level);
// Maps the configured "log_level" to the RTMP library's level.
int rtmp_lib_level_for(int log_level);
// Routes the RTMP library's messages into the program log at `log_level`.
void rtmp_log_install(int log_level);
