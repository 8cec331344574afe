// A camera-like H.264 file (B-frames, two-second GOP) pushed with another
// codec or picture size than its own, so the daemon decodes and encodes it
// again: every picture must arrive and decode at the configured size, key
// frames must come once per second with the parameter sets in front, the
// SDP announced over RTSP must describe what is sent, and pictures that
// RTP/JPEG cannot describe at their size must be refused rather than sent
// broken.

#include "support/daemon_fixture.h"
#include "support/video_wire.h"
#include "support/media_tools.h"
#include "support/rtsp_test_server.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using vxtest::Daemon;
using vxtest::RtpPacket;
using vxtest::TempDir;
namespace ev = vxtest::video_wire;

namespace {

constexpr int kFileWidth = 320;
constexpr int kFileHeight = 240;
constexpr int kFileFrames = 75; // 3 s at 25 fps
constexpr int kKeyInterval = 25; // trunc(frame rate)
// Pictures at a fraction of a bit per pixel still look like the source; a
// picture of the wrong content, a grey or a green one falls far below.
constexpr double kMinPsnr = 22.0;
constexpr int kBitrate = 600; // kbit/s

// The source, made once for the whole program.
const std::string& source_file()
{
    static TempDir dir;
    static const std::string path = [] {
        const std::string p = dir.file("camera.mp4");
        // B-frames and a GOP longer than the sender's key interval, as a
        // camera or a downloaded file has.
        const bool ok = vxtest::ffmpeg("-f lavfi -i testsrc2=size=" + std::to_string(kFileWidth) + "x"
            + std::to_string(kFileHeight) + ":rate=25 -frames:v " + std::to_string(kFileFrames)
            + " -c:v libx264 -preset fast -bf 2 -g 50 -pix_fmt yuv420p '" + p + "'");
        return ok ? p : std::string();
    }();
    return path;
}

struct Target {
    std::string mode = "UDP";
    int vport = 0;
    std::string url;
};

std::string config_xml(const std::string& src, const Target& t, const std::string& codec, int width, int height,
    int loops)
{
    std::string x = "<config><log_enable>1</log_enable><log_level>1</log_level><loop_nums>" + std::to_string(loops)
        + "</loop_nums><reconn_interval>1</reconn_interval><pusher><src>" + src + "</src><transfer><mode>" + t.mode
        + "</mode>";
    if (t.mode == "RTSP") {
        x += "<rtspurl>" + t.url + "</rtspurl>";
    } else {
        x += "<ip>127.0.0.1</ip><vport>" + std::to_string(t.vport) + "</vport><aport>"
            + std::to_string(t.vport + 10) + "</aport>";
    }
    x += "</transfer><video><codec>" + codec + "</codec>";
    if (width > 0) {
        x += "<width>" + std::to_string(width) + "</width><height>" + std::to_string(height) + "</height>";
    }
    // Enough bits that the pictures resemble the source: the automatic rate
    // of a small picture is below what these encoders reach at their
    // coarsest quantizer, which says nothing about the pictures' content.
    x += "<bitrate>" + std::to_string(kBitrate) + "</bitrate>";
    return x + "</video></pusher></config>";
}

class TranscodeVideoTest : public vxtest::DaemonFixture {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(source_file().empty()) << "ffmpeg could not make the source file";
        DaemonFixture::SetUp();
    }

    // Log lines at ERROR or above, with `warnings` also at WARN (the daemon
    // writes the level name in each line), except the note that decoding
    // runs in software on a host without a usable GPU.
    std::string complaints(bool warnings = true) const
    {
        std::string found;
        std::istringstream in(log());
        std::string line;
        while (std::getline(in, line)) {
            if (line.find("hwDecoderInit failed") != std::string::npos) {
                continue;
            }
            if ((warnings && line.find("[WARN]") != std::string::npos) || line.find("[ERROR]") != std::string::npos
                || line.find("[FATAL]") != std::string::npos) {
                found += line + "\n";
            }
        }
        return found;
    }
};

bool in_sequence(const std::vector<RtpPacket>& packets)
{
    for (size_t i = 1; i < packets.size(); ++i) {
        if (static_cast<uint16_t>(packets[i].seq() - packets[i - 1].seq()) != 1
            || packets[i].ssrc() != packets[0].ssrc()) {
            return false;
        }
    }
    return true;
}

