#pragma once
// The options an SRT source URL may carry in its query:
//   srt://host:port?streamid=live/cam1&passphrase=...&pbkeylen=16&latency=200
// Values are percent-decoded. An option given with a value libsrt would
// refuse is an error, so that a source meant to be encrypted never connects
// in the clear and a mistyped latency is not silently replaced.

#include <string>

struct SrtOptions {
    std::string stream_id;  // at most 255 characters; longer ones are cut
    std::string passphrase; // empty: no encryption
    int pbkeylen = -1;      // 16, 24 or 32 bytes; -1 libsrt's default
    int latency_ms = -1;    // receive latency; -1 libsrt's default
};

// Reads the options from the path and query of a URL ("/x?a=1&b=2").
// Returns false for an invalid option and points `bad` (when given) at its
// name.
bool srt_parse_options(const char* path, SrtOptions& out, const char** bad = nullptr);
