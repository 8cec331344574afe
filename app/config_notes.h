#pragma once
// What the configuration reader has to say about a file, held until the log
// settings read from the same file are in force: the notes, where a value
// sits as the messages name it, and a value as the messages show it.

#include <string>
#include <string_view>
#include <vector>

namespace config_file {

// ---------------------------------------------------------------------------
// What the reader has to say. The log still has its start-up level while the
// file is read, so the lines wait for rtsp_config_log_notes.

struct Note {
    int level;
    std::string text;
};

std::vector<Note>& pending_notes();
__attribute__((format(printf, 1, 2))) std::string text_printf(const char* fmt, ...);
void note(int level, const std::string& what);

// Where a value sits, as the messages name it.
struct Place {
    int pusher; // 1-based position in the run of pushers; 0 for the root's own settings
    const char* group; // the element inside the pusher that holds the value, or null

    std::string path(const char* name) const { return group ? std::string(group) + "/" + name : std::string(name); }
    std::string named(const char* name) const
    {
        return pusher ? "pusher " + std::to_string(pusher) + ": " + path(name) : path(name);
    }
};

bool is_blank(char c);
std::string_view trimmed(const char* text);
// A value as the messages show it: without surrounding blanks, control
// characters replaced (a value must not be able to forge log lines), long
// values shortened.
std::string shown(const char* text);
// Refuses the pusher at `at`: said on standard output at once and noted.
void refuse(const Place& at, const std::string& why);

} // namespace config_file