std::vector<int> expected_keys(int pictures)
{
    std::vector<int> keys;
    for (int i = 0; i < pictures; i += kKeyInterval) {
        keys.push_back(i);
    }
    return keys;
}

// What an H.264 / H.265 sender put out, access unit by access unit as a
// receiver cuts them (at the marker).
struct H26xStream {
    int pictures = 0;
    std::vector<int> key_pictures;        // indices of pictures with an IDR / IRAP unit
    std::vector<int> keys_without_params; // key pictures whose unit does not open with the parameter sets
    int param_frames_elsewhere = 0;       // units with parameter sets but no key picture
    int units_without_picture = 0;        // units a receiver would take for an extra picture
    bool starts_with_params = false;      // the first unit opens with the parameter sets
    std::vector<std::vector<uint8_t>> params; // the parameter sets of the first unit that has them
    bool params_always_same = true;
    std::string bad_param_frame;          // a unit whose parameter sets are not the expected units
};

H26xStream inspect_h26x(const std::vector<RtpPacket>& packets, bool h265)
{
    H26xStream s;
    const std::vector<int> want = h265 ? std::vector<int> { 32, 33, 34 } : std::vector<int> { 7, 8 };
    const auto frames = ev::split_at_markers(packets);
    for (size_t f = 0; f < frames.size(); ++f) {
        const auto units = ev::annexb_units(vxtest::depacketize_h26x(frames[f], h265));
        bool vcl = false;
        bool key = false;
        // The units ahead of the picture's first slice. The encoder's global
        // header may hold SEI units (x265 writes its version there) beside
        // the parameter sets, and a delimiter may lead: set them aside.
        std::vector<int> set_types;
        std::vector<std::vector<uint8_t>> set_units;
        for (const auto& u : units) {
            const int t = ev::nal_type(u, h265);
            if (ev::is_vcl(t, h265)) {
                vcl = true;
                key = key || ev::is_key(t, h265);
            } else if (!vcl && t != (h265 ? 39 : 6) && t != (h265 ? 35 : 9)) {
                set_types.push_back(t);
                set_units.push_back(u);
            }
        }
        const bool params = std::any_of(set_types.begin(), set_types.end(), [&](int t) { return t == want[0]; });
        if (f == 0) {
            s.starts_with_params = params && vcl;
        }
        if (params) {
            if (set_types != want && s.bad_param_frame.empty()) {
                s.bad_param_frame = "unit " + std::to_string(f) + " has " + std::to_string(set_types.size())
                    + " parameter sets";
            }
            if (s.params.empty()) {
                s.params = set_units;
            } else if (s.params != set_units) {
                s.params_always_same = false;
            }
        }
        if (!vcl) {
            ++s.units_without_picture;
            continue;
        }
        if (key) {
            s.key_pictures.push_back(s.pictures);
            if (!params) {
                s.keys_without_params.push_back(s.pictures);
            }
        } else if (params) {
            ++s.param_frames_elsewhere;
        }
        ++s.pictures;
    }
    return s;
}

// What an MPEG-4 Visual sender put out, frame by frame.
struct Mpeg4Stream {
    int pictures = 0;
    int frames_not_one_vop = 0;
    std::vector<int> key_pictures;
    std::vector<int> keys_without_vol;
    std::vector<uint8_t> first_headers; // the bytes before the first VOP
};

Mpeg4Stream inspect_mpeg4(const std::vector<RtpPacket>& packets)
{
    Mpeg4Stream s;
    for (const auto& frame : ev::split_at_markers(packets)) {
        const auto es = ev::concat_payloads(frame);
        const auto vops = ev::mpeg4_start_codes(es, 0xB6, 0xB6);
        if (vops.size() != 1 || vops[0] + 4 >= es.size()) {
            ++s.frames_not_one_vop;
            continue;
        }
        const bool intra = (es[vops[0] + 4] >> 6) == 0;
        const auto vols = ev::mpeg4_start_codes(es, 0x20, 0x2F);
        if (s.pictures == 0) {
            s.first_headers.assign(es.begin(), es.begin() + static_cast<long>(vops[0]));
        }
        if (intra) {
            s.key_pictures.push_back(s.pictures);
            if (vols.empty() || vols[0] > vops[0]) {
                s.keys_without_vol.push_back(s.pictures);
            }
        }
        ++s.pictures;
    }
    return s;
}

