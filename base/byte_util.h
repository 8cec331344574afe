#pragma once
// Byte and text helpers shared by the protocol code: case conversion, hex
// text, the end of a message header, and big-endian reads and writes.

#include <cstddef>
#include <cstdint>

// Convert a zero-terminated text in place, byte by byte, with the C
// library's case tables. A null text is ignored.
void lowercase_in_place(char* text);
void uppercase_in_place(char* text);

// The value of one hex digit (either case); -1 for any other character.
constexpr int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Writes two lower-case hex digits per byte and a terminating zero. Returns
// false, writing nothing, when 2 * count + 1 bytes do not fit in `size`.
bool bin_to_hex_str(const uint8_t* bytes, size_t count, char* buf, size_t size);

// Offset just past the first "\r\n\r\n" within the first `length` bytes of
// `text` (with `bare_newlines`, or "\n\n", whichever comes first); the
// search also stops at a zero byte. 0 when there is none. Never reads beyond
// `length` bytes.
size_t find_header_end(const char* text, size_t length, bool bare_newlines = false);

// Big-endian reads; the caller guarantees the bytes are there.
inline uint8_t rd_u8(const uint8_t* p)
{
    return p[0];
}

inline uint16_t rd_be16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline uint32_t rd_be32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16)
        | (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline uint64_t rd_be64(const uint8_t* p)
{
    return (static_cast<uint64_t>(rd_be32(p)) << 32) | rd_be32(p + 4);
}

// Big-endian writes; the result is the number of bytes written.
inline int wr_be16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
    return 2;
}

inline int wr_be32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
    return 4;
}
