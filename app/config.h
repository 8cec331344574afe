#pragma once
// The daemon's configuration: a few process-wide settings and at most two
// pushers, read at start (and again at a reload) from one XML file, and the
// check of such a file.

#include "app/config_words.h"
#include "base/codec_ids.h"
#include "pusher/pusher_config.h"

#include <cstdint>
#include <string>
#include <vector>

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
// the log; so is a document that is not well-formed, with the position, and
// a file that cannot be opened, with the system's error text.
bool rtsp_read_config(const char* path);

// Reading keeps what it has to say about the values (numbers that are not
// plain decimal, frame rates brought into range, refused pushers) until the
// log settings read from the same file are in force; this writes those
// lines to the log, in order, and forgets them. Each is also printed on
// standard output (and so reaches the journal under a service manager), so
// a disabled log hides nothing.
void rtsp_config_log_notes();

// How many of the notes not yet written are errors (see config_notes.h for
// what is one), and the first of them in `first` (may be null).
int rtsp_config_errors(std::string* first);
// Prints the notes not yet written on standard output only, and forgets
// them: for a file that is not put in force.
void rtsp_config_print_notes();

// One thing a check of the file found: an error (the file would not run as
// written) or a warning, naming the element and the value.
struct ConfigFinding {
    bool error;
    std::string what;
};
// The findings in order, and how many errors they hold (past the first
// hundred findings one line stands for the rest, with their count).
struct ConfigCheck {
    std::vector<ConfigFinding> findings;
    int errors = 0;
};
// Reads the file (null or empty path: kDefaultConfigFile) and checks it
// with everything the start would check, without touching the settings in
// force, the log or standard output. A file that cannot be read or parsed
// is one error.
ConfigCheck rtsp_check_config(const char* path);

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