// RTP/JPEG headers of every picture.
struct JpegStream {
    int pictures = 0;
    std::vector<std::string> faults; // first few header faults found
};

JpegStream inspect_jpeg(const std::vector<RtpPacket>& packets, int width, int height)
{
    JpegStream s;
    auto fault = [&](const std::string& what) {
        if (s.faults.size() < 5) {
            s.faults.push_back("picture " + std::to_string(s.pictures) + ": " + what);
        }
    };
    for (const auto& frame : ev::split_at_markers(packets)) {
        uint32_t expected_offset = 0;
        for (size_t i = 0; i < frame.size(); ++i) {
            const RtpPacket& p = frame[i];
            const uint8_t* d = p.payload();
            if (p.payload_size() < 9) {
                fault("short packet");
                break;
            }
            const uint32_t offset = static_cast<uint32_t>(d[1]) << 16 | d[2] << 8 | d[3];
            if (offset != expected_offset) {
                fault("fragment offset " + std::to_string(offset) + ", expected " + std::to_string(expected_offset));
            }
            // 4:2:0 pictures from the encoder, no restart markers: type 1.
            if (d[4] != 1 || d[5] != 255 || d[6] != width / 8 || d[7] != height / 8) {
                fault("main header type " + std::to_string(d[4]) + " Q " + std::to_string(d[5]) + " size "
                    + std::to_string(d[6] * 8) + "x" + std::to_string(d[7] * 8));
            }
            size_t header = 8;
            if (i == 0) {
                // Q 255: the tables travel in the first packet of the picture.
                const size_t length = p.payload_size() >= 12 ? static_cast<size_t>(d[10] << 8 | d[11]) : 0;
                if (p.payload_size() < 12 || d[8] != 0 || d[9] != 0 || length != 128
                    || p.payload_size() <= 12 + length) {
                    fault("quantization table header missing or wrong");
                    break;
                }
                header = 12 + length;
            }
            expected_offset += static_cast<uint32_t>(p.payload_size() - header);
        }
        ++s.pictures;
    }
    return s;
}

// ffmpeg receiving RTP/JPEG through an SDP and writing the pictures it
// rebuilt, as they come, to a Motion-JPEG file.
class JpegReceiver {
public:
    JpegReceiver(const std::string& dir, int port) : out_(dir + "/received.mjpeg")
    {
        const std::string sdp = dir + "/jpeg.sdp";
        vxtest::write_file(sdp, vxtest::rtp_sdp("video", port, 26, "JPEG/90000"));
        vxtest::Child::Options opts;
        opts.stderr_path = dir + "/jpeg_rx.log";
        child_ = std::make_unique<vxtest::Child>(
            std::vector<std::string> { "ffmpeg", "-nostdin", "-v", "error", "-y", "-protocol_whitelist",
                "file,udp,rtp", "-analyzeduration", "100000", "-i", sdp, "-map", "0:v", "-c:v", "copy",
                "-flush_packets", "1", "-f", "mjpeg", out_ },
            opts);
        listening_ = vxtest::wait_until([&] { return vxtest::udp_port_in_use(port); }, 10s);
    }
    bool listening() const { return listening_; }
    // Stops ffmpeg once it has written everything it received (it writes
    // each picture as it completes, and reading RTP it is slow to end).
    std::string finish()
    {
        size_t last = 0;
        int unchanged = 0; // polls (20 ms apart) without growth
        vxtest::wait_until(
            [&] {
                const size_t now = vxtest::read_file(out_).size();
                unchanged = now == last ? unchanged + 1 : 0;
                last = now;
                return unchanged >= 15;
            },
            5s);
        child_->signal(SIGINT);
        if (!child_->wait_for(2s)) {
            child_->signal(SIGKILL);
            child_->wait_for(5s);
        }
        return out_;
    }

private:
    std::string out_;
    std::unique_ptr<vxtest::Child> child_;
    bool listening_ = false;
};

