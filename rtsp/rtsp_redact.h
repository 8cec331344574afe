#pragma once
// Log copies of RTSP traffic without secrets: SDES master keys announced in
// "a=crypto:" lines are replaced by a fixed placeholder.

#include <string>
#include <string_view>

// What stands in the log where a key was.
inline constexpr std::string_view kRtspKeyPlaceholder = "<key redacted>";

// `text` with the key material after every "inline:" (up to '|', ';', a
// blank, a line end or the end) replaced by kRtspKeyPlaceholder.
std::string rtsp_redact_keys(std::string_view text);
