#pragma once
// The configuration reader's value readers: an element's text, numbers (read
// as they always were, with a note on anything that is not plain decimal),
// frame rates brought into range, texts copied whole, and words looked up in
// a table.

#include "app/config_notes.h"
#include "app/xml.h"

#include <strings.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace config_file {

struct WordCode {
    const char* word;
    int code;
};

template <size_t N>
int lookup_word(const WordCode (&table)[N], const char* text, int unknown)
{
    for (const WordCode& entry : table) {
        if (strcasecmp(entry.word, text) == 0) {
            return entry.code;
        }
    }
    return unknown;
}

// The first child named `name` that has text, or null when it is missing or
// has no text (a text starting with a zero byte counts as none).
const XmlNode* child_with_text(const XmlNode* parent, const char* name);
const char* child_text(const XmlNode* parent, const char* name);

bool plain_decimal(std::string_view v, bool fraction);
void warn_unless_plain(const Place& at, const char* name, const char* text, bool fraction, const std::string& read_as);
int saturated_int(long v);
std::optional<long> read_long(const Place& at, const XmlNode* parent, const char* name);
void read_int(const Place& at, const XmlNode* parent, const char* name, int& out);
void read_non_negative(const Place& at, const XmlNode* parent, const char* name, int& out);
bool low_bit(const Place& at, const XmlNode* parent, const char* name);
// 0 (not configured) or within (0, kMaxFrameRate], with a note when brought
// there.
void read_framerate(const Place& at, const XmlNode* video, double& out);
// Copies the element's text whole into `out`; false (the pusher refused)
// when it cannot be held whole.
bool read_text(const Place& at, const XmlNode* parent, const char* name, char* out, size_t size);

} // namespace config_file
