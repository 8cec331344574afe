#pragma once
// Start of the pusher service: the banner, the log, the configuration file
// and then the pushers.

// Prints the banner, opens the log, reads the configuration at `path` (null
// or empty: the default file), applies its log settings and starts the
// pushers. False when the configuration cannot be read or the pushers
// cannot be set up (the reason is printed and logged).
bool rtsp_pusher_start(const char* path);
