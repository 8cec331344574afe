#include "bitstream/nal.h"

#include <cstring>

namespace {

// The 0x01 of a start code is rare in entropy-coded data, so letting memchr
// find candidates (vectorised in libc) and checking the two bytes before
// each one beats testing the buffer a word at a time by a wide margin.
const uint8_t* find_three_byte_code(const uint8_t* p, const uint8_t* end)
{
    if (end - p < 3) {
        return end;
    }
    const uint8_t* q = p + 2;
    while (q < end) {
        const auto* one = static_cast<const uint8_t*>(std::memchr(q, 0x01, static_cast<size_t>(end - q)));
        if (one == nullptr) {
            return end;
        }
        if (one[-1] == 0 && one[-2] == 0) {
            return one - 2;
        }
        q = one + 1;
    }
    return end;
}

bool starts_with_four_byte_code(const uint8_t* p, int len)
{
    return len >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1;
}

bool starts_with_three_byte_code(const uint8_t* p, int len)
{
    return len >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1;
}

// Header byte of the first unit, or -1 when the buffer is all zeros up front.
int first_header_byte(const uint8_t* buf, int len)
{
    if (buf == nullptr || len <= 0) {
        return 0;
    }
    if (len <= 3) {
        return buf[0];
    }
    if (len >= 5 && starts_with_four_byte_code(buf, len)) {
        return buf[4];
    }
    if (starts_with_three_byte_code(buf, len)) {
        return buf[3];
    }
    if (buf[0] != 0) {
        return buf[0];
    }
    return -1;
}

} // namespace

const uint8_t* avc_find_startcode(const uint8_t* p, const uint8_t* end)
{
    if (p == nullptr || end == nullptr || p >= end) {
        return end;
    }
    const uint8_t* out = find_three_byte_code(p, end);
    if (out != end && out > p && out[-1] == 0) {
        --out;
    }
    return out;
}

const uint8_t* avc_next_nal(const uint8_t* data, int len, int* sc_len, int* unit_len)
{
    int sc = 0;
    int unit = len > 0 ? len : 0;
    const uint8_t* next = nullptr;

    if (data != nullptr && len > 0) {
        const uint8_t* end = data + len;
        const uint8_t* start = avc_find_startcode(data, end);
        if (start != end) {
            sc = starts_with_four_byte_code(start, static_cast<int>(end - start)) ? 4 : 3;
            const uint8_t* after = avc_find_startcode(start + sc, end);
            // Counted from `data`, so that `len -= unit_len; data = next`
            // always lands on the next start code.
            unit = static_cast<int>(after - data);
            next = after != end ? after : nullptr;
        }
    }
    if (sc_len != nullptr) {
        *sc_len = sc;
    }
    if (unit_len != nullptr) {
        *unit_len = unit;
    }
    return next;
}

uint8_t avc_h264_nal_type(const uint8_t* buf, int len)
{
    const int header = first_header_byte(buf, len);
    return header < 0 ? 0 : static_cast<uint8_t>(header & 0x1F);
}

uint8_t avc_h265_nal_type(const uint8_t* buf, int len)
{
    const int header = first_header_byte(buf, len);
    return header < 0 ? 0 : static_cast<uint8_t>((header >> 1) & 0x3F);
}

int avc_remove_emulation_bytes(uint8_t* dst, int dst_size, const uint8_t* src, int src_len)
{
    if (dst == nullptr || src == nullptr || dst_size <= 0 || src_len <= 0) {
        return 0;
    }
    int i = 0;
    int o = 0;
    while (i < src_len && o < dst_size) {
        if (i + 2 < src_len && src[i] == 0 && src[i + 1] == 0 && src[i + 2] == 3) {
            dst[o++] = 0;
            if (o < dst_size) {
                dst[o++] = 0;
            }
            i += 3;
        } else {
            dst[o++] = src[i++];
        }
    }
    return o;
}

int avc_nal_to_rbsp(const uint8_t* src, int len, uint8_t* dst)
{
    if (src == nullptr || dst == nullptr || len <= 0) {
        return 0;
    }
    int o = 0;
    int zeros = 0;
    for (int i = 0; i < len; ++i) {
        const uint8_t b = src[i];
        if (zeros >= 2) {
            if (b == 3) {
                // Emulation-prevention byte: dropped, and the zero run restarts.
                zeros = 0;
                continue;
            }
            if (b == 1 || b == 2) {
                // A start code inside the unit: the unit ended before its 00 00.
                return o - 2;
            }
        }
        zeros = b == 0 ? zeros + 1 : 0;
        dst[o++] = b;
    }
    return o;
}

namespace {

bool is_head_type(uint8_t header, bool h265)
{
    if (h265) {
        const int t = (header >> 1) & 0x3F;
        return (t >= 32 && t <= 35) || t == 39;
    }
    const int t = header & 0x1F;
    return (t >= 6 && t <= 9) || t == 13 || t == 15;
}

} // namespace

bool avc_is_unit_head(const uint8_t* buf, int len, bool h265)
{
    if (buf == nullptr || len <= 0) {
        return false;
    }
    const uint8_t* const end = buf + len;
    bool any = false;
    for (const uint8_t* sc = avc_find_startcode(buf, end); sc < end;) {
        const uint8_t* p = sc;
        while (p < end && *p == 0) {
            ++p;
        }
        if (p < end) {
            ++p; // the 0x01 of the start code
        }
        if (p >= end) {
            break; // a bare start code at the end
        }
        if (!is_head_type(*p, h265)) {
            return false;
        }
        any = true;
        sc = avc_find_startcode(p, end);
    }
    return any;
}
