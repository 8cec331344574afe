// File demuxer, in pass-through and transcoding: real files made with the
// ffmpeg tool at test time, plus the codec maps, the length-prefix rewrite
// and the fmtp lines.

#include "support/log_capture.h"
#include "base/codec_ids.h"
#include "base/log.h"
#include "media/annexb_rewrite.h"
#include "media/codec_map.h"
#include "media/demux_fmtp.h"
#include "media/file_demux.h"
#include "rtp/rtp_jpeg_scan.h"
#include "support/test_util.h"
#include "support/x265_leak_suppression.h"
#include "util/base64.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// ---------------------------------------------------------------------------
// Independent Annex B helpers (the test does not trust the code under test).

bool has_start_code(const Bytes& b)
{
    return (b.size() >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1)
        || (b.size() >= 3 && b[0] == 0 && b[1] == 0 && b[2] == 1);
}

// Units behind 3- or 4-byte start codes; bytes before the first start code
// come back as a unit of their own flagged by `leading`.
std::vector<Bytes> split_units(const Bytes& b, bool* leading = nullptr)
{
    std::vector<size_t> starts; // index of the first unit byte
    std::vector<size_t> scs;    // index of the start code
    for (size_t i = 0; i + 2 < b.size(); ++i) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            scs.push_back(i > 0 && b[i - 1] == 0 ? i - 1 : i);
            starts.push_back(i + 3);
            i += 2;
        }
    }
    if (leading) {
        *leading = scs.empty() || scs[0] != 0;
    }
    std::vector<Bytes> units;
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t end = k + 1 < scs.size() ? scs[k + 1] : b.size();
        units.emplace_back(b.begin() + static_cast<long>(starts[k]), b.begin() + static_cast<long>(end));
    }
    return units;
}

int h264_type(const Bytes& unit) { return unit.empty() ? -1 : unit[0] & 0x1F; }
int h265_type(const Bytes& unit) { return unit.empty() ? -1 : (unit[0] >> 1) & 0x3F; }

// The type that decides for a delivered picture: its first parameter set or
// slice, past SEI and delimiters.
int deciding_type(const Bytes& picture, bool hevc)
{
    const std::vector<Bytes> units = split_units(picture);
    for (const Bytes& u : units) {
        const int t = hevc ? h265_type(u) : h264_type(u);
        if (hevc ? (t < 32 || (t >= 32 && t <= 34)) : (t >= 1 && t <= 8 && t != 6)) {
            return t;
        }
    }
    return units.empty() ? -1 : (hevc ? h265_type(units[0]) : h264_type(units[0]));
}

// Last unit of a type in an Annex B buffer.
Bytes find_unit(const Bytes& stream, bool hevc, int type)
{
    Bytes found;
    for (const Bytes& u : split_units(stream)) {
        if ((hevc ? h265_type(u) : h264_type(u)) == type) {
            found = u;
        }
    }
    return found;
}

std::string hex(const Bytes& b)
{
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (uint8_t v : b) {
        s += digits[v >> 4];
        s += digits[v & 15];
    }
    return s;
}

