/*
 * Builds SDP a=fmtp lines from a codec's extradata. For H.264 and H.265, for_each_unit finds the
 * parameter sets, a copy without emulation bytes yields the profile fields, and the untouched
 * units go into the line as base64. MPEG-4 and AAC configuration is written whole as hex. Missing
 * or too short data gives an empty string.
 */
#include "media/demux_fmtp.h"

#include "bitstream/nal.h"
#include "util/base64.h"

#include <cstdio>
#include <vector>

namespace {

using Bytes = std::span<const uint8_t>;

// Calls fn(unit) for every unit behind a start code. A unit ends where the
// next start code begins; the leading zero of a 4-byte start code is not
// part of the unit before it, nor are trailing zero bytes.
template <typename Fn>
void for_each_unit(Bytes data, Fn&& fn)
{
    const uint8_t* const end = data.data() + data.size();
    const uint8_t* sc = avc_find_startcode(data.data(), end);
    while (sc < end) {
        const uint8_t* p = sc;
        // Skipping the zeros handles 3- and 4-byte start codes alike and stops at the 0x01. In 00
        // 00 00 01 67 42 00 00 00 01 68 the units are 67 42 and 68.
        while (p < end && *p == 0) {
            ++p;
        }
        if (p >= end) {
            break;
        }
        const uint8_t* unit = p + 1; // past the 0x01
        const uint8_t* next = unit < end ? avc_find_startcode(unit, end) : end;
        // A unit never ends in a zero byte (its last byte holds the stop
        // bit); zeros there are stream padding that belongs to no unit.
        const uint8_t* last = next;
        while (last > unit && last[-1] == 0) {
            --last;
        }
        // The unit is a view into data, so it stays usable after fn returns. Two adjacent start
        // codes make it empty.
        fn(Bytes(unit, static_cast<size_t>(last - unit)));
        sc = next;
    }
}

std::string to_base64(Bytes b)
{
    std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
    const int n = base64_encode(b.data(), static_cast<int>(b.size()), out.data(), static_cast<int>(out.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

std::string to_hex(Bytes b)
{
    std::string out;
    out.reserve(b.size() * 2);
    char two[3];
    for (const uint8_t v : b) {
        std::snprintf(two, sizeof(two), "%02X", v);
        out += two;
    }
    return out;
}

std::vector<uint8_t> without_emulation_bytes(Bytes unit)
{
    std::vector<uint8_t> rbsp(unit.size());
    const int n = avc_remove_emulation_bytes(rbsp.data(), static_cast<int>(rbsp.size()), unit.data(),
        static_cast<int>(unit.size()));
    rbsp.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return rbsp;
}

template <typename... Args>
std::string format(const char* fmt, Args... args)
{
    // The first pass only measures. The count leaves out the terminator, hence the extra byte that
    // is cut off again.
    const int n = std::snprintf(nullptr, 0, fmt, args...);
    if (n <= 0) {
        return {};
    }
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), fmt, args...);
    out.resize(static_cast<size_t>(n));
    return out;
}

} // namespace

std::string fmtp_h264_line(int payloadType, Bytes extradata)
{
    if (extradata.size() <= 8) {
        return {};
    }
    Bytes sps;
    Bytes pps;
    // The type is the low five bits: 0x67 gives 7 (SPS), 0x68 gives 8 (PPS). When a type repeats,
    // the last one wins.
    for_each_unit(extradata, [&](Bytes unit) {
        if (unit.empty()) {
            return;
        }
        switch (unit[0] & 0x1F) {
        case 7: sps = unit; break;
        case 8: pps = unit; break;
        default: break;
        }
    });
    if (sps.empty() || pps.empty()) {
        return {};
    }
    const std::vector<uint8_t> rbsp = without_emulation_bytes(sps);
    if (rbsp.size() <= 3) {
        return {};
    }
    // Byte 0 is the unit header. The next three are profile, constraint flags and level, so 42 C0
    // 1E prints as 42C01E.
    const unsigned profileLevelId = (rbsp[1] << 16) | (rbsp[2] << 8) | rbsp[3];
    return format("a=fmtp:%d packetization-mode=1;profile-level-id=%06X;sprop-parameter-sets=%s,%s", payloadType,
        profileLevelId, to_base64(sps).c_str(), to_base64(pps).c_str());
}

std::string fmtp_h265_line(int payloadType, Bytes extradata)
{
    if (extradata.size() <= 22) {
        return {};
    }
    Bytes vps;
    Bytes sps;
    Bytes pps;
    for_each_unit(extradata, [&](Bytes unit) {
        if (unit.empty()) {
            return;
        }
        // H.265 keeps the type in the six bits after the top one: 0x40 gives 32, 0x42 gives 33,
        // 0x44 gives 34.
        switch ((unit[0] >> 1) & 0x3F) {
        case 32: vps = unit; break;
        case 33: sps = unit; break;
        case 34: pps = unit; break;
        default: break;
        }
    });
    if (vps.empty() || sps.empty() || pps.empty()) {
        return {};
    }
    const std::vector<uint8_t> v = without_emulation_bytes(vps);
    if (v.size() <= 17) {
        return {};
    }
    // Byte 6 packs profile space (2 bits), tier (1) and profile (5). Inserted emulation bytes
    // would shift this and the later offsets, so the fields are read from the copy without them.
    const unsigned b6 = v[6];
    return format("a=fmtp:%d profile-space=%u;profile-id=%u;tier-flag=%u;level-id=%u;"
                  "interop-constraints=%02X%02X%02X%02X%02X%02X;sprop-vps=%s;sprop-sps=%s;sprop-pps=%s",
        payloadType, b6 >> 6, b6 & 0x1F, (b6 >> 5) & 1, static_cast<unsigned>(v[17]), v[11], v[12], v[13], v[14],
        v[15], v[16], to_base64(vps).c_str(), to_base64(sps).c_str(), to_base64(pps).c_str());
}

std::string fmtp_mpeg4_line(int payloadType, Bytes extradata)
{
    if (extradata.empty()) {
        return {};
    }
    return format("a=fmtp:%d profile-level-id=%d;config=", payloadType, 1) + to_hex(extradata);
}

std::string fmtp_aac_line(int payloadType, Bytes extradata)
{
    if (extradata.empty()) {
        return {};
    }
    // The 13-bit size and 3-bit index make up a 16-bit header per access unit. Extradata 12 10
    // ends the line as config=1210.
    return format("a=fmtp:%d streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
                  "indexdeltalength=3;config=",
               payloadType)
        + to_hex(extradata);
}
