#pragma once
// The daemon's configuration: a few process-wide settings and at most two
// pushers, read once at start from one XML file.

#include "app/config_words.h"
#include "base/codec_ids.h"
#include "pusher/pusher_config.h"

#include <cstdint>
#include <string>

constexpr const char* kDefaultConfigFile = "voxtrel.cfg";

// The optional status endpoint (top-level "status" element: "enable",
// "ip", "port"). Off unless enabled; loopback unless told otherwise.
constexpr const char* kDefaultStatusIp = "127.0.0.1";
constexpr int kDefaultStatusPort = 9120;
struct StatusSettings {
    bool enable = false;
    char ip[64] = "127.0.0.1";
    int port = kDefaultStatusPort;
};
StatusSettings& status_settings();

// Resets every setting to 0, frees the pusher list and drops unwritten
// notes.
void rtsp_config_reset();

// Reads and parses the file (null or empty path: kDefaultConfigFile).
// True when the file was read and is well-formed XML, also with no pusher.
// Anything but a regular file is refused before it is read (a FIFO or a
// device could block or never end), with a line on standard output and in
// the log; so is a document that is not well-formed, with the position.
bool rtsp_read_config(const char* path);

// Reading keeps what it has to say about the values (numbers that are not
// plain decimal, frame rates brought into range, refused pushers) until the
// log settings read from the same file are in force; this writes those
// lines to the log, in order, and forgets them. Refused pushers are also
// printed on standard output at once, so a disabled log hides nothing.
void rtsp_config_log_notes();

// Reads the file into `out` (fresh, zero settings, no pushers) without
// touching the settings in force, for a reload. On failure `out` is left
// empty, the notes are dropped, nothing is printed or logged, and `why`
// says what is wrong with the file.
bool rtsp_load_config(const char* path, PusherSettings& out, std::string& why);

// Parses configuration text held in a writable, zero-terminated buffer of
// `len` bytes (the buffer must stay valid only for the call). Appends to the
// current settings as rtsp_read_config does; the list never grows beyond
// the file's max_pushers records.
bool rtsp_parse_config(char* text, int len);
