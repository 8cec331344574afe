#pragma once
// The event-driven scanner under the XML reader: it walks a zero-terminated
// buffer once, cuts names and texts in place (decoding character references
// in texts and attribute values) and reports element start, element end and
// text to its handlers. Its state is one fixed block, meant
// to live on the caller's stack.

#include <cstddef>

constexpr int kHxmlStackSize = 1024; // element stack entries
constexpr int kHxmlMaxDepth = kHxmlStackSize - 1; // deepest open element allowed
constexpr int kHxmlAttrPairs = 100; // attribute table size, the last pair stays null
constexpr int kHxmlMaxAttrs = kHxmlAttrPairs - 1;

// Results of the tag parsers (failures are negative).
enum : int { HXML_FAIL = -1, HXML_OK = 0, HXML_TAG_OPEN = 1, HXML_TAG_CLOSED = 2 };

using HxmlStartFn = void (*)(void* user, const char* name, const char** attrs);
using HxmlEndFn = void (*)(void* user, const char* name);
using HxmlTextFn = void (*)(void* user, char* text, int len);

struct HXML {
    char* start;
    char* end; // the terminating zero; never read
    char* cursor;

    // Where the first failure was found (null while none), and the line
    // count behind it: bytes before `counted` have been counted, `line` is
    // the 1-based line there and `line_start` its first byte. Counting runs
    // ahead of every byte the scanner overwrites, so a position reported
    // after the buffer was cut up still gets its original line and column.
    char* error_at;
    char* counted;
    char* line_start;
    int line;

    const char* stack[kHxmlStackSize];
    int depth; // number of open elements

    // (name, value) pairs of the start tag being parsed, null-terminated.
    const char* attrs[kHxmlAttrPairs * 2];
    int attr_count;

    HxmlStartFn on_start;
    HxmlEndFn on_end;
    HxmlTextFn on_text;
    void* user;
};

// Prepares `p` over `length` bytes of `buffer`; handlers may be null.
void hxml_init(HXML* p, char* buffer, int length, HxmlStartFn on_start, HxmlEndFn on_end, HxmlTextFn on_text,
    void* user);

// Parses the whole document: HXML_OK or HXML_FAIL.
int hxml_parse(HXML* p);

// After a failed parse: the 1-based line and column (in bytes) of the place
// where the document stopped making sense.
void hxml_error_position(HXML* p, int* line, int* column);

// The cursor is on the element name: HXML_TAG_OPEN, HXML_TAG_CLOSED or HXML_FAIL.
int hxml_parse_element_start(HXML* p);
// The cursor is just after the element name: HXML_TAG_OPEN, HXML_TAG_CLOSED or HXML_FAIL.
int hxml_parse_attr(HXML* p);
// The cursor is on the end tag's name (after "</"): HXML_OK or HXML_FAIL.
int hxml_parse_element_end(HXML* p);
