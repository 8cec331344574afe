// The configuration reader's value readers.
#include "app/config_values.h"

#include "base/log.h"
#include "pusher/pusher_config.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace config_file {

// The first child named `name` that has text, or null when it is missing or
// has no text. A text starting with a zero byte is empty as far as every
// consumer of the record is concerned, so it counts as no text.
const XmlNode* child_with_text(const XmlNode* parent, const char* name)
{
    const XmlNode* node = xml_node_get(parent, name);
    if (!node || !node->text || node->text_len <= 0 || node->text[0] == '\0') {
        return nullptr;
    }
    return node;
}

const char* child_text(const XmlNode* parent, const char* name)
{
    const XmlNode* node = child_with_text(parent, name);
    return node ? node->text : nullptr;
}

// ---------------------------------------------------------------------------
// Numbers. They are read as they always were (decimal strtol, strtod for the
// frame rate), but anything beyond an optional sign and digits (and one
// decimal point for the frame rate) is pointed out: "0x10", "1e9" or "25fps"
// are typos far more often than intent.

bool plain_decimal(std::string_view v, bool fraction)
{
    if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
        v.remove_prefix(1);
    }
    size_t digits = 0;
    bool point = false;
    for (const char c : v) {
        if (c >= '0' && c <= '9') {
            ++digits;
        } else if (c == '.' && fraction && !point) {
            point = true;
        } else {
            return false;
        }
    }
    return digits > 0;
}

void warn_unless_plain(const Place& at, const char* name, const char* text, bool fraction, const std::string& read_as)
{
    if (!plain_decimal(trimmed(text), fraction)) {
        note(LL_WARN,
            text_printf("%s \"%s\" is not a plain decimal number, read as %s", at.named(name).c_str(),
                shown(text).c_str(), read_as.c_str()));
    }
}

// Saturates instead of wrapping, so a huge positive number can never come
// out negative (and slip past the clamps below).
int saturated_int(long v) { return static_cast<int>(std::clamp<long>(v, INT_MIN, INT_MAX)); }

std::optional<long> read_long(const Place& at, const XmlNode* parent, const char* name)
{
    const char* text = child_text(parent, name);
    if (!text) {
        return std::nullopt;
    }
    const long v = std::strtol(text, nullptr, 10);
    warn_unless_plain(at, name, text, false, std::to_string(v));
    return v;
}

void read_int(const Place& at, const XmlNode* parent, const char* name, int& out)
{
    if (const auto v = read_long(at, parent, name)) {
        out = saturated_int(*v);
    }
}

void read_non_negative(const Place& at, const XmlNode* parent, const char* name, int& out)
{
    if (const auto v = read_long(at, parent, name)) {
        out = std::max(saturated_int(*v), 0);
    }
}

bool low_bit(const Place& at, const XmlNode* parent, const char* name)
{
    const auto v = read_long(at, parent, name);
    return v && (*v & 1) != 0;
}

// A frame rate is either not configured (0) or within (0, kMaxFrameRate];
// everything else is brought there with a warning.
void read_framerate(const Place& at, const XmlNode* video, double& out)
{
    const char* text = child_text(video, "framerate");
    if (!text) {
        return;
    }
    const double fps = std::strtod(text, nullptr);
    warn_unless_plain(at, "framerate", text, true, text_printf("%g", fps));
    const std::string what = at.named("framerate") + " \"" + shown(text) + "\"";
    if (!(fps > 0)) { // zero, negative or nan
        note(LL_WARN, what + " is not above 0, left unset");
        out = 0.0;
    } else if (fps > kMaxFrameRate) {
        note(LL_WARN, text_printf("%s is above %g, %g is used", what.c_str(), kMaxFrameRate, kMaxFrameRate));
        out = kMaxFrameRate;
    } else {
        out = fps;
    }
}

// Copies the element's text whole into `out`. False when it cannot be held
// whole: the pusher is refused (the value itself is not shown, it may be a
// credential).
bool read_text(const Place& at, const XmlNode* parent, const char* name, char* out, size_t size)
{
    const XmlNode* node = child_with_text(parent, name);
    if (!node) {
        return true;
    }
    const size_t len = static_cast<size_t>(node->text_len);
    if (std::memchr(node->text, '\0', len)) {
        refuse(at, at.path(name) + " holds a zero byte");
        return false;
    }
    if (len >= size) {
        refuse(at, text_printf("%s is %zu bytes long, at most %zu fit", at.path(name).c_str(), len, size - 1));
        return false;
    }
    std::memcpy(out, node->text, len);
    out[len] = '\0';
    return true;
}

} // namespace config_file