// The decoder's verdict on a received stream: every picture, at the size.
void expect_decodes(const std::string& path, const std::string& format, int pictures, int width, int height,
    int passes, const std::string& workdir)
{
    const auto probe = ev::probe_pictures(path, format, width, height);
    EXPECT_EQ(probe.frames, pictures) << "pictures the decoder produced";
    EXPECT_EQ(probe.wrong_size, 0) << "pictures not at " << width << "x" << height;
    EXPECT_EQ(probe.other_output, "") << "decoder complaints";
    if (probe.frames == pictures) {
        const double psnr = ev::min_psnr(path, format, source_file(), passes, width, height, workdir);
        EXPECT_GE(psnr, kMinPsnr) << "lowest picture PSNR against the source";
        ::testing::Test::RecordProperty("min_psnr", std::to_string(psnr));
    }
}

struct UdpCase {
    const char* name;
    const char* codec; // as configured
    int width;
    int height;
    int passes;
};

void PrintTo(const UdpCase& c, std::ostream* os) { *os << c.name; }

class UdpTranscodeTest : public TranscodeVideoTest, public ::testing::WithParamInterface<UdpCase> { };

TEST_P(UdpTranscodeTest, EveryPictureArrivesAndDecodesAtTheConfiguredSize)
{
    const UdpCase& c = GetParam();
    const std::string codec = c.codec;
    const int pictures = kFileFrames * c.passes;

    const int vport = vxtest::free_port(true);
    std::unique_ptr<JpegReceiver> receiver;
    int forward = 0;
    if (codec == "JPEG") {
        forward = vxtest::free_port(true) & ~1;
        receiver = std::make_unique<JpegReceiver>(dir.path(), forward);
        ASSERT_TRUE(receiver->listening());
    }
    std::vector<RtpPacket> packets;
    {
        vxtest::UdpCapture cap(vport, forward);
        auto d = start(config_xml(source_file(), { "UDP", vport, "" }, codec, c.width, c.height, c.passes));
        ASSERT_TRUE(wait_pusher_end(std::chrono::seconds(10 + 5 * c.passes))) << out() << log();
        std::this_thread::sleep_for(300ms);
        packets = cap.packets();
        EXPECT_EQ(d->stop(SIGTERM), 0);
    }
    ASSERT_FALSE(packets.empty()) << log();
    EXPECT_TRUE(in_sequence(packets)) << "lost, reordered or foreign packets";
    EXPECT_TRUE(packets.back().marker()) << "the last picture was cut short";
    EXPECT_EQ(complaints(), "") << "warnings or errors in the daemon log";

    if (codec == "H264" || codec == "H265") {
        const bool h265 = codec == "H265";
        for (const auto& p : packets) {
            ASSERT_EQ(p.pt(), 96);
        }
        const H26xStream s = inspect_h26x(packets, h265);
        EXPECT_EQ(s.pictures, pictures);
        EXPECT_EQ(s.key_pictures, expected_keys(s.pictures)) << "key pictures, expected one per second";
        EXPECT_TRUE(s.starts_with_params) << "the first access unit does not open with the parameter sets";
        EXPECT_EQ(s.keys_without_params, std::vector<int> {}) << "key pictures without parameter sets in front";
        EXPECT_EQ(s.param_frames_elsewhere, 0) << "parameter sets with a picture that is not a key picture";
        EXPECT_EQ(s.units_without_picture, 0) << "access units without a picture (an extra picture to a receiver)";
        EXPECT_EQ(s.bad_param_frame, "");
        EXPECT_TRUE(s.params_always_same);

        const auto es = vxtest::depacketize_h26x(packets, h265);
        const std::string path = dir.file(h265 ? "arrived.hevc" : "arrived.h264");
        vxtest::write_file(path, std::string(es.begin(), es.end()));
        expect_decodes(path, h265 ? "hevc" : "h264", pictures, c.width, c.height, c.passes, dir.path());
    } else if (codec == "MP4") {
        const Mpeg4Stream s = inspect_mpeg4(packets);
        EXPECT_EQ(s.frames_not_one_vop, 0) << "frames that are not exactly one picture";
        EXPECT_EQ(s.pictures, pictures);
        EXPECT_EQ(s.key_pictures, expected_keys(s.pictures)) << "I-VOPs, expected one per second";
        EXPECT_EQ(s.keys_without_vol, std::vector<int> {}) << "I-VOPs without the VOL header in front";

        const auto es = ev::concat_payloads(packets);
        const std::string path = dir.file("arrived.m4v");
        vxtest::write_file(path, std::string(es.begin(), es.end()));
        expect_decodes(path, "m4v", pictures, c.width, c.height, c.passes, dir.path());
    } else {
        for (const auto& p : packets) {
            ASSERT_EQ(p.pt(), 26);
        }
        const JpegStream s = inspect_jpeg(packets, c.width, c.height);
        EXPECT_EQ(s.pictures, pictures);
        EXPECT_EQ(s.faults, std::vector<std::string> {});
        const std::string received = receiver->finish();
        expect_decodes(received, "mjpeg", pictures, c.width, c.height, c.passes, dir.path());
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, UdpTranscodeTest,
    ::testing::Values(UdpCase { "H264Smaller", "H264", 160, 120, 2 },
        UdpCase { "H264Larger", "H264", 480, 360, 1 },
        UdpCase { "H265Smaller", "H265", 160, 120, 2 },
        UdpCase { "H265SameSize", "H265", kFileWidth, kFileHeight, 1 },
        UdpCase { "Mpeg4SameSize", "MP4", kFileWidth, kFileHeight, 1 },
        UdpCase { "Mpeg4Smaller", "MP4", 176, 144, 1 },
        UdpCase { "JpegSmaller", "JPEG", 160, 120, 1 },
        UdpCase { "JpegSameSize", "JPEG", kFileWidth, kFileHeight, 1 }),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusedCase {
    const char* name;
    const char* encoder_args;
    const char* reason; // the log line, after "rtp_jpeg_video_tx, "
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedJpegTest : public TranscodeVideoTest, public ::testing::WithParamInterface<RefusedCase> { };

// A Motion-JPEG file sent as it is (codec JPEG at its own size), with
// pictures RTP/JPEG has no way to describe, not even re-encoded at that
// size: each one is refused with the reason in the log, nothing goes out,
// and the agent starts over after the reconnect interval like after any
// send failure.
TEST_P(RefusedJpegTest, IsRefusedWithTheReasonAndNothingIsSent)
{
    const RefusedCase& c = GetParam();
    const std::string path = dir.file("refused.avi");
    ASSERT_TRUE(vxtest::ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 25 -c:v mjpeg "
        + std::string(c.encoder_args) + " '" + path + "'"));
    const std::string line = std::string("rtp_jpeg_video_tx, ") + c.reason;

    const int vport = vxtest::free_port(true);
    vxtest::UdpCapture cap(vport);
    auto d = start(config_xml(path, { "UDP", vport, "" }, "JPEG", 0, 0, 5));
    auto refusals = [&] {
        size_t n = 0;
        const std::string text = log();
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
            ++n;
        }
        return n;
    };
    // The second refusal comes from the rebuilt agent: the daemon goes on.
    EXPECT_TRUE(vxtest::wait_until([&] { return refusals() >= 2; }, 15s)) << log();
    EXPECT_EQ(d->stop(SIGTERM), 0) << "the daemon did not stop after refusing pictures";
    EXPECT_EQ(cap.count(), 0u) << "packets of refused pictures went out";
}

INSTANTIATE_TEST_SUITE_P(Pictures, RefusedJpegTest,
    // Wider than the 8-bit width field can describe: a baseline JPEG of the
    // same size would be no better, so nothing is re-encoded. (Pictures a
    // baseline re-encode at the same size cures are in jpeg_reencode_test.)
    ::testing::Values(RefusedCase { "WiderThanRtpJpegDescribes", "-s 2048x64 -pix_fmt yuvj420p -huffman default",
        "Picture size 2048x64 cannot be sent, RTP/JPEG allows 8x8 to 2040x2040. Aborted!" }),
    [](const auto& info) { return std::string(info.param.name); });

struct RtspCase {
    const char* name;
    const char* codec;
    int width;
    int height;
};

void PrintTo(const RtspCase& c, std::ostream* os) { *os << c.name; }

class RtspTranscodeTest : public TranscodeVideoTest, public ::testing::WithParamInterface<RtspCase> { };

std::string hex(const uint8_t* p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof(b), "%02X", p[i]);
        s += b;
    }
    return s;
}