Bytes unbase64(const std::string& text)
{
    Bytes out(text.size() + 4);
    const int n = base64_decode(text.c_str(), static_cast<int>(text.size()), out.data(), static_cast<int>(out.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// Value of `key=` in an fmtp line, up to the next ';' (or ',' when asked).
std::string fmtp_value(const std::string& line, const std::string& key, char stop = ';')
{
    const size_t p = line.find(key + "=");
    if (p == std::string::npos) {
        return {};
    }
    const size_t b = p + key.size() + 1;
    const size_t e = line.find(stop, b);
    return line.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

// ---------------------------------------------------------------------------
// The ffmpeg tools.

std::string ffmpeg_run(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    const vxtest::RunResult r = vxtest::run(argv, 120s);
    return r.status == 0 ? std::string() : "ffmpeg failed: " + args.back();
}

// Packets (or decoded frames) of one stream, as ffprobe counts them.
int probe_count(const std::string& file, const std::string& stream, bool packets = false)
{
    const std::string entry = packets ? "stream=nb_read_packets" : "stream=nb_read_frames";
    const vxtest::RunResult r = vxtest::run({"ffprobe", "-v", "error", "-select_streams", stream,
                                                packets ? "-count_packets" : "-count_frames", "-show_entries",
                                                entry, "-of", "csv=p=0", file},
        60s);
    return r.status == 0 ? std::atoi(r.out.c_str()) : -1;
}

// The stream's extradata as ffprobe dumps it ("00000000: 0000 01b0 ...").
Bytes probe_extradata(const std::string& file, const std::string& stream)
{
    const vxtest::RunResult r = vxtest::run(
        {"ffprobe", "-v", "error", "-select_streams", stream, "-show_streams", "-show_data", file}, 60s);
    Bytes out;
    const size_t p = r.out.find("extradata=\n");
    if (p == std::string::npos) {
        return out;
    }
    size_t line = p + 11;
    while (line < r.out.size()) {
        const size_t eol = r.out.find('\n', line);
        const std::string l = r.out.substr(line, eol - line);
        if (l.size() < 10 || l[8] != ':') {
            break;
        }
        // Hex groups sit between the offset and the two-space gap before the text.
        const std::string groups = l.substr(10, 40);
        for (size_t i = 0; i + 1 < groups.size(); ++i) {
            if (std::isxdigit(static_cast<unsigned char>(groups[i]))
                && std::isxdigit(static_cast<unsigned char>(groups[i + 1]))) {
                out.push_back(static_cast<uint8_t>(std::stoi(groups.substr(i, 2), nullptr, 16)));
                ++i;
            }
        }
        line = eol + 1;
    }
    return out;
}

// ---------------------------------------------------------------------------
// An MP4 whose avcC says 2-byte NAL lengths, made from one with 4-byte ones.
// Every `00 00 L1 L0 <unit>` in mdat becomes `(L+2 as 2 bytes) <unit> 00 00`:
// the sample sizes and offsets stay valid, and each unit gains two trailing
// zero bytes. With `corruptSample` >= 0 the first length prefix of that
// sample (counted by unit) is made to run past the packet instead.

uint32_t be32(const std::string& s, size_t p)
{
    return (static_cast<uint32_t>(static_cast<uint8_t>(s[p])) << 24)
        | (static_cast<uint32_t>(static_cast<uint8_t>(s[p + 1])) << 16)
        | (static_cast<uint32_t>(static_cast<uint8_t>(s[p + 2])) << 8) | static_cast<uint8_t>(s[p + 3]);
}

bool find_mdat(const std::string& mp4, size_t* begin, size_t* end)
{
    size_t off = 0;
    while (off + 8 <= mp4.size()) {
        uint64_t size = be32(mp4, off);
        size_t hdr = 8;
        if (size == 1) {
            size = (static_cast<uint64_t>(be32(mp4, off + 8)) << 32) | be32(mp4, off + 12);
            hdr = 16;
        } else if (size == 0) {
            size = mp4.size() - off;
        }
        if (size < hdr || off + size > mp4.size()) {
            return false;
        }
        if (mp4.compare(off + 4, 4, "mdat") == 0) {
            *begin = off + hdr;
            *end = off + size;
            return true;
        }
        off += size;
    }
    return false;
}

std::string make_two_byte_lengths(const std::string& mp4, int corruptUnit = -1)
{
    std::string out = mp4;
    const size_t avcc = out.find("avcC");
    size_t b = 0;
    size_t e = 0;
    if (avcc == std::string::npos || !find_mdat(out, &b, &e)) {
        return {};
    }
    out[avcc + 8] = static_cast<char>(0xFD); // lengthSizeMinusOne = 1
    int unit = 0;
    for (size_t p = b; p + 4 <= e; ++unit) {
        const uint32_t len = be32(out, p);
        if (len + 2 > 0xFFFF || p + 4 + len > e) {
            return {};
        }
        const std::string body = out.substr(p + 4, len);
        const uint32_t nl = unit == corruptUnit ? 0xFFFF : len + 2;
        std::string rebuilt;
        rebuilt += static_cast<char>(nl >> 8);
        rebuilt += static_cast<char>(nl & 0xFF);
        rebuilt += body;
        rebuilt += std::string(2, '\0');
        out.replace(p, rebuilt.size(), rebuilt);
        p += 4 + len;
    }
    return out;
}

// ---------------------------------------------------------------------------
// Playing a file through the demuxer.

struct Delivery {
    int kind;
    int samples;
    int timed;
    Bytes data;
};

void collect(uint8_t* data, uint32_t size, int kind, int samples, int timed, void* user)
{
    static_cast<std::vector<Delivery>*>(user)->push_back({kind, samples, timed, Bytes(data, data + size)});
}

struct Played {
    std::vector<Delivery> out;
    int reads = 0;      // readFrame calls that returned 1
    bool ended = false; // readFrame returned 0 within the bound
};

Played play(CFileDemux& demux, int maxReads = 20000)
{
    Played p;
    demux.setCallback(collect, &p.out);
    for (int i = 0; i < maxReads; ++i) {
        if (demux.readFrame() == 0) {
            p.ended = true;
            break;
        }
        ++p.reads;
    }
    return p;
}

int count(const std::vector<Delivery>& ds, int kind, int timed)
{
    int n = 0;
    for (const Delivery& d : ds) {
        n += d.kind == kind && d.timed == timed;
    }
    return n;
}

std::vector<Delivery> video_only(const std::vector<Delivery>& ds)
{
    std::vector<Delivery> v;
    for (const Delivery& d : ds) {
        if (d.kind == 0) {
            v.push_back(d);
        }
    }
    return v;
}

using vxtest::LogCapture;

// ---------------------------------------------------------------------------
// Media made on first use, once per test program (each file only when a
// test asks for it: CTest runs every test case as a program of its own).

class Media {
public:
    // Path of a generated file; a failure to make it fails the calling test.
    static std::string path(const std::string& name)
    {
        static Media m;
        const std::string error = m.make(name);
        EXPECT_EQ(error, "");
        return m.dir_.file(name);
    }

private:
    struct Job {
        std::vector<std::string> needs;
        std::vector<std::string> args; // ffmpeg arguments before the output file
    };

    Media()
    {
        const std::string src1 = "testsrc=size=160x120:rate=25:duration=1";
        const std::string sine = "sine=frequency=440:sample_rate=44100:duration=1";
        const std::vector<std::string> x264{"-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-sc_threshold",
            "0", "-bf", "0", "-pix_fmt", "yuv420p"};
        const std::vector<std::string> x265{"-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
            "keyint=10:min-keyint=10:scenecut=0:bframes=0:log-level=error", "-pix_fmt", "yuv420p"};
        const auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
            a.insert(a.end(), b.begin(), b.end());
            return a;
        };
        const std::string dir = dir_.path() + "/";
        jobs_ = {
            {"h264.mp4", {{}, with({"-f", "lavfi", "-i", src1}, x264)}},
            {"h264.mkv", {{"h264.mp4"}, {"-i", dir + "h264.mp4", "-c", "copy"}}},
            {"h264.h264", {{"h264.mp4"}, {"-i", dir + "h264.mp4", "-c", "copy", "-f", "h264"}}},
            {"hevc.mp4", {{}, with({"-f", "lavfi", "-i", src1}, x265)}},
            {"hevc.mkv", {{"hevc.mp4"}, {"-i", dir + "hevc.mp4", "-c", "copy"}}},
            {"hevc.hevc", {{"hevc.mp4"}, {"-i", dir + "hevc.mp4", "-c", "copy", "-f", "hevc"}}},
            {"mpeg4.mp4", {{}, {"-f", "lavfi", "-i", src1, "-c:v", "mpeg4"}}},
            {"mpeg4.avi", {{}, {"-f", "lavfi", "-i", src1, "-c:v", "mpeg4"}}},
            {"aac.m4a", {{}, {"-f", "lavfi", "-i", sine, "-ac", "2", "-c:a", "aac"}}},
            {"two_video.mkv", {{}, with({"-f", "lavfi", "-i", src1, "-f", "lavfi", "-i",
                                            "testsrc=size=176x144:rate=25:duration=2", "-map", "0:v", "-map", "1:v"},
                                      x264)}},
            {"av.mp4", {{}, with({"-f", "lavfi", "-i", src1, "-f", "lavfi", "-i", sine, "-c:a", "aac", "-ac", "2"},
                               x264)}},
            {"h264_30.mp4", {{}, with({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=30:duration=1"}, x264)}},
            {"h264_intra.mp4", {{}, with(with({"-f", "lavfi", "-i", src1}, x264), {"-g", "1"})}},
            // Motion JPEG with the standard Huffman tables RTP/JPEG implies,
            // and with the tables ffmpeg's encoder optimises by default.
            {"mjpeg_std.avi", {{}, {"-f", "lavfi", "-i", src1, "-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-huffman",
                                       "default"}}},
            {"mjpeg_opt.avi", {{}, {"-f", "lavfi", "-i", src1, "-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-huffman",
                                       "optimal"}}},
            {"mjpeg_422.avi", {{}, {"-f", "lavfi", "-i", src1, "-c:v", "mjpeg", "-pix_fmt", "yuvj422p", "-huffman",
                                       "default"}}},
        };
    }

    std::string make(const std::string& name)
    {
        if (vxtest::file_exists(dir_.file(name))) {
            return {};
        }
        if (name == "h264_len2.mp4" || name == "h264_len2_broken.mp4") {
            if (std::string e = make("h264.mp4"); !e.empty()) {
                return e;
            }
            const std::string two = make_two_byte_lengths(
                vxtest::read_file(dir_.file("h264.mp4")), name == "h264_len2.mp4" ? -1 : 3);
            if (two.empty()) {
                return "could not rewrite h264.mp4 with 2-byte lengths";
            }
            vxtest::write_file(dir_.file(name), two);
            return {};
        }
        const auto it = jobs_.find(name);
        if (it == jobs_.end()) {
            return "no recipe for " + name;
        }
        for (const std::string& dep : it->second.needs) {
            if (std::string e = make(dep); !e.empty()) {
                return e;
            }
        }
        std::vector<std::string> args = it->second.args;
        args.push_back(dir_.file(name));
        return ffmpeg_run(args);
    }

    vxtest::TempDir dir_;
    std::map<std::string, Job> jobs_;
};

// ===========================================================================
// Codec maps

TEST(CodecMap, BothDirectionsAndUnknowns)
{
    const struct {
        int number;
        AVCodecID id;
    } video[] = {{VIDEO_CODEC_H264, AV_CODEC_ID_H264}, {VIDEO_CODEC_MP4, AV_CODEC_ID_MPEG4},
        {VIDEO_CODEC_JPEG, AV_CODEC_ID_MJPEG}, {VIDEO_CODEC_H265, AV_CODEC_ID_HEVC}};
    for (const auto& c : video) {
        EXPECT_EQ(to_video_avcodecid(c.number), c.id) << c.number;
        EXPECT_EQ(to_video_codec(c.id), c.number) << c.number;
    }
    const struct {
        int number;
        AVCodecID id;
    } audio[] = {{AUDIO_CODEC_G711A, AV_CODEC_ID_PCM_ALAW}, {AUDIO_CODEC_G711U, AV_CODEC_ID_PCM_MULAW},
        {AUDIO_CODEC_G726, AV_CODEC_ID_ADPCM_G726}, {AUDIO_CODEC_AAC, AV_CODEC_ID_AAC},
        {AUDIO_CODEC_G722, AV_CODEC_ID_ADPCM_G722}, {AUDIO_CODEC_OPUS, AV_CODEC_ID_OPUS}};
    for (const auto& c : audio) {
        EXPECT_EQ(to_audio_avcodecid(c.number), c.id) << c.number;
        EXPECT_EQ(to_audio_codec(c.id), c.number) << c.number;
    }
    for (int n : {-1, 0, 5, 100}) {
        EXPECT_EQ(to_video_avcodecid(n), AV_CODEC_ID_NONE) << n;
    }
    for (int n : {-1, 0, 7, 100}) {
        EXPECT_EQ(to_audio_avcodecid(n), AV_CODEC_ID_NONE) << n;
    }
    // The media kinds do not leak into each other.
    for (AVCodecID id : {AV_CODEC_ID_NONE, AV_CODEC_ID_VP8, AV_CODEC_ID_AAC, AV_CODEC_ID_MP3}) {
        EXPECT_EQ(to_video_codec(id), 0) << id;
    }
    for (AVCodecID id : {AV_CODEC_ID_NONE, AV_CODEC_ID_MP3, AV_CODEC_ID_H264, AV_CODEC_ID_PCM_S16LE}) {
        EXPECT_EQ(to_audio_codec(id), 0) << id;
    }
}

// ===========================================================================
// Length-prefix rewrite

TEST(AnnexbRewrite, TableOfPackets)
{
    const struct {
        const char* what;
        int n;
        Bytes in;
        Bytes out;
    } cases[] = {
        {"4-byte, two units", 4, {0, 0, 0, 2, 0x65, 0xAA, 0, 0, 0, 1, 0x41},
            {0, 0, 0, 1, 0x65, 0xAA, 0, 0, 0, 1, 0x41}},
        {"4-byte, second length runs past the end", 4, {0, 0, 0, 2, 0x65, 0xAA, 0, 0, 0, 9, 0x41},
            {0, 0, 0, 1, 0x65, 0xAA, 0, 0, 0, 9, 0x41}},
        {"4-byte, zero length", 4, {0, 0, 0, 0, 0x65, 0xAA}, {0, 0, 0, 0, 0x65, 0xAA}},
        {"4-byte, top bit set", 4, {0xFF, 0xFF, 0xFF, 0xFF, 0x65}, {0xFF, 0xFF, 0xFF, 0xFF, 0x65}},
        {"4-byte, trailing bytes too few for a prefix", 4, {0, 0, 0, 1, 0x41, 0xEE, 0xEE},
            {0, 0, 0, 1, 0x41, 0xEE, 0xEE}},
        {"4-byte, shorter than a prefix", 4, {0, 0, 1}, {0, 0, 1}},
        {"2-byte, two units", 2, {0, 2, 0x65, 0xAA, 0, 1, 0x41}, {0, 0, 0, 1, 0x65, 0xAA, 0, 0, 0, 1, 0x41}},
        {"2-byte, bad second length", 2, {0, 2, 0x65, 0xAA, 0, 5, 0x41}, {0, 0, 0, 1, 0x65, 0xAA, 0, 5, 0x41}},
        {"2-byte, bad first length", 2, {0xFF, 0xFF, 0x65}, {0xFF, 0xFF, 0x65}},
        {"2-byte, odd trailing byte", 2, {0, 1, 0x41, 0x07}, {0, 0, 0, 1, 0x41, 0x07}},
        {"1-byte, two units", 1, {2, 0x65, 0xAA, 1, 0x41}, {0, 0, 0, 1, 0x65, 0xAA, 0, 0, 0, 1, 0x41}},
        {"1-byte, zero length", 1, {0, 0x65}, {0, 0x65}},
        {"3-byte, one unit", 3, {0, 0, 2, 0x65, 0xAA}, {0, 0, 0, 1, 0x65, 0xAA}},
        {"3-byte, shorter than a prefix", 3, {0, 2}, {0, 2}},
        {"width 0 is left alone", 0, {0, 0, 0, 2, 0x65, 0xAA}, {0, 0, 0, 2, 0x65, 0xAA}},
        {"width 5 is left alone", 5, {0, 0, 0, 0, 2, 0x65, 0xAA}, {0, 0, 0, 0, 2, 0x65, 0xAA}},
    };
    std::vector<uint8_t> scratch;
    for (const auto& c : cases) {
        Bytes packet = c.in;
        const std::span<uint8_t> out = annexb_from_length_prefixed(packet.data(), packet.size(), c.n, scratch);
        EXPECT_EQ(Bytes(out.begin(), out.end()), c.out) << c.what;
        if (c.n == 4) {
            EXPECT_EQ(out.data(), packet.data()) << c.what << ": 4-byte prefixes are rewritten in place";
        }
    }
}

TEST(AnnexbRewrite, ScratchIsReusedOnceLargeEnough)
{
    std::vector<uint8_t> scratch;
    Bytes big;
    for (int i = 0; i < 100; ++i) {
        big.insert(big.end(), {0, 30});
        big.insert(big.end(), 30, 0x41);
    }
    annexb_from_length_prefixed(big.data(), big.size(), 2, scratch);
    const uint8_t* buffer = scratch.data();
    for (int i = 0; i < 50; ++i) {
        Bytes small{0, 3, 0x41, 0x42, 0x43};
        const std::span<uint8_t> out = annexb_from_length_prefixed(small.data(), small.size(), 2, scratch);
        ASSERT_EQ(out.data(), buffer);
        ASSERT_EQ(out.size(), 7u);
    }
}

// Any bytes at all: the output stays inside the packet (checked by the
// sanitizers), keeps its size for 4-byte prefixes and never shrinks the data
// for narrower ones.
TEST(AnnexbRewrite, ArbitraryPacketsStayInBounds)
{
    std::mt19937 rng(1234);
    std::vector<uint8_t> scratch;
    for (int iter = 0; iter < 4000; ++iter) {
        const int n = 1 + iter % 4;
        Bytes packet(rng() % 64);
        for (uint8_t& b : packet) {
            // Mostly small values, so that lengths often fit.
            b = static_cast<uint8_t>(rng() % 4 == 0 ? rng() : rng() % 8);
        }
        const size_t size = packet.size();
        Bytes exact(packet.begin(), packet.end());
        // The packet is handed over in a buffer of exactly its size.
        auto heap = std::make_unique<uint8_t[]>(size ? size : 1);
        std::copy(exact.begin(), exact.end(), heap.get());
        const std::span<uint8_t> out = annexb_from_length_prefixed(heap.get(), size, n, scratch);
        if (n == 4) {
            ASSERT_EQ(out.size(), size);
        } else {
            ASSERT_GE(out.size(), size);
        }
    }
}

// ===========================================================================
// fmtp lines from extradata

TEST(Fmtp, H264FromParameterSets)
{
    const Bytes sps{0x67, 0x42, 0xC0, 0x1F, 0x8C, 0x8D, 0x40};
    const Bytes pps{0x68, 0xCE, 0x3C, 0x80};
    Bytes ex{0, 0, 0, 1};
    ex.insert(ex.end(), sps.begin(), sps.end());
    ex.insert(ex.end(), {0, 0, 1});
    ex.insert(ex.end(), pps.begin(), pps.end());
    const std::string line = fmtp_h264_line(96, ex);
    EXPECT_EQ(line.rfind("a=fmtp:96 packetization-mode=1;profile-level-id=42C01F;sprop-parameter-sets=", 0), 0u)
        << line;
    const std::string sets = fmtp_value(line, "sprop-parameter-sets");
    const size_t comma = sets.find(',');
    ASSERT_NE(comma, std::string::npos) << line;
    EXPECT_EQ(unbase64(sets.substr(0, comma)), sps);
    EXPECT_EQ(unbase64(sets.substr(comma + 1)), pps);
}

TEST(Fmtp, H264EdgeCases)
{
    // Emulation prevention inside the profile bytes: the id is read without
    // it, the parameter set is sent with it.
    const Bytes sps{0x67, 0x4D, 0x00, 0x00, 0x03, 0x28, 0xAA};
    Bytes ex{0, 0, 0, 1, 0x67, 0x64, 0x00, 0x0A, 0xAC}; // an earlier SPS: the last one wins
    ex.insert(ex.end(), {0, 0, 0, 1});
    ex.insert(ex.end(), sps.begin(), sps.end());
    ex.insert(ex.end(), {0, 0, 0, 1, 0x68, 0xEE});
    std::string line = fmtp_h264_line(97, ex);
    EXPECT_NE(line.find("profile-level-id=4D0000;"), std::string::npos) << line;
    EXPECT_EQ(unbase64(fmtp_value(line, "sprop-parameter-sets", ',')), sps);

    // Zero bytes after the last unit are stream padding, not part of the PPS.
    line = fmtp_h264_line(96, Bytes{0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0x8C, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0, 0});
    EXPECT_EQ(unbase64(fmtp_value(line, "sprop-parameter-sets").substr(9)), (Bytes{0x68, 0xCE, 0x3C, 0x80})) << line;

    const struct {
        const char* what;
        Bytes ex;
    } none[] = {
        {"no PPS", {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0x8C, 0x8D}},
        {"no SPS", {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0x11, 0x22}},
        {"SPS too short", {0, 0, 1, 0x67, 0x42, 0xC0, 0, 0, 1, 0x68, 0xCE}},
        {"8 bytes", {0, 0, 1, 0x67, 0, 0, 1, 0x68}},
        {"avcC, not Annex B", {1, 0x42, 0xC0, 0x1F, 0xFF, 0xE1, 0, 4, 0x67, 0x42, 0xC0, 0x1F}},
        {"no start code at all", {0x67, 0x42, 0xC0, 0x1F, 0x8C, 0x8D, 0x40, 0x68, 0xCE}},
    };
    for (const auto& c : none) {
        EXPECT_EQ(fmtp_h264_line(96, c.ex), "") << c.what;
    }
}

TEST(Fmtp, H265NeedsAllThreeSets)
{
    Bytes vps{0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00, 0x00, 0x03, 0x00,
        0x00, 0x03, 0x00, 0x5D, 0x95};
    const Bytes sps{0x42, 0x01, 0x01, 0x01, 0x60};
    const Bytes pps{0x44, 0x01, 0xC1, 0x72};
    Bytes ex{0, 0, 0, 1};
    ex.insert(ex.end(), vps.begin(), vps.end());
    ex.insert(ex.end(), {0, 0, 0, 1});
    ex.insert(ex.end(), sps.begin(), sps.end());
    ex.insert(ex.end(), {0, 0, 0, 1});
    ex.insert(ex.end(), pps.begin(), pps.end());
    // Without emulation bytes the VPS reads 40 01 0C 01 FF FF 01 60 00 00 00
    // 90 00 00 00 00 00 5D 95: byte 6 = 01, bytes 11..16 = 90 00 00 00 00 00,
    // byte 17 = 5D.
    const std::string line = fmtp_h265_line(98, ex);
    EXPECT_EQ(line.rfind("a=fmtp:98 profile-space=0;profile-id=1;tier-flag=0;level-id=93;"
                         "interop-constraints=900000000000;sprop-vps=",
                  0),
        0u)
        << line;
    EXPECT_EQ(unbase64(fmtp_value(line, "sprop-vps")), vps);
    EXPECT_EQ(unbase64(fmtp_value(line, "sprop-sps")), sps);
    EXPECT_EQ(unbase64(fmtp_value(line, "sprop-pps")), pps);

    Bytes noPps(ex.begin(), ex.end() - static_cast<long>(pps.size() + 4));
    noPps.insert(noPps.end(), 8, 0x11);
    EXPECT_EQ(fmtp_h265_line(98, noPps), "");
}

TEST(Fmtp, Mpeg4AndAacCarryTheBytesInHex)
{
    EXPECT_EQ(fmtp_mpeg4_line(96, Bytes{0x00, 0x00, 0x01, 0xB0, 0x01, 0xAB}),
        "a=fmtp:96 profile-level-id=1;config=000001B001AB");
    EXPECT_EQ(fmtp_mpeg4_line(96, Bytes{}), "");
    EXPECT_EQ(fmtp_aac_line(97, Bytes{0x12, 0x10}),
        "a=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;"
        "config=1210");
    EXPECT_EQ(fmtp_aac_line(97, Bytes{}), "");
}

// ===========================================================================
// Files

struct VideoCase {
    const char* file;
    bool hevc;
    const char* raw; // the same stream as an Annex B file, for the parameter sets
};

const VideoCase kVideoCases[] = {
    {"h264.mp4", false, "h264.h264"},
    {"h264.mkv", false, "h264.h264"},
    {"h264.h264", false, "h264.h264"},
    {"hevc.mp4", true, "hevc.hevc"},
    {"hevc.mkv", true, "hevc.hevc"},
    {"hevc.hevc", true, "hevc.hevc"},
    {"h264_len2.mp4", false, "h264.h264"},
};

bool is_key(const Bytes& first, bool hevc)
{
    const int t = hevc ? h265_type(first) : h264_type(first);
    return hevc ? (t >= 16 && t <= 23) : t == 5;
}

// Every unit of the delivered video stream is whole and well formed, each
// IDR has its parameter sets since the previous one, and the stream, written
// out as it was delivered, decodes to the file's frames.
TEST(FileDemux, PassThroughDeliversStartCodeUnitsWithParameterSets)
{
    for (const VideoCase& c : kVideoCases) {
        SCOPED_TRACE(c.file);
        const std::string path = Media::path(c.file);
        const int frames = probe_count(path, "v:0");
        ASSERT_GT(frames, 10);

        CFileDemux demux(path.c_str(), 1);
        ASSERT_TRUE(demux.hasVideo());
        EXPECT_FALSE(demux.hasAudio());
        EXPECT_EQ(demux.getVideoCodec(), c.hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
        EXPECT_EQ(demux.getWidth(), 160);
        EXPECT_EQ(demux.getHeight(), 120);
        EXPECT_EQ(demux.setVideoFormat(c.hevc ? VIDEO_CODEC_H265 : VIDEO_CODEC_H264, 160, 120, 0, 25.0), 1);
        const Played p = play(demux);
        ASSERT_TRUE(p.ended);
        EXPECT_EQ(count(p.out, 0, 1), frames);
        EXPECT_EQ(count(p.out, 1, 1), 0);
        ASSERT_FALSE(p.out.empty());
        if (p.out[0].timed == 1) {
            // Only an Annex B file may carry them in its first packet.
            const int t = deciding_type(p.out[0].data, c.hevc);
            EXPECT_TRUE(c.hevc ? t == 32 : t == 7) << "first frame without parameter sets ahead";
        }

        const Bytes raw = bytes_of(vxtest::read_file(Media::path(c.raw)));
        const std::vector<int> setTypes = c.hevc ? std::vector<int>{32, 33, 34} : std::vector<int>{7, 8};
        std::vector<int> seen; // parameter set types since the last key frame
        Bytes written;
        int keyFrames = 0;
        for (const Delivery& d : p.out) {
            ASSERT_EQ(d.kind, 0);
            EXPECT_EQ(d.samples, 0);
            ASSERT_TRUE(has_start_code(d.data));
            bool leading = false;
            const std::vector<Bytes> units = split_units(d.data, &leading);
            ASSERT_FALSE(leading);
            for (const Bytes& u : units) {
                ASSERT_GE(u.size(), c.hevc ? 2u : 1u);
                ASSERT_EQ(u[0] & 0x80, 0) << "forbidden bit: a unit boundary is wrong";
                const int t = c.hevc ? h265_type(u) : h264_type(u);
                EXPECT_TRUE(c.hevc ? t <= 40 : (t >= 1 && t <= 12)) << "unit type " << t;
                if (std::find(setTypes.begin(), setTypes.end(), t) != setTypes.end()) {
                    seen.push_back(t);
                    // The parameter sets are the stream's own.
                    EXPECT_EQ(u, find_unit(raw, c.hevc, t)) << "unit type " << t;
                }
                if (is_key(u, c.hevc)) {
                    ++keyFrames;
                    for (int s : setTypes) {
                        EXPECT_NE(std::find(seen.begin(), seen.end(), s), seen.end())
                            << "key frame without parameter set " << s;
                    }
                    seen.clear();
                }
            }
            written.insert(written.end(), d.data.begin(), d.data.end());
        }
        EXPECT_GE(keyFrames, 3);

        vxtest::TempDir out;
        const std::string rawOut = out.file(c.hevc ? "out.hevc" : "out.h264");
        vxtest::write_file(rawOut, std::string(written.begin(), written.end()));
        EXPECT_EQ(probe_count(rawOut, "v:0"), frames);
    }
}

// The same stream with 2-byte NAL lengths comes out like the 4-byte one,
// each unit behind a full start code (and carrying the two padding zeros).
TEST(FileDemux, TwoByteLengthsMatchFourByteOnes)
{
    CFileDemux four(Media::path("h264.mp4").c_str(), 1);
    CFileDemux two(Media::path("h264_len2.mp4").c_str(), 1);
    const Played a = play(four);
    const Played b = play(two);
    ASSERT_EQ(a.out.size(), b.out.size());
    for (size_t i = 0; i < a.out.size(); ++i) {
        ASSERT_EQ(a.out[i].timed, b.out[i].timed) << i;
        if (a.out[i].timed == 0) {
            EXPECT_EQ(a.out[i].data, b.out[i].data) << i;
            continue;
        }
        Bytes expected;
        for (const Bytes& u : split_units(a.out[i].data)) {
            expected.insert(expected.end(), {0, 0, 0, 1});
            expected.insert(expected.end(), u.begin(), u.end());
            expected.insert(expected.end(), {0, 0});
        }
        EXPECT_EQ(b.out[i].data, expected) << "packet " << i;
    }
}

// A packet whose length prefix runs past its end is delivered with the bad
// part as it stands, and reading goes on.
TEST(FileDemux, BadLengthInsideAFileIsContained)
{
    LogCapture log;
    CFileDemux demux(Media::path("h264_len2_broken.mp4").c_str(), 1);
    const Played p = play(demux);
    ASSERT_TRUE(p.ended);
    EXPECT_EQ(count(p.out, 0, 1), probe_count(Media::path("h264.mp4"), "v:0"));
    EXPECT_TRUE(log.has("len=65535, pkt->size="));
    int withRawPrefix = 0;
    for (const Delivery& d : p.out) {
        for (size_t i = 0; i + 1 < d.data.size(); ++i) {
            withRawPrefix += d.data[i] == 0xFF && d.data[i + 1] == 0xFF;
        }
    }
    EXPECT_GE(withRawPrefix, 1);
}

TEST(FileDemux, OtherVideoCodecsPassAsStored)
{
    for (const char* file : {"mpeg4.mp4", "mpeg4.avi"}) {
        SCOPED_TRACE(file);
        const std::string path = Media::path(file);
        CFileDemux demux(path.c_str(), 1);
        EXPECT_EQ(demux.getVideoCodec(), AV_CODEC_ID_MPEG4);
        EXPECT_EQ(demux.setVideoFormat(VIDEO_CODEC_MP4, 160, 120, 0, 25.0), 1);
        const Played p = play(demux);
        EXPECT_EQ(count(p.out, 0, 1), probe_count(path, "v:0"));
        EXPECT_EQ(count(p.out, 0, 0), 0) << "no parameter-set insertion for MPEG-4";
        ASSERT_FALSE(p.out.empty());
        EXPECT_TRUE(has_start_code(p.out[0].data)); // 00 00 01 B6 or B0
    }
    // The config is the stream's own extradata.
    const std::string path = Media::path("mpeg4.mp4");
    CFileDemux demux(path.c_str(), 1);
    const Bytes ex = probe_extradata(path, "v:0");
    ASSERT_GT(ex.size(), 4u);
    std::unique_ptr<char, decltype(&free)> line(demux.getVideoAuxSDPLine(96), &free);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(std::string(line.get()), "a=fmtp:96 profile-level-id=1;config=" + hex(ex));
    EXPECT_EQ(hex(ex).rfind("000001B0", 0), 0u);
}

TEST(FileDemux, FmtpLinesFromFiles)
{
    const Bytes h264 = bytes_of(vxtest::read_file(Media::path("h264.h264")));
    const Bytes sps = find_unit(h264, false, 7);
    const Bytes pps = find_unit(h264, false, 8);
    ASSERT_GT(sps.size(), 3u);
    char expectedId[8];
    std::snprintf(expectedId, sizeof(expectedId), "%02X%02X%02X", sps[1], sps[2], sps[3]);
    for (const char* file : {"h264.mp4", "h264.mkv", "h264.h264", "h264_len2.mp4"}) {
        SCOPED_TRACE(file);
        CFileDemux demux(Media::path(file).c_str(), 1);
        std::unique_ptr<char, decltype(&free)> line(demux.getVideoAuxSDPLine(96), &free);
        ASSERT_NE(line, nullptr);
        const std::string l = line.get();
        EXPECT_EQ(l.rfind("a=fmtp:96 packetization-mode=1;profile-level-id=", 0), 0u) << l;
        EXPECT_EQ(fmtp_value(l, "profile-level-id"), expectedId);
        const std::string sets = fmtp_value(l, "sprop-parameter-sets");
        const size_t comma = sets.find(',');
        ASSERT_NE(comma, std::string::npos);
        EXPECT_EQ(unbase64(sets.substr(0, comma)), sps);
        EXPECT_EQ(unbase64(sets.substr(comma + 1)), pps);
        EXPECT_EQ(demux.getAudioAuxSDPLine(97), nullptr);
    }

    const Bytes hevc = bytes_of(vxtest::read_file(Media::path("hevc.hevc")));
    for (const char* file : {"hevc.mp4", "hevc.mkv", "hevc.hevc"}) {
        SCOPED_TRACE(file);
        CFileDemux demux(Media::path(file).c_str(), 1);
        std::unique_ptr<char, decltype(&free)> line(demux.getVideoAuxSDPLine(98), &free);
        ASSERT_NE(line, nullptr);
        const std::string l = line.get();
        // x265's Main profile, main tier.
        EXPECT_EQ(l.rfind("a=fmtp:98 profile-space=0;profile-id=1;tier-flag=0;level-id=", 0), 0u) << l;
        EXPECT_EQ(fmtp_value(l, "interop-constraints").size(), 12u);
        EXPECT_EQ(unbase64(fmtp_value(l, "sprop-vps")), find_unit(hevc, true, 32));
        EXPECT_EQ(unbase64(fmtp_value(l, "sprop-sps")), find_unit(hevc, true, 33));
        EXPECT_EQ(unbase64(fmtp_value(l, "sprop-pps")), find_unit(hevc, true, 34));
    }

    // AAC-LC at 44.1 kHz stereo: AudioSpecificConfig 12 10 (and whatever
    // the encoder appends).
    const std::string aac = Media::path("aac.m4a");
    CFileDemux demux(aac.c_str(), 1);
    std::unique_ptr<char, decltype(&free)> line(demux.getAudioAuxSDPLine(97), &free);
    ASSERT_NE(line, nullptr);
    const std::string l = line.get();
    EXPECT_EQ(l, "a=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
                 "indexdeltalength=3;config="
            + hex(probe_extradata(aac, "a:0")));
    EXPECT_EQ(fmtp_value(l, "config").rfind("1210", 0), 0u) << l;
    EXPECT_EQ(demux.getVideoAuxSDPLine(96), nullptr);
}

// First packet and every IDR packet get the parameter sets ahead, except an
// IDR packet right behind another one.
TEST(FileDemux, ParameterSetsAheadOfIdrPackets)
{
    for (const char* file : {"h264.mp4", "h264_intra.mp4"}) {
        SCOPED_TRACE(file);
        CFileDemux demux(Media::path(file).c_str(), 1);
        const std::vector<Delivery> v = video_only(play(demux).out);
        ASSERT_FALSE(v.empty());
        int prevFirst = -1;
        bool pending = false; // an untimed delivery came just before
        int frame = 0;
        int inserted = 0;
        int idrAfterIdr = 0;
        for (const Delivery& d : v) {
            if (d.timed == 0) {
                ASSERT_FALSE(pending) << "two parameter-set deliveries in a row";
                pending = true;
                ++inserted;
                continue;
            }
            const int t = deciding_type(d.data, false);
            const bool expectSets = t != 7 && t != 8 && prevFirst != 5 && (t == 5 || frame == 0);
            EXPECT_EQ(pending, expectSets) << "frame " << frame << " type " << t << " after " << prevFirst;
            idrAfterIdr += t == 5 && prevFirst == 5;
            pending = false;
            prevFirst = t;
            ++frame;
        }
        EXPECT_GE(inserted, 1);
        if (std::string(file) == "h264_intra.mp4") {
            EXPECT_GE(idrAfterIdr, 10) << "every frame is an IDR";
        }
    }
}

TEST(FileDemux, LoopCounts)
{
    const std::string path = Media::path("h264.mp4");
    const int frames = probe_count(path, "v:0");
    const struct {
        unsigned loops;
        int passes;
    } cases[] = {{0, 1}, {1, 1}, {3, 3}};
    for (const auto& c : cases) {
        CFileDemux demux(path.c_str(), c.loops);
        const Played p = play(demux);
        EXPECT_TRUE(p.ended) << c.loops;
        EXPECT_EQ(count(p.out, 0, 1), frames * c.passes) << c.loops;
        EXPECT_EQ(demux.readFrame(), 0) << "stays ended";
    }
    // A negative setting plays on and on: still reading after five passes.
    CFileDemux endless(path.c_str(), static_cast<unsigned>(-1));
    const Played p = play(endless, (frames + 1) * 5 + 3);
    EXPECT_FALSE(p.ended);
    EXPECT_GE(count(p.out, 0, 1), frames * 5);
}

// Later passes come from the file already open: taking the path away once
// the first pass is under way does not end the playing, and every pass
// delivers the same frames (parameter sets included). Transcoded, each pass
// still yields every picture.
TEST(FileDemux, LaterPassesPlayFromTheOpenFile)
{
    const struct {
        const char* file;
        int width; // transcoded to H.264 at this width (and 64 high), or 0
    } cases[] = {{"h264.mp4", 0}, {"h264.h264", 0}, {"hevc.mkv", 0}, {"hevc.hevc", 0}, {"mpeg4.avi", 0},
        {"av.mp4", 0}, {"h264.mp4", 80}};
    constexpr int kPasses = 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.width ? " transcoded" : ""));
        vxtest::TempDir dir;
        const std::string path = dir.file(c.file);
        std::filesystem::copy_file(Media::path(c.file), path);
        const int frames = probe_count(path, "v:0");
        CFileDemux demux(path.c_str(), kPasses);
        if (c.width) {
            ASSERT_EQ(demux.setVideoFormat(VIDEO_CODEC_H264, c.width, 64, 200, 25.0), 1);
        }
        std::vector<Delivery> out;
        demux.setCallback(collect, &out);
        ASSERT_EQ(demux.readFrame(), 1);
        std::filesystem::remove(path);

        Played p = play(demux);
        p.out.insert(p.out.begin(), out.begin(), out.end());
        ASSERT_TRUE(p.ended);
        EXPECT_EQ(count(p.out, 0, 1), frames * kPasses);
        if (c.width) {
            continue; // the encoder's bytes differ from pass to pass
        }
        ASSERT_EQ(p.out.size() % kPasses, 0u);
        const size_t pass = p.out.size() / kPasses;
        for (size_t i = 0; i < pass * (kPasses - 1); ++i) {
            const Delivery& a = p.out[i];
            const Delivery& b = p.out[i + pass];
            ASSERT_TRUE(a.kind == b.kind && a.timed == b.timed && a.samples == b.samples && a.data == b.data)
                << "delivery " << i % pass << " of pass " << i / pass + 2 << " differs";
        }
    }
}

TEST(FileDemux, StreamChoiceAndGetters)
{
    {
        // Two video streams: the last one is used.
        const std::string path = Media::path("two_video.mkv");
        CFileDemux demux(path.c_str(), 1);
        EXPECT_EQ(demux.getWidth(), 176);
        EXPECT_EQ(demux.getHeight(), 144);
        const Played p = play(demux);
        EXPECT_EQ(count(p.out, 0, 1), probe_count(path, "v:1"));
        EXPECT_NE(probe_count(path, "v:1"), probe_count(path, "v:0"));
    }
    {
        // Audio only.
        LogCapture log;
        const std::string path = Media::path("aac.m4a");
        CFileDemux demux(path.c_str(), 1);
        EXPECT_FALSE(demux.hasVideo());
        EXPECT_TRUE(demux.hasAudio());
        EXPECT_EQ(demux.getVideoCodec(), AV_CODEC_ID_NONE);
        EXPECT_EQ(demux.getWidth(), 0);
        EXPECT_EQ(demux.getFramerate(), 25.0);
        EXPECT_EQ(demux.getAudioCodec(), AV_CODEC_ID_AAC);
        EXPECT_EQ(demux.getSamplerate(), 44100);
        EXPECT_EQ(demux.getChannels(), 2);
        EXPECT_EQ(demux.setVideoFormat(VIDEO_CODEC_H264, 160, 120, 0, 25.0), 0);
        const Played p = play(demux);
        EXPECT_EQ(count(p.out, 1, 1), probe_count(path, "a:0", true));
        EXPECT_EQ(count(p.out, 0, 1) + count(p.out, 0, 0), 0);
        for (const Delivery& d : p.out) {
            EXPECT_EQ(d.samples, 1024);
        }
    }
    {
        // Video and audio together.
        const std::string path = Media::path("av.mp4");
        CFileDemux demux(path.c_str(), 1);
        EXPECT_TRUE(demux.hasVideo());
        EXPECT_TRUE(demux.hasAudio());
        const Played p = play(demux);
        EXPECT_EQ(count(p.out, 0, 1), probe_count(path, "v:0"));
        EXPECT_EQ(count(p.out, 1, 1), probe_count(path, "a:0", true));
    }
    {
        // Frame rates.
        CFileDemux d25(Media::path("h264.mp4").c_str(), 1);
        EXPECT_DOUBLE_EQ(d25.getFramerate(), 25.0);
        CFileDemux d30(Media::path("h264_30.mp4").c_str(), 1);
        EXPECT_DOUBLE_EQ(d30.getFramerate(), 30.0);
    }
}

TEST(FileDemux, NoStreamsAndDefaultsForAMissingFile)
{
    LogCapture log;
    vxtest::TempDir dir;
    const std::string path = dir.file("missing.mp4");
    CFileDemux demux(path.c_str(), 1);
    EXPECT_FALSE(demux.hasVideo());
    EXPECT_FALSE(demux.hasAudio());
    EXPECT_TRUE(log.has("avformat_open_input failed, " + path));
    EXPECT_EQ(demux.getVideoCodec(), AV_CODEC_ID_NONE);
    EXPECT_EQ(demux.getAudioCodec(), AV_CODEC_ID_NONE);
    EXPECT_EQ(demux.getFramerate(), 25.0);
    EXPECT_EQ(demux.getSamplerate(), 8000);
    EXPECT_EQ(demux.getChannels(), 2);
    EXPECT_EQ(demux.setVideoFormat(VIDEO_CODEC_H264, 160, 120, 0, 25.0), 0);
    EXPECT_FALSE(demux.setAudioFormat(AUDIO_CODEC_AAC, 44100, 2, 0));
    EXPECT_EQ(demux.getVideoAuxSDPLine(96), nullptr);
    EXPECT_EQ(demux.getAudioAuxSDPLine(97), nullptr);
    EXPECT_EQ(demux.readFrame(), 0);

    // A name past the limit is cut, not overrun.
    const std::string longName(3000, 'a');
    CFileDemux cut(longName.c_str(), 1);
    EXPECT_FALSE(cut.hasVideo());
}

// ===========================================================================
// Motion JPEG passed through as RTP/JPEG

struct JpegPassCase {
    const char* file;
    bool reencoded; // RTP/JPEG cannot carry the file's pictures
};

// Motion JPEG wanted as it is (JPEG at the file's size) goes out as the
// file has it when RTP/JPEG can describe it; otherwise, decided at the
// first picture and said once, every picture of every pass goes out as a
// baseline JPEG of the same size that RTP/JPEG can carry.
TEST(FileDemuxJpeg, PicturesRtpJpegCannotCarryAreReencodedAtTheSameSize)
{
    const JpegPassCase cases[] = {{"mjpeg_std.avi", false}, {"mjpeg_opt.avi", true}, {"mjpeg_422.avi", true}};
    for (const JpegPassCase& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = Media::path(c.file);
        const int frames = probe_count(path, "v:0");
        ASSERT_EQ(frames, 25);
        LogCapture log;
        CFileDemux demux(path.c_str(), 2);
        ASSERT_EQ(demux.setVideoFormat(VIDEO_CODEC_JPEG, 160, 120, 0, 25.0), 1);
        const Played p = play(demux);
        ASSERT_TRUE(p.ended);
        const std::vector<Delivery> video = video_only(p.out);
        ASSERT_EQ(static_cast<int>(video.size()), 2 * frames) << "every picture of both passes";

        const std::string text = log.text();
        size_t said = 0;
        for (size_t at = text.find("re-encoding them to baseline jpeg at 160x120"); at != std::string::npos;
             at = text.find("re-encoding them to baseline jpeg", at + 1)) {
            ++said;
        }
        EXPECT_EQ(said, c.reencoded ? 1u : 0u) << text;

        Bytes written;
        for (const Delivery& d : video) {
            EXPECT_EQ(d.timed, 1);
            EXPECT_EQ(rtp_jpeg_check(d.data.data(), static_cast<int>(d.data.size())).fit, RtpJpegFit::Carried);
            written.insert(written.end(), d.data.begin(), d.data.end());
        }
        if (!c.reencoded) {
            // Passed through: byte for byte what the file holds.
            const vxtest::RunResult stored = vxtest::run(
                {"sh", "-c", "ffmpeg -v error -i '" + path + "' -c copy -f mjpeg - | md5sum"}, 60s);
            vxtest::TempDir out;
            vxtest::write_file(out.file("sent.mjpeg"), std::string(written.begin(), written.begin() + written.size() / 2));
            const vxtest::RunResult sent = vxtest::run({"sh", "-c", "md5sum < '" + out.file("sent.mjpeg") + "'"}, 60s);
            EXPECT_EQ(sent.out, stored.out);
        }
        vxtest::TempDir out;
        const std::string rawOut = out.file("out.mjpeg");
        vxtest::write_file(rawOut, std::string(written.begin(), written.end()));
        EXPECT_EQ(probe_count(rawOut, "v:0"), 2 * frames) << "every picture decodes";
    }
}

// ===========================================================================
// Transcoding

struct TranscodeCase {
    int codec;
    int width;
    int height;
    const char* ext; // raw stream file the delivered video is written to
    bool paramSets;  // parameter sets go ahead of key frames (timed 0)
};

// The file's H.264 video (160x120, 25 pictures) as each target codec, one
// smaller and one with the file's own codec at another size: every picture
// comes out once at the wanted size, a key frame every trunc(frame rate)
// pictures with the encoder's parameter sets just ahead of it, and the fmtp
// line describes those parameter sets.
TEST(FileDemuxTranscode, VideoToEveryCodecAndSize)
{
    const TranscodeCase cases[] = {
        {VIDEO_CODEC_H264, 80, 64, "h264", true},
        {VIDEO_CODEC_H265, 160, 120, "hevc", true},
        {VIDEO_CODEC_MP4, 96, 72, "m4v", false},
        {VIDEO_CODEC_JPEG, 96, 72, "mjpeg", false},
    };
    const std::string path = Media::path("h264.mp4");
    const int frames = probe_count(path, "v:0");
    ASSERT_EQ(frames, 25);
    constexpr double kRate = 5.0;
    for (const TranscodeCase& c : cases) {
        SCOPED_TRACE(c.ext);
        CFileDemux demux(path.c_str(), 1);
        ASSERT_EQ(demux.setVideoFormat(c.codec, c.width, c.height, 500, kRate), 1);

        char* fmtp = demux.getVideoAuxSDPLine(96);
        const std::string line = fmtp ? fmtp : "";
        std::free(fmtp);

        const Played p = play(demux);
        ASSERT_TRUE(p.ended);
        EXPECT_EQ(count(p.out, 0, 1), frames) << "every picture, the held ones drained at the end";

        Bytes written;
        int picture = 0;
        bool setsAhead = false;
        Bytes lastSets;
        for (const Delivery& d : p.out) {
            written.insert(written.end(), d.data.begin(), d.data.end());
            if (!c.paramSets) {
                EXPECT_EQ(d.timed, 1);
                continue;
            }
            const std::vector<Bytes> units = split_units(d.data);
            ASSERT_FALSE(units.empty());
            const bool hevc = c.codec == VIDEO_CODEC_H265;
            if (d.timed == 0) {
                setsAhead = true;
                lastSets = d.data;
                continue;
            }
            bool key = false;
            for (const Bytes& u : units) {
                key = key || is_key(u, hevc);
            }
            EXPECT_EQ(key, picture % static_cast<int>(kRate) == 0) << "picture " << picture;
            if (key) {
                EXPECT_TRUE(setsAhead) << "key picture " << picture << " without parameter sets ahead";
            }
            setsAhead = false;
            ++picture;
        }

        vxtest::TempDir out;
        const std::string rawOut = out.file(std::string("out.") + c.ext);
        vxtest::write_file(rawOut, std::string(written.begin(), written.end()));
        EXPECT_EQ(probe_count(rawOut, "v:0"), frames);
        const vxtest::RunResult size = vxtest::run({"ffprobe", "-v", "error", "-select_streams", "v:0",
                                                       "-show_entries", "stream=width,height", "-of", "csv=p=0",
                                                       rawOut},
            60s);
        EXPECT_EQ(size.out, std::to_string(c.width) + "," + std::to_string(c.height) + "\n");
        // The pictures are the file's, scaled (and, for JPEG, brought to full
        // range): compared with the file scaled by the ffmpeg tool.
        const std::string scale =
            "scale=" + std::to_string(c.width) + ":" + std::to_string(c.height) + ":flags=fast_bilinear";
        const vxtest::RunResult psnr = vxtest::run({"sh", "-c",
                                                       "ffmpeg -hide_banner -nostdin -i '" + rawOut + "' -i '" + path
                                                           + "' -lavfi '[0:v]format=yuv420p[a];[1:v]" + scale
                                                           + ",format=yuv420p[b];[a][b]psnr' -f null - 2>&1"},
            60s);
        const size_t at = psnr.out.find("average:");
        ASSERT_NE(at, std::string::npos) << psnr.out;
        EXPECT_GT(std::atof(psnr.out.c_str() + at + 8), 25.0) << psnr.out.substr(at, 40);

        // The line names the very parameter sets that went ahead of the key
        // frames (extradata may add an SEI, which the line leaves out).
        const auto set_of = [&](int type) {
            for (const Bytes& u : split_units(lastSets)) {
                if ((c.codec == VIDEO_CODEC_H265 ? h265_type(u) : h264_type(u)) == type) {
                    return u;
                }
            }
            return Bytes{};
        };
        if (c.codec == VIDEO_CODEC_H264) {
            const Bytes sps = set_of(7);
            ASSERT_GE(sps.size(), 4u);
            const std::string sprop = fmtp_value(line, "sprop-parameter-sets");
            const size_t comma = sprop.find(',');
            ASSERT_NE(comma, std::string::npos) << line;
            EXPECT_EQ(unbase64(sprop.substr(0, comma)), sps);
            EXPECT_EQ(unbase64(sprop.substr(comma + 1)), set_of(8));
            EXPECT_EQ(fmtp_value(line, "profile-level-id"), hex(Bytes(sps.begin() + 1, sps.begin() + 4)));
        } else if (c.codec == VIDEO_CODEC_H265) {
            EXPECT_EQ(unbase64(fmtp_value(line, "sprop-vps")), set_of(32));
            EXPECT_EQ(unbase64(fmtp_value(line, "sprop-sps")), set_of(33));
            EXPECT_EQ(unbase64(fmtp_value(line, "sprop-pps")), set_of(34));
            EXPECT_FALSE(set_of(32).empty());
        } else {
            EXPECT_EQ(line, "") << "no out-of-band configuration for this codec";
        }
    }
}

// A frame rate below one picture per second still gives a key frame on
// every picture instead of a division by zero.
TEST(FileDemuxTranscode, FrameRateBelowOne)
{
    CFileDemux demux(Media::path("h264.mp4").c_str(), 1);
    ASSERT_EQ(demux.setVideoFormat(VIDEO_CODEC_H264, 80, 64, 100, 0.5), 1);
    const Played p = play(demux);
    ASSERT_TRUE(p.ended);
    EXPECT_EQ(count(p.out, 0, 1), 25);
    EXPECT_EQ(count(p.out, 0, 0), 25) << "parameter sets ahead of every key frame";
}

struct AudioTarget {
    int codec;
    int rate;
    int channels;
    int frameSamples; // samples per channel of each packet
};

// The file's AAC (44.1 kHz stereo, 1 s) decoded and encoded to each codec:
// the packets cover the whole second at the target rate (less what stays
// short of a codec frame at the end, plus the encoder's delay), and only AAC
// gets an fmtp line, whose config matches the target.
TEST(FileDemuxTranscode, AudioToEveryCodec)
{
    const AudioTarget targets[] = {
        {AUDIO_CODEC_G711A, 8000, 1, 1024},
        {AUDIO_CODEC_G711U, 8000, 1, 1024},
        {AUDIO_CODEC_G726, 8000, 1, 4096}, // 2 bits per sample
        {AUDIO_CODEC_AAC, 44100, 2, 1024},
        {AUDIO_CODEC_AAC, 16000, 1, 1024},
        {AUDIO_CODEC_G722, 16000, 1, 320},
        {AUDIO_CODEC_OPUS, 48000, 2, 960},
    };
    for (const AudioTarget& t : targets) {
        SCOPED_TRACE(t.codec * 1000000 + t.rate);
        CFileDemux demux(Media::path("aac.m4a").c_str(), 1);
        ASSERT_TRUE(demux.setAudioFormat(t.codec, t.rate, t.channels, 0));
        char* fmtp = demux.getAudioAuxSDPLine(97);
        const std::string line = fmtp ? fmtp : "";
        std::free(fmtp);

        const Played p = play(demux);
        ASSERT_TRUE(p.ended);
        long samples = 0;
        int packets = 0;
        for (const Delivery& d : p.out) {
            ASSERT_EQ(d.kind, 1);
            EXPECT_EQ(d.timed, 1);
            ASSERT_GT(d.samples, 0);
            EXPECT_EQ(d.samples, t.frameSamples);
            samples += d.samples;
            ++packets;
        }
        ASSERT_GT(packets, 0);
        EXPECT_GT(samples, t.rate - t.frameSamples);
        EXPECT_LE(samples, t.rate + 2L * t.frameSamples);

        if (t.codec == AUDIO_CODEC_AAC) {
            // AAC-LC, the rate's index, the channel count.
            const int index = t.rate == 44100 ? 4 : 8;
            const int asc = (2 << 11) | (index << 7) | (t.channels << 3);
            char want[8];
            std::snprintf(want, sizeof(want), "%04X", asc);
            EXPECT_NE(line.find("a=fmtp:97 "), std::string::npos) << line;
            // The encoder may add an explicit "no SBR" extension behind it.
            EXPECT_EQ(fmtp_value(line, "config").substr(0, 4), want) << line;
        } else {
            EXPECT_EQ(line, "");
        }
    }
}

// A codec object that cannot be made refuses the medium and leaves the
// demuxer usable as it was.
TEST(FileDemuxTranscode, RefusedTargets)
{
    CFileDemux demux(Media::path("av.mp4").c_str(), 1);
    EXPECT_EQ(demux.setVideoFormat(0, 160, 120, 0, 25.0), 0);
    EXPECT_FALSE(demux.setAudioFormat(0, 8000, 1, 0));
    EXPECT_EQ(demux.setVideoFormat(VIDEO_CODEC_H264, 160, 120, 0, 25.0), 1);
    const Played p = play(demux);
    EXPECT_TRUE(p.ended);
    EXPECT_EQ(count(p.out, 0, 1), 25);
}

} // namespace
