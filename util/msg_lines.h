#pragma once
// What the text protocols (HTTP, RTSP, SDP) share when they read a message:
// ASCII case folding (names and tokens must not depend on the process
// locale), walking the line-unit lists of a message, and cutting header
// lines into those units.

#include "base/hdrv.h"
#include "base/pps.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace msg_lines {

// Lines (header and body lines together) that one message may hold. The
// records of its lines come from the process-wide hdrv_buf pool, which is
// sized so that every message record that can exist at once may hold this
// many: a message can then never take records that another connection
// needs, and a peer that sends 64 KiB of three-byte lines is refused at
// this bound instead of draining the pool. 512 lines leave an average of
// 128 bytes per line in a 64 KiB message; real descriptions with many
// media and attributes have a few hundred at most.
constexpr uint32_t kMaxMessageLines = 512;

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool ascii_iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) {
            return false;
        }
    }
    return true;
}

constexpr bool ascii_istarts_with(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

// Units of a message list in order. The lists of a message have no lock, so
// the lookup calls only read the links.
inline HDRV* first_unit(const PPSN_CTX* list)
{
    auto* l = const_cast<PPSN_CTX*>(list);
    void* p = pps_lookup_start(l);
    pps_lookup_end(l);
    return static_cast<HDRV*>(p);
}

inline HDRV* next_unit(const PPSN_CTX* list, const HDRV* unit)
{
    return static_cast<HDRV*>(pps_lookup_next(const_cast<PPSN_CTX*>(list), const_cast<HDRV*>(unit)));
}

inline std::string_view value_of(const HDRV* unit)
{
    return unit->value_string ? std::string_view(unit->value_string) : std::string_view();
}

// Length of a line's text once get_line_len has put NUL bytes over its end.
int text_len_of(const char* line, int line_len);

// How one protocol writes its "name<sep>value" lines.
struct LineRules {
    char sep = ':';
    // "Name : value" is taken (HTTP servers write it).
    bool space_before_sep = false;
    // Extra line ends between lines are skipped rather than ending the list.
    bool skip_blank_runs = false;
    // Names the caller in log lines.
    const char* tag = "";
    // Malformed lines are logged (the allocation failure always is).
    bool log_format_errors = false;
    // Units the list may hold at the end: what the message's other lines
    // leave of kMaxMessageLines. A message with more lines is refused with
    // "%s, more than %u lines in one message, refusing" (the bound).
    uint32_t max_units = kMaxMessageLines;
};

// Cuts lines into units added to `list` until the empty line that ends the
// section (included in the count) or the end of `len`. The text is changed
// in place: the units point into it. Returns the bytes taken, -1 on a
// malformed line, on one line more than rules.max_units or when no unit is
// left.
int parse_lines(char* text, int len, const LineRules& rules, PPSN_CTX* list);

} // namespace msg_lines
