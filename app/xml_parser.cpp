#include "app/xml_parser.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/byte_util.h"
#include "base/log.h"

// Every scan below stops at p->end: the buffer's terminating zero is never
// relied upon, so a document cut anywhere fails instead of running on into
// whatever memory follows it.

namespace {

constexpr std::string_view kCdataOpen = "<![CDATA[";
constexpr std::string_view kCdataClose = "]]>";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool starts_with(const HXML* p, const char* at, std::string_view s)
{
    return static_cast<size_t>(p->end - at) >= s.size() && std::memcmp(at, s.data(), s.size()) == 0;
}

bool at_empty_tag_end(const HXML* p, const char* at) { return starts_with(p, at, "/>"); }

void skip_space(HXML* p)
{
    while (p->cursor < p->end && is_space(*p->cursor)) {
        ++p->cursor;
    }
}

// First occurrence of `s` at or after `from`, or null.
char* find_seq(const HXML* p, char* from, std::string_view s)
{
    char* hit = std::search(from, p->end, s.begin(), s.end());
    return hit == p->end ? nullptr : hit;
}

// Moves past the markup at the cursor that opens with `open` and ends with
// `close` (a declaration, a comment); false, the cursor left where it was,
// when it never ends.
bool skip_markup(HXML* p, std::string_view open, std::string_view close)
{
    char* end = find_seq(p, p->cursor + open.size(), close);
    if (!end) {
        return false;
    }
    p->cursor = end + close.size();
    return true;
}

char* find_char(const HXML* p, char* from, char c)
{
    return static_cast<char*>(std::memchr(from, c, static_cast<size_t>(p->end - from)));
}

// Counts the lines up to `upto`; must run before any byte below it changes.
void count_lines(HXML* p, const char* upto)
{
    for (; p->counted < upto; ++p->counted) {
        if (*p->counted == '\n') {
            ++p->line;
            p->line_start = p->counted + 1;
        }
    }
}

// Ends a name or a text in place.
void cut(HXML* p, char* at)
{
    count_lines(p, at + 1);
    *at = '\0';
}

int fail(HXML* p, char* at)
{
    if (!p->error_at) {
        p->error_at = at;
    }
    return HXML_FAIL;
}

// ---------------------------------------------------------------------------
// Character references. Only what XML predefines is decoded; an ampersand
// that does not start a well-formed reference stays an ordinary character,
// as it always was in these files (URLs with query strings, for one).

enum class Ref { None, Ok, Refused };

struct NamedRef {
    std::string_view body; // between '&' and ';' inclusive of the ';'
    char value;
};

constexpr NamedRef kNamedRefs[] = {
    { "lt;", '<' }, { "gt;", '>' }, { "amp;", '&' }, { "quot;", '"' }, { "apos;", '\'' },
};

constexpr uint32_t kMaxCodePoint = 0x10FFFF;

int digit_value(char c, bool hex)
{
    if (hex) {
        return hex_digit_value(c);
    }
    return c >= '0' && c <= '9' ? c - '0' : -1;
}

// "&#NN;" or "&#xHH;" at `amp`.
Ref read_numeric_ref(const char* amp, const char* end, uint32_t* cp, size_t* len)
{
    const char* q = amp + 2;
    const bool hex = q < end && *q == 'x';
    q += hex ? 1 : 0;
    const char* digits = q;
    uint32_t value = 0;
    for (int d = 0; q < end && (d = digit_value(*q, hex)) >= 0; ++q) {
        // Saturates just past the largest code point: any longer number is
        // refused the same way.
        value = std::min<uint32_t>(value * (hex ? 16 : 10) + static_cast<uint32_t>(d), kMaxCodePoint + 1);
    }
    if (q == digits || q >= end || *q != ';') {
        return Ref::None;
    }
    *len = static_cast<size_t>(q + 1 - amp);
    *cp = value;
    // No zero byte may enter a text, and surrogates have no UTF-8 form.
    const bool surrogate = value >= 0xD800 && value <= 0xDFFF;
    return value == 0 || value > kMaxCodePoint || surrogate ? Ref::Refused : Ref::Ok;
}

// The reference starting at the '&' at `amp`, inside [amp, end).
Ref read_ref(const char* amp, const char* end, uint32_t* cp, size_t* len)
{
    if (end - amp >= 2 && amp[1] == '#') {
        return read_numeric_ref(amp, end, cp, len);
    }
    const std::string_view rest(amp + 1, static_cast<size_t>(end - amp - 1));
    for (const NamedRef& r : kNamedRefs) {
        if (rest.substr(0, r.body.size()) == r.body) {
            *cp = static_cast<unsigned char>(r.value);
            *len = r.body.size() + 1;
            return Ref::Ok;
        }
    }
    return Ref::None;
}

size_t put_utf8(uint32_t cp, char* out)
{
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// The first reference in [from, to) that names a code point no text may
// hold, or null.
char* find_refused_ref(char* from, char* to)
{
    for (char* q = from; (q = static_cast<char*>(std::memchr(q, '&', static_cast<size_t>(to - q)))) != nullptr; ++q) {
        uint32_t cp = 0;
        size_t len = 0;
        if (read_ref(q, to, &cp, &len) == Ref::Refused) {
            return q;
        }
    }
    return nullptr;
}

// Decodes [from, to) in place and returns the new end. A reference is never
// shorter than its UTF-8 form, so the output never overtakes the input.
char* decode_refs(char* from, char* to)
{
    char* out = from;
    for (const char* in = from; in < to;) {
        uint32_t cp = 0;
        size_t len = 0;
        if (*in == '&' && read_ref(in, to, &cp, &len) == Ref::Ok) {
            out += put_utf8(cp, out);
            in += len;
        } else {
            *out++ = *in++;
        }
    }
    return out;
}

// Takes [from, to) as a text or attribute value: references are decoded and
// the value ends with a zero byte written at `to` or before. Null when a
// reference is refused (the failure is recorded at it).
char* take_value(HXML* p, char* from, char* to)
{
    if (char* refused = find_refused_ref(from, to)) {
        fail(p, refused);
        return nullptr;
    }
    count_lines(p, to + 1);
    char* value_end = decode_refs(from, to);
    std::fill(value_end, to + 1, '\0');
    return value_end;
}

// ---------------------------------------------------------------------------

void report_start(HXML* p, const char* name)
{
    if (p->on_start) {
        p->on_start(p->user, name, p->attrs);
    }
}

void report_end(HXML* p, const char* name)
{
    if (p->on_end) {
        p->on_end(p->user, name);
    }
}

void clear_attrs(HXML* p)
{
    std::fill(std::begin(p->attrs), std::end(p->attrs), nullptr);
    p->attr_count = 0;
}

void store_attr(HXML* p, const char* name, const char* value)
{
    if (p->attr_count >= kHxmlMaxAttrs) {
        return; // parsed but dropped; the last pair stays the terminator
    }
    p->attrs[p->attr_count * 2] = name;
    p->attrs[p->attr_count * 2 + 1] = value;
    ++p->attr_count;
}

// Element text after a start tag; the cursor is on its first non-blank byte.
// The text must be followed directly by the element's end tag.
int parse_text(HXML* p)
{
    const bool cdata = starts_with(p, p->cursor, kCdataOpen);
    char* text = cdata ? p->cursor + kCdataOpen.size() : p->cursor;
    char* lt = find_char(p, text, '<');
    if (!lt) {
        return fail(p, p->end);
    }
    char* text_end = lt;
    if (cdata) {
        // The section cannot hold '<', so its end marker sits right before it.
        if (lt - text < static_cast<ptrdiff_t>(kCdataClose.size())
            || std::memcmp(lt - kCdataClose.size(), kCdataClose.data(), kCdataClose.size()) != 0) {
            return fail(p, lt);
        }
        text_end = lt - kCdataClose.size();
        cut(p, text_end);
        cut(p, lt);
    } else {
        text_end = take_value(p, text, lt);
        if (!text_end) {
            return HXML_FAIL;
        }
    }
    if (p->on_text) {
        p->on_text(p->user, text, static_cast<int>(text_end - text));
    }
    p->cursor = lt + 1;
    if (p->cursor >= p->end || *p->cursor != '/') {
        return fail(p, lt); // mixed content
    }
    ++p->cursor;
    skip_space(p);
    return hxml_parse_element_end(p);
}

} // namespace

void hxml_init(HXML* p, char* buffer, int length, HxmlStartFn on_start, HxmlEndFn on_end, HxmlTextFn on_text,
    void* user)
{
    *p = HXML {};
    p->start = buffer;
    p->end = buffer + (length > 0 ? length : 0);
    p->cursor = buffer;
    p->counted = buffer;
    p->line_start = buffer;
    p->line = 1;
    p->on_start = on_start;
    p->on_end = on_end;
    p->on_text = on_text;
    p->user = user;
}

void hxml_error_position(HXML* p, int* line, int* column)
{
    const char* at = p->error_at ? p->error_at : p->cursor;
    count_lines(p, at);
    *line = p->line;
    *column = at >= p->line_start ? static_cast<int>(at - p->line_start) + 1 : 1;
}

int hxml_parse_attr(HXML* p)
{
    for (;;) {
        skip_space(p);
        if (p->cursor >= p->end) {
            return fail(p, p->end);
        }
        if (*p->cursor == '>') {
            ++p->cursor;
            return HXML_TAG_OPEN;
        }
        if (at_empty_tag_end(p, p->cursor)) {
            p->cursor += 2;
            return HXML_TAG_CLOSED;
        }

        char* name = p->cursor;
        char* q = name;
        while (q < p->end && *q != '=' && *q != '>' && !at_empty_tag_end(p, q)) {
            ++q;
        }
        if (q >= p->end) {
            return fail(p, p->end);
        }
        if (*q == '>') { // a name without value ends with the tag
            p->cursor = q + 1;
            return HXML_TAG_OPEN;
        }
        if (*q == '/') {
            p->cursor = q + 2;
            return HXML_TAG_CLOSED;
        }
        cut(p, q);
        for (char* t = q; t > name && t[-1] == ' ';) {
            *--t = '\0';
        }

        p->cursor = q + 1;
        skip_space(p);
        if (p->cursor >= p->end) {
            return fail(p, p->end);
        }
        int result = HXML_OK; // HXML_OK: more attributes may follow
        char* value = nullptr;
        char* value_end = nullptr;
        if (*p->cursor == '"') {
            value = p->cursor + 1;
            value_end = find_char(p, value, '"');
            if (!value_end) {
                return fail(p, p->end);
            }
            p->cursor = value_end + 1;
        } else {
            value = p->cursor;
            value_end = value;
            while (value_end < p->end && !is_space(*value_end) && *value_end != '>'
                && !at_empty_tag_end(p, value_end)) {
                ++value_end;
            }
            if (value_end >= p->end) {
                return fail(p, p->end);
            }
            if (*value_end == '>') {
                result = HXML_TAG_OPEN;
                p->cursor = value_end + 1;
            } else if (*value_end == '/') {
                result = HXML_TAG_CLOSED;
                p->cursor = value_end + 2;
            } else {
                p->cursor = value_end + 1;
            }
        }
        if (!take_value(p, value, value_end)) {
            return HXML_FAIL;
        }
        store_attr(p, name, value);
        if (result != HXML_OK) {
            return result;
        }
    }
}

int hxml_parse_element_start(HXML* p)
{
    char* name = p->cursor;
    char* q = name;
    while (q < p->end && !is_space(*q) && *q != '>' && !at_empty_tag_end(p, q)) {
        ++q;
    }
    if (q >= p->end) {
        return fail(p, p->end);
    }
    if (p->depth >= kHxmlMaxDepth) {
        return fail(p, name);
    }
    p->stack[p->depth++] = name;

    clear_attrs(p);
    if (*q == '>') {
        cut(p, q);
        p->cursor = q + 1;
        report_start(p, name);
        return HXML_TAG_OPEN;
    }
    if (*q == '/') {
        cut(p, q);
        p->cursor = q + 2;
        report_start(p, name);
        report_end(p, name);
        --p->depth;
        return HXML_TAG_CLOSED;
    }
    cut(p, q);
    p->cursor = q + 1;
    const int result = hxml_parse_attr(p);
    if (result == HXML_FAIL) {
        clear_attrs(p);
        return HXML_FAIL;
    }
    report_start(p, name);
    clear_attrs(p);
    if (result == HXML_TAG_CLOSED) {
        report_end(p, name);
        --p->depth;
    }
    return result;
}

int hxml_parse_element_end(HXML* p)
{
    if (p->depth <= 0) {
        return fail(p, p->cursor);
    }
    char* name = p->cursor;
    char* q = name;
    while (q < p->end && !is_space(*q) && *q != '>') {
        ++q;
    }
    char* gt = q;
    while (gt < p->end && is_space(*gt)) {
        ++gt;
    }
    if (gt >= p->end || *gt != '>') {
        return fail(p, gt);
    }
    // Compared before the name is cut, so that a failure here is reported
    // at the name with the line count still behind it.
    const char* open = p->stack[p->depth - 1];
    const size_t len = strnlen(name, static_cast<size_t>(q - name));
    if (strncasecmp(name, open, len) != 0 || open[len] != '\0') {
        log_print(LL_ERROR, "%s, cur name[%.*s] != stack name[%s]!!!\r\n", "hxml_parse_element_end",
            static_cast<int>(len), name, open);
        return fail(p, name);
    }
    cut(p, q);
    p->cursor = gt + 1;
    report_end(p, name);
    --p->depth;
    return HXML_OK;
}

int hxml_parse(HXML* p)
{
    // Editors on some systems start UTF-8 files with a byte-order mark.
    if (starts_with(p, p->cursor, kByteOrderMark)) {
        p->cursor += kByteOrderMark.size();
        p->counted = p->line_start = p->cursor;
    }
    skip_space(p);
    if (starts_with(p, p->cursor, "<?") && !skip_markup(p, "<?", "?>")) {
        return fail(p, p->cursor);
    }

    for (;;) {
        skip_space(p);
        if (p->cursor >= p->end) {
            // Closing the document element returns below, so the text ended
            // inside an element or before any.
            return fail(p, p->end);
        }
        if (*p->cursor != '<') {
            return fail(p, p->cursor);
        }
        if (starts_with(p, p->cursor, "<!--")) {
            if (!skip_markup(p, "<!--", "-->")) {
                return fail(p, p->cursor);
            }
            continue;
        }
        if (starts_with(p, p->cursor, "</")) {
            p->cursor += 2;
            skip_space(p);
            if (hxml_parse_element_end(p) != HXML_OK) {
                return HXML_FAIL;
            }
            if (p->depth == 0) {
                return HXML_OK; // the document element is closed; the rest is ignored
            }
            continue;
        }

        ++p->cursor;
        skip_space(p);
        const int tag = hxml_parse_element_start(p);
        if (tag == HXML_FAIL) {
            return HXML_FAIL;
        }
        if (tag == HXML_TAG_CLOSED) {
            if (p->depth == 0) {
                return HXML_OK;
            }
            continue;
        }

        skip_space(p);
        if (p->cursor >= p->end) {
            return fail(p, p->end);
        }
        if (*p->cursor == '<' && !starts_with(p, p->cursor, kCdataOpen)) {
            continue; // child element, comment or end tag
        }
        if (parse_text(p) != HXML_OK) {
            return HXML_FAIL;
        }
        if (p->depth == 0) {
            return HXML_OK;
        }
    }
}
