/*
 * Converts bytes to Base64 text and back in buffers the caller supplies, keeping no state between
 * calls. Both directions share one alphabet, from which the decode table is built at compile time,
 * so they cannot drift apart. The encoder checks the room before writing; the decoder checks it
 * byte by byte, so a result of -1 can leave earlier bytes in the output.
 */
#include "util/base64.h"

#include <array>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 6-bit value of each alphabet character, -1 for every other byte.
constexpr std::array<int8_t, 256> make_decode_table()
{
    std::array<int8_t, 256> t {};
    // Zero is the value of 'A', so other bytes need -1 to be told apart.
    for (auto& v : t) {
        v = -1;
    }
    for (int i = 0; i < 64; ++i) {
        t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    }
    return t;
}

constexpr auto kDecode = make_decode_table();

} // namespace

int base64_encode(const uint8_t* in, int len, char* out, int out_size)
{
    if (!out || len < 0 || (len > 0 && !in)) {
        return 0;
    }
    // Computed in 64 bits so a `len` near INT_MAX cannot overflow; 4 bytes need 2 * 4 + 1 = 9.
    const int64_t needed = (static_cast<int64_t>(len) + 2) / 3 * 4 + 1;
    if (needed > out_size) {
        return 0;
    }
    char* p = out;
    int i = 0;
    for (; i + 2 < len; i += 3) {
        const uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        *p++ = kAlphabet[(v >> 18) & 0x3F];
        *p++ = kAlphabet[(v >> 12) & 0x3F];
        *p++ = kAlphabet[(v >> 6) & 0x3F];
        *p++ = kAlphabet[v & 0x3F];
    }
    // One leftover byte gives two characters and two '=': 0x4D becomes "TQ==".
    if (i < len) {
        const bool two = i + 1 < len;
        const uint32_t v = (in[i] << 16) | (two ? in[i + 1] << 8 : 0);
        *p++ = kAlphabet[(v >> 18) & 0x3F];
        *p++ = kAlphabet[(v >> 12) & 0x3F];
        *p++ = two ? kAlphabet[(v >> 6) & 0x3F] : '=';
        *p++ = '=';
    }
    *p = '\0';
    return static_cast<int>(p - out);
}

int base64_decode(const char* in, int len, uint8_t* out, int out_size)
{
    if (!in) {
        return 0;
    }
    int written = 0;
    uint32_t bits = 0; // pending bits of the current group
    int nbits = 0;
    for (int i = 0; i < len && in[i] != '\0'; ++i) {
        const char c = in[i];
        if (c == '=') {
            // "TQ" carries 12 bits: 8 became a byte, and the 4 left would corrupt a following
            // group.
            bits = 0;
            nbits = 0;
            continue;
        }
        const int v = kDecode[static_cast<unsigned char>(c)];
        if (v < 0) {
            continue;
        }
        bits = (bits << 6) | static_cast<uint32_t>(v);
        nbits += 6;
        if (nbits >= 8) {
            nbits -= 8;
            if (!out || written >= out_size) {
                return -1;
            }
            out[written++] = static_cast<uint8_t>(bits >> nbits);
            bits &= (1u << nbits) - 1;
        }
        if (nbits == 0) {
            bits = 0; // a group of four is complete
        }
    }
    return written;
}
