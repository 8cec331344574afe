/*
 * Takes a captured video stream apart so that tests can check both the bytes sent and the pictures
 * they decode to. Packets are grouped into frames by the marker bit or joined into one byte
 * string, which the Annex B and MPEG-4 searches then scan. The SDP line found for a payload type
 * feeds the parameter lookup, and a base64 value found there can go on to the decoder. The last
 * two functions work on files instead: they run ffprobe or ffmpeg and parse the printed text.
 */
#include "support/video_wire.h"

#include <algorithm>
#include <regex>
#include <sstream>

namespace vxtest::video_wire {

std::vector<std::vector<RtpPacket>> split_at_markers(const std::vector<RtpPacket>& packets)
{
    std::vector<std::vector<RtpPacket>> frames;
    std::vector<RtpPacket> current;
    for (const auto& p : packets) {
        current.push_back(p);
        if (p.marker()) {
            frames.push_back(std::move(current));
            // A moved-from vector holds unspecified contents, so clear() is what makes it surely
            // empty for the next frame.
            current.clear();
        }
    }
    return frames;
}

std::vector<uint8_t> concat_payloads(const std::vector<RtpPacket>& packets)
{
    std::vector<uint8_t> out;
    for (const auto& p : packets) {
        out.insert(out.end(), p.payload(), p.payload() + p.payload_size());
    }
    return out;
}

std::vector<std::vector<uint8_t>> annexb_units(const std::vector<uint8_t>& s)
{
    std::vector<size_t> starts; // first byte after each 00 00 01
    // Writing i + 2 < size keeps short input out without an unsigned underflow. After a match, i
    // += 2 and the loop's ++i together step over the whole start code.
    for (size_t i = 0; i + 2 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    }
    std::vector<std::vector<uint8_t>> units;
    for (size_t k = 0; k < starts.size(); ++k) {
        // For 00 00 01 67 00 00 00 01 68 the starts are 3 and 8. The first end is 8 - 3 = 5, and
        // trimming the extra zero makes it 4, so the units are {67} and {68}. Adjacent start codes
        // give an empty unit, which is kept.
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
        // Zero bytes in front of the next start code (a 4-byte start code,
        // trailing zeros) belong to no unit.
        while (end > starts[k] && s[end - 1] == 0) {
            --end;
        }
        units.emplace_back(s.begin() + static_cast<long>(starts[k]), s.begin() + static_cast<long>(end));
    }
    return units;
}

int nal_type(const std::vector<uint8_t>& unit, bool h265)
{
    if (unit.empty()) {
        return -1;
    }
    // 0x67 gives 7 as H.264; 0x42 gives 33 as H.265, where the type sits one bit higher.
    return h265 ? (unit[0] >> 1) & 0x3F : unit[0] & 0x1F;
}

std::vector<size_t> mpeg4_start_codes(const std::vector<uint8_t>& es, uint8_t lo, uint8_t hi)
{
    std::vector<size_t> at;
    for (size_t i = 0; i + 3 < es.size(); ++i) {
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && es[i + 3] >= lo && es[i + 3] <= hi) {
            // The offset is that of the first zero, so the code byte itself is at offset + 3. Both
            // ends of lo..hi count as matches.
            at.push_back(i);
        }
    }
    return at;
}

std::vector<uint8_t> base64_decode(std::string_view text)
{
    static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<uint8_t> out;
    if (text.size() % 4 != 0) {
        return {};
    }
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '=') {
            // Padding only at the very end.
            if (i + 2 < text.size()) {
                return {};
            }
            break;
        }
        const auto v = kAlphabet.find(c);
        if (v == std::string::npos) {
            return {};
        }
        // Old bits are not masked off: they leave at the top of the unsigned accumulator, and the
        // cast keeps the low 8. "Zg==" gives 25 << 6 | 32 = 1632 with 12 bits; 1632 >> 4 is 102,
        // 'f', and the 4 bits left over are dropped.
        acc = acc << 6 | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
        }
    }
    return out;
}

