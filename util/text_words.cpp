#include "util/text_words.h"

#include <cctype>
#include <cstring>
#include <string_view>

namespace {

constexpr std::string_view kSeparators { " \t\r\n,:{}()\0'\"?<>=;", 18 };

bool is_separator(char c)
{
    return kSeparators.find(c) != std::string_view::npos;
}

bool is_line_end(char c)
{
    return c == '\r' || c == '\n';
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

bool is_param_end(char c)
{
    return c == ';' || c == ',' || c == '&';
}

int skip_blanks(const char* text, int pos, int len)
{
    while (pos < len && is_blank(text[pos])) {
        ++pos;
    }
    return pos;
}

bool at_end(const char* text, int pos, int len)
{
    return pos >= len || text[pos] == '\0';
}

// Skips the value after a '=' of a parameter that is not the wanted one.
// Returns the position of the character that ends it, or -1 when the value
// is malformed.
int skip_value(const char* text, int pos, int len)
{
    pos = skip_blanks(text, pos, len);
    if (pos < len && text[pos] == '"') {
        ++pos;
        while (pos < len && text[pos] != '"' && text[pos] != '\0') {
            ++pos;
        }
        if (pos >= len || text[pos] != '"') {
            return -1;
        }
        pos = skip_blanks(text, pos + 1, len);
        if (!at_end(text, pos, len) && !is_param_end(text[pos])) {
            return -1;
        }
        return pos;
    }
    while (!at_end(text, pos, len) && !is_param_end(text[pos])) {
        ++pos;
    }
    return pos;
}

void copy_value(char* value, int value_size, const char* from, int n)
{
    if (n > value_size - 1) {
        n = value_size - 1;
    }
    std::memcpy(value, from, static_cast<size_t>(n));
    value[n] = '\0';
}

// Reads the value after the wanted name; `pos` is just past the name.
bool read_value(const char* text, int pos, int len, char* value, int value_size)
{
    pos = skip_blanks(text, pos, len);
    if (at_end(text, pos, len) || text[pos] == ';' || text[pos] == ',') {
        return true; // value stays empty
    }
    if (text[pos] != '=') {
        return false;
    }
    pos = skip_blanks(text, pos + 1, len);
    if (pos < len && text[pos] == '"') {
        const int from = pos + 1;
        int end = from;
        while (end < len && text[end] != '"' && text[end] != '\0') {
            ++end;
        }
        if (end >= len || text[end] != '"') {
            return false;
        }
        copy_value(value, value_size, text + from, end - from);
        return true;
    }
    int end = pos;
    while (!at_end(text, end, len) && !is_param_end(text[end])) {
        ++end;
    }
    copy_value(value, value_size, text + pos, end - pos);
    return true;
}

} // namespace

bool get_line_len(char* text, int len, int* line_len, bool* more)
{
    if (more) {
        *more = true;
    }
    if (!text || len <= 0) {
        return false;
    }
    int i = 0;
    for (;;) {
        while (i < len && text[i] != '\0' && !is_line_end(text[i])) {
            ++i;
        }
        if (i < len && is_line_end(text[i]) && i > 0 && text[i - 1] == ',') {
            // A list that goes on on the next line: join the two lines.
            if (text[i] == '\r') {
                text[i++] = ' ';
            }
            if (i < len && text[i] == '\n') {
                text[i++] = ' ';
            }
            continue;
        }
        break;
    }
    if (i >= len) {
        return false;
    }
    int n = i;
    if (is_line_end(text[i])) {
        if (i + 1 < len && text[i + 1] == '\n') {
            text[i] = text[i + 1] = '\0';
            n = i + 2;
        } else {
            text[i] = '\0';
            n = i + 1;
        }
    }
    if (line_len) {
        *line_len = n;
    }
    if (more && n == len) {
        *more = false;
    }
    return true;
}

bool get_word(const char* text, int start, int len, char* word, int word_size, int* next, int mode)
{
    if (word && word_size > 0) {
        word[0] = '\0';
    }
    int pos = start < 0 ? 0 : start;
    if (!text) {
        len = 0;
    }
    pos = skip_blanks(text, pos, len);
    if (at_end(text, pos, len)) {
        if (next) {
            *next = pos;
        }
        return false;
    }

    int from = pos; // first character of the word
    int tok_len = 0;
    int after = pos; // position after the token
    if (text[pos] == '[') {
        const void* close = std::memchr(text + pos + 1, ']', static_cast<size_t>(len - pos - 1));
        if (close) {
            from = pos + 1;
            tok_len = static_cast<int>(static_cast<const char*>(close) - (text + from));
            after = from + tok_len + 1;
        }
    }
    if (after == pos) {
        while (after < len && !is_separator(text[after])) {
            ++after;
        }
        tok_len = after - pos;
        if (tok_len == 0) {
            // The text here is a separator: it is the word itself, one character long.
            tok_len = 1;
            after = pos + 1;
        }
    }
    if (next) {
        *next = after;
    }
    const bool more_text = !at_end(text, after, len);

    if (!word || tok_len >= word_size) {
        return more_text; // does not fit: skipped, the word stays empty
    }
    if (mode == WORD_MODE_DIGITS) {
        for (int k = 0; k < tok_len; ++k) {
            if (!std::isdigit(static_cast<unsigned char>(text[from + k]))) {
                return more_text;
            }
        }
    }
    std::memcpy(word, text + from, static_cast<size_t>(tok_len));
    word[tok_len] = '\0';
    return more_text;
}

bool get_param_value(const char* text, int len, const char* name, char* value, int value_size)
{
    if (!value || value_size <= 0) {
        return false;
    }
    value[0] = '\0';
    if (!text || !name) {
        return false;
    }
    char word[256];
    int pos = 0;
    // Every round moves `pos` forward: get_word consumes at least one
    // character unless it is at the end, and an over-long token is skipped
    // rather than left in place, so the walk always ends.
    while (!at_end(text, pos, len)) {
        int next = pos;
        get_word(text, pos, len, word, sizeof(word), &next, WORD_MODE_WORD);
        if (word[0] != '\0' && std::strcmp(word, name) == 0) {
            return read_value(text, next, len, value, value_size);
        }
        pos = skip_blanks(text, next, len);
        if (at_end(text, pos, len)) {
            return false;
        }
        if (text[pos] == '=') {
            pos = skip_value(text, pos + 1, len);
            if (pos < 0) {
                return false;
            }
            if (at_end(text, pos, len)) {
                return false;
            }
            ++pos; // the ';', ',' or '&' after the value
        } else if (is_param_end(text[pos])) {
            ++pos;
        } else {
            return false;
        }
    }
    return false;
}
