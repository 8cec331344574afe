#include "app/xml_parser.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/log.h"

// Every scan below stops at p->end: the buffer's terminating zero is never
// relied upon, so a document cut anywhere fails instead of running on into
// whatever memory follows it.

namespace {

constexpr std::string_view kCdataOpen = "<![CDATA[";
constexpr std::string_view kCdataClose = "]]>";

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

char* find_char(const HXML* p, char* from, char c)
{
    return static_cast<char*>(std::memchr(from, c, static_cast<size_t>(p->end - from)));
}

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
        return HXML_FAIL;
    }
    char* text_end = lt;
    if (cdata) {
        // The section cannot hold '<', so its end marker sits right before it.
        if (lt - text < static_cast<ptrdiff_t>(kCdataClose.size())
            || std::memcmp(lt - kCdataClose.size(), kCdataClose.data(), kCdataClose.size()) != 0) {
            return HXML_FAIL;
        }
        text_end = lt - kCdataClose.size();
        *text_end = '\0';
    }
    *lt = '\0';
    if (p->on_text) {
        p->on_text(p->user, text, static_cast<int>(text_end - text));
    }
    p->cursor = lt + 1;
    if (p->cursor >= p->end || *p->cursor != '/') {
        return HXML_FAIL; // mixed content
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
    p->on_start = on_start;
    p->on_end = on_end;
    p->on_text = on_text;
    p->user = user;
}

int hxml_parse_attr(HXML* p)
{
    for (;;) {
        skip_space(p);
        if (p->cursor >= p->end) {
            return HXML_FAIL;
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
            return HXML_FAIL;
        }
        if (*q == '>') { // a name without value ends with the tag
            p->cursor = q + 1;
            return HXML_TAG_OPEN;
        }
        if (*q == '/') {
            p->cursor = q + 2;
            return HXML_TAG_CLOSED;
        }
        *q = '\0';
        for (char* t = q; t > name && t[-1] == ' ';) {
            *--t = '\0';
        }

        p->cursor = q + 1;
        skip_space(p);
        if (p->cursor >= p->end) {
            return HXML_FAIL;
        }
        int result = HXML_OK; // HXML_OK: more attributes may follow
        char* value = nullptr;
        if (*p->cursor == '"') {
            value = p->cursor + 1;
            char* close = find_char(p, value, '"');
            if (!close) {
                return HXML_FAIL;
            }
            *close = '\0';
            p->cursor = close + 1;
        } else {
            value = p->cursor;
            char* e = value;
            while (e < p->end && !is_space(*e) && *e != '>' && !at_empty_tag_end(p, e)) {
                ++e;
            }
            if (e >= p->end) {
                return HXML_FAIL;
            }
            if (*e == '>') {
                result = HXML_TAG_OPEN;
                p->cursor = e + 1;
            } else if (*e == '/') {
                result = HXML_TAG_CLOSED;
                p->cursor = e + 2;
            } else {
                p->cursor = e + 1;
            }
            *e = '\0';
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
        return HXML_FAIL;
    }
    if (p->depth >= kHxmlMaxDepth) {
        return HXML_FAIL;
    }
    p->stack[p->depth++] = name;

    clear_attrs(p);
    if (*q == '>') {
        *q = '\0';
        p->cursor = q + 1;
        report_start(p, name);
        return HXML_TAG_OPEN;
    }
    if (*q == '/') {
        *q = '\0';
        p->cursor = q + 2;
        report_start(p, name);
        report_end(p, name);
        --p->depth;
        return HXML_TAG_CLOSED;
    }
    *q = '\0';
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
        return HXML_FAIL;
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
        return HXML_FAIL;
    }
    *q = '\0';
    p->cursor = gt + 1;

    const char* open = p->stack[p->depth - 1];
    if (strcasecmp(name, open) != 0) {
        log_print(LL_ERROR, "%s, cur name[%s] != stack name[%s]!!!\r\n", "hxml_parse_element_end", name, open);
        return HXML_FAIL;
    }
    report_end(p, name);
    --p->depth;
    return HXML_OK;
}

int hxml_parse(HXML* p)
{
    skip_space(p);
    if (starts_with(p, p->cursor, "<?")) {
        char* close = find_seq(p, p->cursor + 2, "?>");
        if (!close) {
            return HXML_FAIL;
        }
        p->cursor = close + 2;
    }

    for (;;) {
        skip_space(p);
        if (p->cursor >= p->end) {
            return p->depth == 0 ? HXML_OK : HXML_FAIL;
        }
        if (*p->cursor != '<') {
            return HXML_FAIL;
        }
        if (starts_with(p, p->cursor, "<!--")) {
            char* close = find_seq(p, p->cursor + 4, "-->");
            if (!close) {
                return HXML_FAIL;
            }
            p->cursor = close + 3;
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
            return HXML_FAIL;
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