// The fmtp line announced for a transcoded stream describes the parameter
// sets that then arrive in band, and the stream decodes at the size.
TEST_P(RtspTranscodeTest, AnnouncedFmtpMatchesTheStreamSent)
{
    const RtspCase& c = GetParam();
    const std::string codec = c.codec;
    vxtest::RecordingRtspServer server(vxtest::free_port());
    auto d = start(config_xml(source_file(), { "RTSP", 0, server.url() }, codec, c.width, c.height, 1));
    ASSERT_TRUE(wait_pusher_end(20s)) << out() << log();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(d->stop(SIGTERM), 0);
    // (The server closing the connection at the end is worth a warning.)
    EXPECT_EQ(complaints(false), "") << "errors in the daemon log";

    const std::string sdp = server.announced_sdp();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(sdp, m, std::regex(R"(m=video \d+ RTP/AVP (\d+))"))) << sdp;
    const int pt = std::stoi(m[1].str());
    const std::string fmtp = ev::sdp_fmtp_line(sdp, pt);

    std::vector<RtpPacket> packets;
    for (const auto& p : server.packets()) {
        if (p.channel == 0) {
            packets.push_back(p);
        }
    }
    ASSERT_FALSE(packets.empty());
    EXPECT_TRUE(in_sequence(packets));

    if (codec == "H264" || codec == "H265") {
        const bool h265 = codec == "H265";
        const H26xStream s = inspect_h26x(packets, h265);
        ASSERT_TRUE(s.starts_with_params);
        EXPECT_EQ(s.units_without_picture, 0);
        ASSERT_TRUE(s.params_always_same) << "the in-band parameter sets changed during the stream";
        ASSERT_EQ(s.params.size(), h265 ? 3u : 2u);
        EXPECT_EQ(s.pictures, kFileFrames);
        EXPECT_EQ(s.key_pictures, expected_keys(s.pictures));
        if (!h265) {
            const auto& sps = s.params[0];
            const auto& pps = s.params[1];
            EXPECT_EQ(ev::fmtp_param(fmtp, "packetization-mode"), "1") << fmtp;
            ASSERT_GE(sps.size(), 4u);
            EXPECT_EQ(ev::fmtp_param(fmtp, "profile-level-id"), hex(sps.data() + 1, 3)) << fmtp;
            const std::string sprop = ev::fmtp_param(fmtp, "sprop-parameter-sets");
            const auto comma = sprop.find(',');
            ASSERT_NE(comma, std::string::npos) << fmtp;
            EXPECT_EQ(ev::base64_decode(sprop.substr(0, comma)), sps) << "sprop SPS differs from the in-band SPS";
            EXPECT_EQ(ev::base64_decode(sprop.substr(comma + 1)), pps) << "sprop PPS differs from the in-band PPS";
        } else {
            EXPECT_EQ(ev::base64_decode(ev::fmtp_param(fmtp, "sprop-vps")), s.params[0]) << fmtp;
            EXPECT_EQ(ev::base64_decode(ev::fmtp_param(fmtp, "sprop-sps")), s.params[1]) << fmtp;
            EXPECT_EQ(ev::base64_decode(ev::fmtp_param(fmtp, "sprop-pps")), s.params[2]) << fmtp;
            EXPECT_EQ(ev::fmtp_param(fmtp, "profile-id"), "1") << fmtp; // Main
        }
        const auto es = vxtest::depacketize_h26x(packets, h265);
        const std::string path = dir.file(h265 ? "arrived.hevc" : "arrived.h264");
        vxtest::write_file(path, std::string(es.begin(), es.end()));
        expect_decodes(path, h265 ? "hevc" : "h264", kFileFrames, c.width, c.height, 1, dir.path());
    } else {
        // MPEG-4 Visual carries its headers in band; when the fmtp line has
        // a config, it must be those headers.
        const Mpeg4Stream s = inspect_mpeg4(packets);
        EXPECT_EQ(s.pictures, kFileFrames);
        EXPECT_EQ(s.keys_without_vol, std::vector<int> {});
        const std::string config = ev::fmtp_param(fmtp, "config");
        if (!config.empty()) {
            EXPECT_EQ(config, hex(s.first_headers.data(), s.first_headers.size())) << fmtp;
        }
        const auto es = ev::concat_payloads(packets);
        const std::string path = dir.file("arrived.m4v");
        vxtest::write_file(path, std::string(es.begin(), es.end()));
        expect_decodes(path, "m4v", kFileFrames, c.width, c.height, 1, dir.path());
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, RtspTranscodeTest,
    ::testing::Values(RtspCase { "H264", "H264", 160, 120 }, RtspCase { "H265", "H265", 176, 144 },
        RtspCase { "Mpeg4", "MP4", 160, 120 }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
