// Picture size of a bitstream: walks to the unit or header that carries it
// and reads it there.

#include "bitstream/video_size.h"

#include <cstddef>

#include "base/log.h"
#include "bitstream/bit_reader.h"
#include "bitstream/nal.h"

namespace {

constexpr const char* kTag = "avc_parse_video_size";

struct Size {
    int width = 0;
    int height = 0;
};

// A zero or negative size says nothing about the picture; the caller's
// preset values are better than that.
bool plausible(const Size& s)
{
    return s.width > 0 && s.height > 0;
}

bool begins_with_start_code(const uint8_t* p, uint32_t len)
{
    return (len >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1)
        || (len >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1);
}

// Calls `visit(unit, unit_len)` for each NAL unit (header included, start
// code excluded) until it returns true. True when a visit did.
template <typename Visit>
bool walk_units(const uint8_t* data, uint32_t len, Visit&& visit)
{
    if (!begins_with_start_code(data, len)) {
        return false;
    }
    const uint8_t* p = data;
    const uint8_t* const end = data + len;
    while (p != nullptr && p < end) {
        int sc_len = 0;
        int unit_len = 0;
        const uint8_t* next = avc_next_nal(p, static_cast<int>(end - p), &sc_len, &unit_len);
        if (sc_len == 0) {
            break;
        }
        // `p` always sits on a start code here, so the unit follows it.
        if (unit_len > sc_len && visit(p + sc_len, unit_len - sc_len)) {
            return true;
        }
        p = next;
    }
    return false;
}

bool h264_size(const uint8_t* data, uint32_t len, Size* out)
{
    bool found_sps = false;
    bool sized = false;
    walk_units(data, len, [&](const uint8_t* unit, int unit_len) {
        if ((unit[0] & 0x1F) != 7) {
            return false;
        }
        found_sps = true;
        H264SpsInfo sps;
        if (h264_parser_parse(&sps, unit + 1, unit_len - 1) == 0) {
            out->width = sps.width;
            out->height = sps.height;
            sized = true;
        }
        return true; // only the first SPS counts
    });
    return found_sps && sized;
}

bool h265_size(const uint8_t* data, uint32_t len, Size* out)
{
    return walk_units(data, len, [&](const uint8_t* unit, int unit_len) {
        if (((unit[0] >> 1) & 0x3F) != 33 || unit_len < 2) {
            return false;
        }
        H265SpsInfo sps;
        if (h265_parser_parse(&sps, unit + 2, unit_len - 2) != 0) {
            return false;
        }
        const Size s { sps.pic_width_in_luma_samples, sps.pic_height_in_luma_samples };
        if (!plausible(s)) {
            return false;
        }
        *out = s;
        return true;
    });
}

// Number of bits that code the values 0 .. resolution-1, at least 1.
int time_increment_bits(uint32_t resolution)
{
    int bits = 1;
    while (bits < 32 && resolution > 1 && (uint64_t { 1 } << bits) < resolution) {
        ++bits;
    }
    return bits;
}

// Video Object Layer header (after its start code): its shape and size.
bool parse_vol(const uint8_t* hdr, size_t len, Size* out)
{
    BitReader br(hdr, len);
    br.skip(1); // random_accessible_vol
    br.skip(8); // video_object_type_indication
    uint32_t verid = 1;
    if (br.flag()) { // is_object_layer_identifier
        verid = br.u(4);
        br.skip(3); // video_object_layer_priority
    }
    if (br.u(4) == 15) { // aspect_ratio_info: extended PAR
        br.skip(8); // par_width
        br.skip(8); // par_height
    }
    if (br.flag()) { // vol_control_parameters
        br.skip(2); // chroma_format
        br.skip(1); // low_delay
        if (br.flag()) { // vbv_parameters
            br.skip(15 + 1); // first_half_bit_rate, marker
            br.skip(15 + 1); // latter_half_bit_rate, marker
            br.skip(15 + 1); // first_half_vbv_buffer_size, marker
            br.skip(3); // latter_half_vbv_buffer_size
            br.skip(11 + 1); // first_half_vbv_occupancy, marker
            br.skip(15 + 1); // latter_half_vbv_occupancy, marker
        }
    }
    const uint32_t shape = br.u(2);
    if (shape == 3 && verid != 1) { // grayscale
        br.skip(4); // video_object_layer_shape_extension
    }
    br.skip(1); // marker
    const uint32_t resolution = br.u(16);
    br.skip(1); // marker
    if (br.flag()) { // fixed_vop_rate
        br.skip(static_cast<size_t>(time_increment_bits(resolution)));
    }
    if (shape != 0) {
        return false;
    }
    br.skip(1); // marker
    out->width = static_cast<int>(br.u(13));
    br.skip(1); // marker
    out->height = static_cast<int>(br.u(13));
    return true;
}

// 1 when a rectangular VOL gave a size, 0 for another shape, -1 without VOL.
int mpeg4_size(const uint8_t* data, uint32_t len, Size* out)
{
    const uint8_t* const end = data + len;
    const uint8_t* p = data;
    while (p < end) {
        p = avc_find_startcode(p, end);
        if (p == end) {
            return -1;
        }
        const uint8_t* one = p;
        while (*one == 0) { // a start code ends in 0x01 inside the buffer
            ++one;
        }
        if (end - one > 1 && (one[1] & 0xF0) == 0x20) { // video_object_layer_start_code
            const uint8_t* hdr = one + 2;
            const uint8_t* hdr_end = avc_find_startcode(hdr, end);
            return parse_vol(hdr, static_cast<size_t>(hdr_end - hdr), out) ? 1 : 0;
        }
        p = one + 1;
    }
    return -1;
}

uint32_t be16(const uint8_t* p)
{
    return (uint32_t { p[0] } << 8) | p[1];
}

bool mjpeg_size(const uint8_t* data, uint32_t len, Size* out)
{
    // The frame header fields lie at marker + 5 .. marker + 8; the walk ends
    // before a marker that could not hold them.
    size_t pos = 0;
    while (pos + 8 < len) {
        if (data[pos] != 0xFF) {
            return false;
        }
        const uint8_t marker = data[pos + 1];
        if (marker == 0xD8) { // SOI
            pos += 2;
        } else if (marker == 0xC0) { // SOF0, baseline
            out->height = static_cast<int>(be16(data + pos + 5));
            out->width = static_cast<int>(be16(data + pos + 7));
            return true;
        } else {
            pos += 2 + be16(data + pos + 2);
        }
    }
    return false;
}

} // namespace

