// The configuration reader's notes: kept, formatted and written to the log.
#include "app/config_notes.h"

#include "base/log.h"

#include <cstdarg>
#include <cstdio>

namespace config_file {

std::vector<Note>& pending_notes()
{
    static std::vector<Note> notes;
    return notes;
}

NotesLeftOut& notes_left_out()
{
    static NotesLeftOut left_out;
    return left_out;
}

void clear_notes()
{
    pending_notes().clear();
    notes_left_out() = NotesLeftOut {};
}

std::string left_out_line()
{
    const NotesLeftOut& n = notes_left_out();
    if (n.errors + n.warnings == 0) {
        return {};
    }
    return text_printf("%d more findings (%d errors, %d warnings) are not shown", n.errors + n.warnings, n.errors,
        n.warnings);
}

__attribute__((format(printf, 1, 2))) std::string text_printf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) {
        std::vsnprintf(out.data(), out.size() + 1, fmt, again);
    }
    va_end(again);
    return out;
}

namespace {

bool g_quiet = false;

void add_note(int level, bool error, const std::string& what, bool printed = false)
{
    if (pending_notes().size() >= kMaxNotes) {
        ++(error ? notes_left_out().errors : notes_left_out().warnings);
        return;
    }
    pending_notes().push_back(
        { level, error, printed, what, text_printf("%s, %s\r\n", "rtsp_read_config", what.c_str()) });
}

} // namespace

void note(int level, const std::string& what) { add_note(level, level >= LL_ERROR, what); }

void note_error(int level, const std::string& what) { add_note(level, true, what); }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimmed(const char* text)
{
    std::string_view v(text);
    while (!v.empty() && is_blank(v.front())) {
        v.remove_prefix(1);
    }
    while (!v.empty() && is_blank(v.back())) {
        v.remove_suffix(1);
    }
    return v;
}

// A value as the messages show it: without surrounding blanks, control
// characters replaced (a value must not be able to forge log lines), long
// values shortened.
std::string shown(const char* text)
{
    constexpr size_t kShownChars = 40;
    const std::string_view v = trimmed(text);
    std::string out(v.substr(0, kShownChars));
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            c = '?';
        }
    }
    return v.size() > kShownChars ? out + "..." : out;
}

void refuse(const Place& at, const std::string& why)
{
    const std::string line = "pusher " + std::to_string(at.pusher) + " refused: " + why;
    // One left out is counted with the rest, and said with them.
    const bool say = !g_quiet && pending_notes().size() < kMaxNotes;
    if (say) {
        std::printf("%s\r\n", line.c_str());
    }
    add_note(LL_ERROR, true, line, say);
}

QuietRefusals::QuietRefusals() : before_(g_quiet) { g_quiet = true; }

QuietRefusals::~QuietRefusals() { g_quiet = before_; }

} // namespace config_file
