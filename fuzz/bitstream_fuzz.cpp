// Bitstream helpers on arbitrary bytes: size parsing for every codec, the
// H.264/H.265 SPS parsers, the NAL unit walk, the NAL type helpers, the
// access-unit head test and both emulation-prevention removals. Results are checked against their bounds.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "bitstream/nal.h"
#include "bitstream/video_size.h"

namespace {

void check(bool ok)
{
    if (!ok) {
        std::abort();
    }
}

// Byte-by-byte reference for avc_find_startcode. A zero just before 00 00 01 belongs to the start
// code, but only if it lies at or after p: 00 00 00 01 is found at offset 0 from its first byte,
// and as a three-byte code when the search begins at its second. Without a start code the result
// is end.
const uint8_t* plain_find(const uint8_t* p, const uint8_t* end)
{
    for (const uint8_t* q = p; end - q >= 3; ++q) {
        if (q[0] == 0 && q[1] == 0 && q[2] == 1) {
            return (q > p && q[-1] == 0) ? q - 1 : q;
        }
    }
    return end;
}

void walk_units(const uint8_t* data, int len)
{
    const uint8_t* p = data;
    int left = len;
    for (int guard = 0; p != nullptr && left > 0; ++guard) {
        // Each unit takes at least one byte, so more than len steps means the walk no longer
        // advances.
        check(guard <= len);
        int sc = -1;
        int unit = -1;
        const uint8_t* next = avc_next_nal(p, left, &sc, &unit);
        check(sc == 0 || sc == 3 || sc == 4);
        check(unit >= sc && unit <= left);
        if (next != nullptr) {
            // The next unit must begin exactly where this one ends and strictly inside the rest,
            // otherwise left would drift away from p.
            check(next == p + unit && next > p && next < p + left);
        }
        avc_h264_nal_type(p, unit);
        avc_h265_nal_type(p, unit);
        left -= unit;
        p = next;
    }
}

// The head test the slow way: every unit found by the walk is a head type.
bool plain_is_head(const uint8_t* data, int len, bool h265)
{
    const uint8_t* end = data + len;
    bool any = false;
    for (const uint8_t* sc = plain_find(data, end); sc < end;) {
        const uint8_t* p = sc;
        // Skips however many zeros lead the start code, then the 01, which leaves p on the NAL
        // header byte.
        while (p < end && *p == 0) {
            ++p;
        }
        if (p < end) {
            ++p;
        }
        // A start code with no byte after it has no type to judge, so the units before it decide.
        if (p >= end) {
            break;
        }
        const int t = h265 ? (*p >> 1) & 0x3F : *p & 0x1F;
        // For H.264, 0x67 gives type 7, a parameter set that counts as head, while 0x65 gives type
        // 5, a slice, and ends the test with false.
        const bool head = h265 ? ((t >= 32 && t <= 35) || t == 39) : ((t >= 6 && t <= 9) || t == 13 || t == 15);
        if (!head) {
            return false;
        }
        any = true;
        sc = plain_find(p, end);
    }
    // Input without a single typed unit is not a head.
    return any;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const int len = size > 1 << 20 ? 1 << 20 : static_cast<int>(size);

    for (int codec = 0; codec <= 5; ++codec) {
        int w = -1;
        int h = -1;
        const int rc = avc_parse_video_size(codec, data, static_cast<uint32_t>(len), &w, &h);
        // A failed parse must leave both outputs untouched, which the -1 preset makes visible.
        check(rc == 0 ? (w > 0 && h > 0) : (w == -1 && h == -1));
    }

    H265SpsInfo h265;
    if (h265_parser_parse(&h265, data, len) == 0) {
        check(h265.pic_width_in_luma_samples >= 0 && h265.pic_height_in_luma_samples >= 0);
        check(h265.sps_max_sub_layers_minus1 <= 6 && h265.chroma_format_idc <= 3);
    }
    H264SpsInfo h264;
    if (h264_parser_parse(&h264, data, len) == 0) {
        check(h264.width > 0 && h264.height > 0);
    }

    const uint8_t* end = data + len;
    // Starting at successive offsets also begins searches in the middle of a start code, where the
    // preceding zero must no longer be counted.
    for (int from = 0; from < len && from < 64; ++from) {
        check(avc_find_startcode(data + from, end) == plain_find(data + from, end));
    }
    walk_units(data, len);
    check(avc_is_unit_head(data, len, false) == plain_is_head(data, len, false));
    check(avc_is_unit_head(data, len, true) == plain_is_head(data, len, true));
    avc_h264_nal_type(data, len);
    avc_h265_nal_type(data, len);

    // Destination sizes around the source length, exactly allocated.
    const int dst_size = len == 0 ? 1 : (data[0] % 2 == 0 ? len : 1 + data[0] % len);
    // With an odd first byte the size falls between 1 and len: a first byte of 7 and a len of 5
    // give 1 + 2 = 3, so the removal has to stop at a short destination.
    std::vector<uint8_t> dst(static_cast<size_t>(dst_size));
    const int removed = avc_remove_emulation_bytes(dst.data(), dst_size, data, len);
    check(removed >= 0 && removed <= dst_size && removed <= len);

    // This removal is given no destination size, so the buffer has the full source length, and at
    // least one byte for empty input.
    std::vector<uint8_t> rbsp(static_cast<size_t>(len > 0 ? len : 1));
    const int extracted = avc_nal_to_rbsp(data, len, rbsp.data());
    check(extracted >= 0 && extracted <= len);
    return 0;
}
