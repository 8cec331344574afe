#include "base/byte_util.h"

#include <cctype>

namespace {

// The cast to unsigned char matters: the C case functions are undefined for negative values other
// than EOF, which plain char can hold.
template <typename Conv>
void convert_in_place(char* text, Conv conv)
{
    if (!text) {
        return;
    }
    for (char* p = text; *p; ++p) {
        *p = static_cast<char>(conv(static_cast<unsigned char>(*p)));
    }
}

} // namespace

void lowercase_in_place(char* text)
{
    convert_in_place(text, [](unsigned char c) { return std::tolower(c); });
}

void uppercase_in_place(char* text)
{
    convert_in_place(text, [](unsigned char c) { return std::toupper(c); });
}

// Three bytes need size 7: (7 - 1) / 2 = 3 is accepted, while size 6 gives 2 and is refused.
bool bin_to_hex_str(const uint8_t* bytes, size_t count, char* buf, size_t size)
{
    // 2 * count may overflow for absurd counts; compare by halves instead.
    if (!buf || size == 0 || count > (size - 1) / 2 || (count > 0 && !bytes)) {
        return false;
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    char* out = buf;
    for (size_t i = 0; i < count; ++i) {
        *out++ = kDigits[bytes[i] >> 4];
        *out++ = kDigits[bytes[i] & 0x0F];
    }
    *out = '\0';
    return true;
}

size_t find_header_end(const char* text, size_t length, bool bare_newlines)
{
    if (!text) {
        return 0;
    }
    for (size_t i = 0; i < length && text[i] != '\0'; ++i) {
        if (i + 3 < length && text[i] == '\r' && text[i + 1] == '\n' && text[i + 2] == '\r' && text[i + 3] == '\n') {
            return i + 4;
        }
        if (bare_newlines && i + 1 < length && text[i] == '\n' && text[i + 1] == '\n') {
            return i + 2;
        }
    }
    return 0;
}
