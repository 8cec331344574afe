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

// Each note is a warning or an error. An error is something that keeps the
// daemon from doing what the file asks for (a pusher refused, the status
// endpoint left off, two pushers on one target, a word that means nothing,
// a part of the file that is not read); a check of the file counts them and
// a reload refuses a file that has any. A warning points at a value that is
// read in a way its writer may not have meant but that runs as it is (a
// number read as its leading digits, an element ignored, a frame rate
// brought into range, a source file that may yet appear).
struct Note {
    int level; // the level of its log line
    bool error;
    bool printed; // already on standard output
    std::string what; // the finding, as standard output and a check show it
    std::string text; // the log line
};

// At most kMaxNotes are kept: a file a megabyte long could hold a hundred
// thousand mistakes, and whoever reads the lines needs the first few. The
// rest are only counted.
constexpr size_t kMaxNotes = 100;
struct NotesLeftOut {
    int errors = 0;
    int warnings = 0;
};
std::vector<Note>& pending_notes();
NotesLeftOut& notes_left_out();
// Forgets the notes kept and those counted.
void clear_notes();
// The line that stands for the notes left out ("" when there are none).
std::string left_out_line();
__attribute__((format(printf, 1, 2))) std::string text_printf(const char* fmt, ...);
// A note that is an error when `level` is ERROR or above, a warning below.
void note(int level, const std::string& what);
// An error whose log line keeps the (lower) level it has at start, where the
// daemon runs on with it.
void note_error(int level, const std::string& what);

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
// Refuses the pusher at `at`: an error note, said on standard output at once
// unless a check of the file is reading it.
void refuse(const Place& at, const std::string& why);
// While one lives, refusals are only noted: a check prints its findings
// itself.
class QuietRefusals {
public:
    QuietRefusals();
    ~QuietRefusals();
    QuietRefusals(const QuietRefusals&) = delete;
    QuietRefusals& operator=(const QuietRefusals&) = delete;

private:
    bool before_;
};

} // namespace config_file