std::string fmtp_param(const std::string& fmtp, const std::string& key)
{
    const std::string k = key + "=";
    size_t pos = 0;
    while ((pos = fmtp.find(k, pos)) != std::string::npos) {
        // Whole keys only: preceded by start, blank or ';'.
        if (pos == 0 || fmtp[pos - 1] == ';' || fmtp[pos - 1] == ' ') {
            const size_t from = pos + k.size();
            // '=' and ',' do not end a value, so padded base64 and comma-separated lists come back
            // whole.
            const size_t to = fmtp.find_first_of("; \r\n", from);
            return fmtp.substr(from, to == std::string::npos ? std::string::npos : to - from);
        }
        pos += k.size();
    }
    return "";
}

std::string sdp_fmtp_line(const std::string& sdp, int pt)
{
    std::istringstream in(sdp);
    std::string line;
    // The blank after the number keeps payload type 9 from matching a line for 96. It also stands
    // before the first parameter, where fmtp_param needs a boundary.
    const std::string prefix = "a=fmtp:" + std::to_string(pt) + " ";
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.rfind(prefix, 0) == 0) {
            return line;
        }
    }
    return "";
}

ProbeResult probe_pictures(const std::string& path, const std::string& format, int width, int height)
{
    ProbeResult r;
    // Errors are merged into the same text by 2>&1, so they end up in other_output. The exit
    // status is not looked at: a run that decodes nothing shows as frames == 0.
    const std::string out = shell("ffprobe -v error -threads 1 -f " + format + " -i '" + path
        + "' -select_streams v:0 -show_entries frame=width,height -of csv=p=0 2>&1");
    std::istringstream in(out);
    std::string line;
    static const std::regex kSize(R"((\d+),(\d+),?)");
    std::smatch m;
    const std::string want = std::to_string(width) + "," + std::to_string(height);
    while (std::getline(in, line)) {
        if (std::regex_match(line, m, kSize)) {
            ++r.frames;
            if (m[1].str() + "," + m[2].str() != want) {
                ++r.wrong_size;
            }
        } else if (!line.empty()) {
            r.other_output += line + "\n";
        }
    }
    return r;
}

double min_psnr(const std::string& received, const std::string& format, const std::string& reference, int passes,
    int width, int height, const std::string& workdir)
{
    const std::string stats = workdir + "/psnr.txt";
    const std::string size = std::to_string(width) + ":" + std::to_string(height);
    // Both sides in limited-range 4:2:0, the reference scaled like the
    // sender scales (bilinear), pictures paired by their index (a raw
    // stream's own times need not be the source's); the comparison ends with
    // the shorter input, so the counts are compared separately.
    const bool ok = ffmpeg("-threads 1 -f " + format + " -i '" + received + "' -stream_loop "
        + std::to_string(passes - 1) + " -i '" + reference + "' -lavfi \"[0:v]setpts=N/(25*TB),scale=" + size
        + ":flags=bilinear,format=yuv420p[a];[1:v]setpts=N/(25*TB),scale=" + size
        + ":flags=bilinear,format=yuv420p[r];[a][r]psnr=stats_file='" + stats + "'\" -f null -");
    if (!ok) {
        return -1;
    }
    std::istringstream in(read_file(stats));
    std::string line;
    // Identical pictures are logged as "inf" and leave this start value alone, so a perfect match
    // returns 1e9, above any usual threshold. With 41.2, inf and 38.5 the result is 38.5.
    double lowest = 1e9;
    int lines = 0;
    static const std::regex kAvg(R"(psnr_avg:([0-9.]+|inf))");
    std::smatch m;
    while (std::getline(in, line)) {
        if (!std::regex_search(line, m, kAvg)) {
            continue;
        }
        ++lines;
        if (m[1].str() != "inf") {
            lowest = std::min(lowest, std::stod(m[1].str()));
        }
    }
    return lines == 0 ? -1 : lowest;
}

} // namespace vxtest::video_wire
