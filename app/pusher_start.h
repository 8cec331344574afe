#pragma once
// Start of the pusher service: the banner, the log, the configuration file
// and then the pushers; and the reload of that file while they run.

// Prints the banner, opens the log, reads the configuration at `path` (null
// or empty: the default file), applies its log settings and starts the
// pushers. False when the configuration cannot be read or the pushers
// cannot be set up (the reason is printed and logged).
bool rtsp_pusher_start(const char* path);

// Reads the configuration at `path` again and puts it in force (log
// settings, reconnect interval, loop count, pushers: see
// rtsp_pusher_apply_config). A file that cannot be read, is not well-formed
// or has any error a check of it would count changes nothing: false, with
// the reason printed and logged.
// Runs on one thread at a time, after a successful start.
bool rtsp_pusher_reload(const char* path);