int avc_parse_video_size(int codec, const uint8_t* data, uint32_t len, int* width, int* height)
{
    if (data == nullptr || len <= 4) {
        return -1;
    }
    // avc_next_nal measures in int; a larger buffer is read up to INT_MAX.
    if (len > static_cast<uint32_t>(INT32_MAX)) {
        len = static_cast<uint32_t>(INT32_MAX);
    }

    Size s;
    const char* format = nullptr;
    switch (codec) {
    case AVC_CODEC_H264:
        if (h264_size(data, len, &s)) {
            format = "%s, H264 width[%d],height[%d]\r\n";
        }
        break;
    case AVC_CODEC_H265:
        if (h265_size(data, len, &s)) {
            format = "%s, H265 width[%d],height[%d]\r\n";
        }
        break;
    case AVC_CODEC_MPEG4:
        if (mpeg4_size(data, len, &s) == 1) {
            format = "%s, MPEG4 width[%d],height[%d]\r\n";
        }
        break;
    case AVC_CODEC_MJPEG:
        if (mjpeg_size(data, len, &s)) {
            format = "%s, MJPEG width[%d],height[%d]\r\n";
        }
        break;
    default:
        break;
    }
    if (format == nullptr || !plausible(s)) {
        return -1;
    }

    log_print(LL_INFO, format, kTag, s.width, s.height);
    if (width != nullptr) {
        *width = s.width;
    }
    if (height != nullptr) {
        *height = s.height;
    }
    return 0;
}
