// Depacketizers: what our own packetizers put on a loopback socket comes
// back as the very frames that went in; hand-made packets cover what they
// never send (aggregation, FU-B, DON fields, in-band JPEG tables), losses,
// wraps, lying lengths and frames beyond the buffer sizes.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "rtp/rtp_depack.h"
#include "rtp/rtp_jpeg_tx.h"
#include "rtp/rtp_packetizers.h"
#include "rtp/rtp_send.h"
#include "rtp_wire.h"
#include "support/log_capture.h"
#include "support/media_tools.h"
#include "support/test_util.h"

using namespace rtpwire;

namespace {

// Selects which depacketizer a Depack sets up and which receive function its feed() calls.
// Metadata has no kind of its own: its round trip uses Pcm.
enum class Kind { H264, H265, Aac, Mpeg4, Mjpeg, Pcm };

// One callback call: the frame's bytes with the timestamp and sequence number the depacketizer
// reported for it.
struct Delivered {
    Bytes data;
    uint32_t ts;
    uint16_t seq;
};

// One depacketizer of the given kind with a callback that keeps copies.
class Depack {
public:
    // The callback gets `this` as its user pointer, so the object must stay at one address while
    // packets are fed. Only the depacketizer of the given kind is initialised. The return codes
    // differ by codec: the H.264 and H.265 init functions give 0 on success here, the others 1.
    explicit Depack(Kind kind, bool donl = false)
        : kind_(kind)
    {
        switch (kind) {
        case Kind::H264:
            EXPECT_EQ(h264_depacketizer_init(&h264_, &Depack::on_frame, this), 0);
            break;
        case Kind::H265:
            EXPECT_EQ(h265_depacketizer_init(&h265_, &Depack::on_frame, this), 0);
            // Set after init, so nothing that init does to the struct can undo it. With the flag
            // on, H.265 aggregation and fragmentation packets are expected to carry decoding order
            // numbers.
            h265_.donlPresent = donl;
            break;
        case Kind::Aac:
            EXPECT_EQ(aac_depacketizer_init(&aac_, &Depack::on_frame, this), 1);
            // These widths make each AU header 16 bits: the size in the upper 13, the index in the
            // lower 3. A unit of 3 bytes therefore has the header 3 << 3 = 0x0018, which is how
            // the hand-made AAC packets are written.
            aac_.sizeLength = 13;
            aac_.indexLength = 3;
            aac_.indexDeltaLength = 3;
            break;
        case Kind::Mpeg4:
            EXPECT_EQ(mpeg4_depacketizer_init(&mpeg4_, &Depack::on_frame, this), 1);
            break;
        case Kind::Mjpeg:
            EXPECT_EQ(mjpeg_depacketizer_init(&mjpeg_, &Depack::on_frame, this), 1);
            break;
        case Kind::Pcm:
            EXPECT_EQ(pcm_depacketizer_init(&pcm_, &Depack::on_frame, this), 1);
            break;
        }
    }
    // Releases all six whichever one was in use, so every release function has to accept an object
    // that was declared but never initialised.
    ~Depack()
    {
        h264_depacketizer_release(&h264_);
        h265_depacketizer_release(&h265_);
        aac_depacketizer_release(&aac_);
        mpeg4_depacketizer_release(&mpeg4_);
        mjpeg_depacketizer_release(&mjpeg_);
        pcm_depacketizer_release(&pcm_);
    }

    // Feeds a copy of exactly the packet's size, so a read past its end
    // shows under the sanitizers.
    int feed(const Bytes& packet)
    {
        // The spare byte sits in front: the packet starts at offset 1 and ends exactly where the
        // allocation ends. The buffer is freed on return, so a depacketizer that kept a pointer
        // into the packet instead of copying would be caught as well.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[packet.size() + 1]);
        uint8_t* p = exact.get() + 1; // no alignment to lean on
        std::memcpy(p, packet.data(), packet.size());
        const int len = static_cast<int>(packet.size());
        // The receive function's result goes back unchanged. The tests read 1 as packet accepted
        // and 0 as packet refused; a frame may or may not have been delivered during the call.
        switch (kind_) {
        case Kind::H264:
            return h264_data_rx(&h264_, p, len);
        case Kind::H265:
            return h265_data_rx(&h265_, p, len);
        case Kind::Aac:
            return aac_data_rx(&aac_, p, len);
        case Kind::Mpeg4:
            return mpeg4_data_rx(&mpeg4_, p, len);
        case Kind::Mjpeg:
            return mjpeg_data_rx(&mjpeg_, p, len);
        case Kind::Pcm:
            return pcm_data_rx(&pcm_, p, len);
        }
        return -1;
    }
    // Only the bytes of the delivered frames, in order of delivery, so that a test can compare the
    // whole output with one expected vector.
    std::vector<Bytes> frames() const
    {
        std::vector<Bytes> f;
        for (const auto& d : got) {
            f.push_back(d.data);
        }
        return f;
    }

    // Filled by on_frame() in order of delivery. It is public, like the depacketizers below,
    // because tests read timestamps and sequence numbers from it and set or inspect codec fields
    // directly.
    std::vector<Delivered> got;
    H264Depacketizer h264_;
    H265Depacketizer h265_;
    AacDepacketizer aac_;
    Mpeg4Depacketizer mpeg4_;
    MjpegDepacketizer mjpeg_;
    PcmDepacketizer pcm_;

private:
    // Static so that it can serve as a plain function pointer; `user` leads back to the object.
    // The bytes are copied during the call, so the result does not depend on how long the
    // depacketizer keeps its buffer.
    static void on_frame(uint8_t* data, int size, uint32_t ts, uint16_t seq, void* user)
    {
        static_cast<Depack*>(user)->got.push_back({ Bytes(data, data + size), ts, seq });
    }
    Kind kind_;
};

// Annex B start code in its four-byte form. The depacketizers are expected to put it before every
// H.264 and H.265 unit, although RTP payloads do not carry it.
const Bytes kSc = { 0, 0, 0, 1 };

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes b;
    for (const auto& p : parts) {
        append(b, p);
    }
    return b;
}

// `size` counts the header byte, which overwrites the first random byte, so it must be at least 1.
// Headers used here: 0x67 is an SPS, 0x68 a PPS, 0x65 an IDR slice, 0x41 another slice and 0x06 an
// SEI.
Bytes h264_nal(uint8_t header, size_t size, uint32_t seed)
{
    Bytes n = random_body(size, seed);
    n[0] = header;
    return n;
}

// H.265 headers take two bytes, so `size` must be at least 2. The type sits above the lowest bit
// of the first byte, so type 19 gives 0x26; the second byte means layer 0 and temporal id 0.
Bytes h265_nal(uint8_t type, size_t size, uint32_t seed)
{
    Bytes n = random_body(size, seed);
    n[0] = static_cast<uint8_t>(type << 1);
    n[1] = 1;
    return n;
}

// Puts a 7-byte ADTS header without CRC before an access unit. The 13-bit length counts header and
// data and is spread over three bytes. For 364 bytes it is 371: the top two bits are 0, the middle
// byte is 371 >> 3 = 46, and the low three bits, 3, go to the top of the next byte, giving 0x7F.
Bytes adts(const Bytes& au)
{
    const int flen = 7 + int(au.size());
    Bytes f = { 0xFF, 0xF1, 0x50, static_cast<uint8_t>(0x80 | ((flen >> 11) & 3)), static_cast<uint8_t>(flen >> 3),
        static_cast<uint8_t>(((flen & 7) << 5) | 0x1F), 0xFC };
    append(f, au);
    return f;
}

// ---------------------------------------------------------------------------
// Round trips through our packetizers

using Tx = int (*)(RtpAgent*, uint8_t*, int, uint32_t);

// Sends frames with a packetizer to a loopback peer; returns the datagrams.
std::vector<Bytes> send_frames(Tx tx, int medium, const std::vector<Bytes>& frames)
{
    UdpSink sink;
    auto agent = make_agent();
    agent->media[medium].fd = rtp_udp_socket(AF_INET);
    EXPECT_TRUE(rtp_set_udp_dest(agent.get(), medium, "127.0.0.1", sink.port()));
    // Taken before the first send: the number of datagrams is later worked out from how far the
    // sequence number has moved, which relies on a packetizer advancing it once per packet.
    const uint32_t first = agent->media[medium].seq;
    uint32_t ts = 90000;
    for (const auto& content : frames) {
        Frame f(content);
        EXPECT_GE(tx(agent.get(), f.data(), f.size(), ts), 0);
        // One thirtieth of a second on a 90 kHz clock. What matters here is that each frame gets a
        // timestamp of its own.
        ts += 3000;
    }
    const size_t sent = agent->media[medium].seq - first;
    // The sender can be closed before anything is read, because the datagrams are already on their
    // way to the sink's own socket.
    close(agent->media[medium].fd);
    auto got = sink.take(sent);
    EXPECT_EQ(got.size(), sent);
    return got;
}

// Input and expected output are kept apart because they differ for some codecs: AAC loses its ADTS
// headers and is split into single access units, and MPEG-4 frames gain the configuration in
// front.
struct RoundTrip {
    const char* name;
    Kind kind;
    Tx tx;
    int medium;
    std::vector<Bytes> frames; // what goes in
    std::vector<Bytes> want;   // what must come out
};

// Found by GoogleTest when it prints a parameter; without it, a failure message would try to show
// the struct itself instead of the case name.
void PrintTo(const RoundTrip& c, std::ostream* os)
{
    *os << c.name;
}

class DepackRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// Each case sends its frames through a real packetizer and socket first, then feeds the collected
// datagrams to a fresh depacketizer in the order in which they were received.
TEST_P(DepackRoundTrip, GivesBackTheFramesSent)
{
    const RoundTrip& c = GetParam();
    const auto packets = send_frames(c.tx, c.medium, c.frames);
    Depack d(c.kind);
    if (c.kind == Kind::Mpeg4) {
        // The packets carry only the pictures, so the configuration is given separately, as hex
        // text. It must be in place before the first packet, since every expected frame starts
        // with it.
        ASSERT_TRUE(mpeg4_depacketizer_set_config(&d.mpeg4_, "000001B001000001B58913"));
    }
    for (const auto& p : packets) {
        EXPECT_EQ(d.feed(p), 1);
    }
    // Fatal on a mismatch, so the loop below never indexes past the frames that were delivered.
    ASSERT_EQ(d.frames().size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
        EXPECT_TRUE(d.got[i].data == c.want[i]) << "frame " << i << ": " << d.got[i].data.size() << " bytes, want "
                                                << c.want[i].size();
    }
}

// Unit sizes run from 4 to 9000 bytes, so some fit easily into one Ethernet packet while others
// have to be split over several.
std::vector<RoundTrip> round_trips()
{
    const Bytes sps = h264_nal(0x67, 14, 1), pps = h264_nal(0x68, 4, 2), idr = h264_nal(0x65, 5000, 3);
    const Bytes p1 = h264_nal(0x41, 900, 4), p2 = h264_nal(0x41, 1417, 5), sei = h264_nal(0x06, 1416, 6);
    const Bytes key264 = cat({ kSc, sps, kSc, pps, kSc, idr });
    const Bytes vps = h265_nal(32, 24, 7), sps5 = h265_nal(33, 40, 8), pps5 = h265_nal(34, 7, 9);
    const Bytes idr5 = h265_nal(19, 3000, 10), trail = h265_nal(1, 300, 11), big5 = h265_nal(1, 9000, 12);
    const Bytes key265 = cat({ kSc, vps, kSc, sps5, kSc, pps5, kSc, idr5 });
    const Bytes au1 = random_body(364, 13), au2 = random_body(200, 14), au3 = random_body(3000, 15);
    // Three ADTS frames in one buffer, 371 + 207 + 371 = 949 bytes. One send must come back as
    // three frames without headers. The other AAC inputs, au3 and au2, have no ADTS header and
    // return unchanged, so three inputs give five outputs.
    Bytes three = adts(au1);
    append(three, adts(au2));
    append(three, adts(au1));
    // The same bytes as the hex string that the round-trip test passes to
    // mpeg4_depacketizer_set_config(); change both together, or the two MPEG-4 frames no longer
    // match.
    const Bytes config = { 0x00, 0x00, 0x01, 0xB0, 0x01, 0x00, 0x00, 0x01, 0xB5, 0x89, 0x13 };
    // 00 00 01 B6 is the MPEG-4 start code of a coded picture.
    const Bytes vop1 = cat({ { 0x00, 0x00, 0x01, 0xB6 }, random_body(4000, 16) });
    const Bytes vop2 = cat({ { 0x00, 0x00, 0x01, 0xB6 }, random_body(1418 - 4, 17) });
    const Bytes g711a = random_body(3000, 18), g711b = random_body(160, 19);
    return {
        { "H264", Kind::H264, rtp_h264_video_tx, 0, { key264, cat({ kSc, p1 }), cat({ kSc, p2, kSc, sei }) },
            { key264, cat({ kSc, p1 }), cat({ kSc, p2, kSc, sei }) } },
        { "H265", Kind::H265, rtp_h265_video_tx, 0, { key265, cat({ kSc, trail }), cat({ kSc, big5 }) },
            { key265, cat({ kSc, trail }), cat({ kSc, big5 }) } },
        { "Aac", Kind::Aac, rtp_aac_audio_tx, 1, { three, au3, au2 }, { au1, au2, au1, au3, au2 } },
        { "Mpeg4", Kind::Mpeg4, rtp_mp4_video_tx, 0, { vop1, vop2 }, { cat({ config, vop1 }), cat({ config, vop2 }) } },
        { "Pcm", Kind::Pcm, rtp_audio_tx, 1, { g711a, g711b }, { g711a, g711b } },
        { "Metadata", Kind::Pcm, rtp_metadata_tx, 2, { g711b }, { g711b } },
    };
}

// GoogleTest accepts only letters, digits and underscores in these names, so a case name must not
// contain spaces or punctuation, and no two cases may share one.
INSTANTIATE_TEST_SUITE_P(Packetizers, DepackRoundTrip, ::testing::ValuesIn(round_trips()),
    [](const auto& info) { return std::string(info.param.name); });

// JPEG: the rebuilt picture carries the original's scan data byte for
// byte and decodes to the same picture.
TEST(DepackRoundTripJpeg, RebuiltPictureDecodesToTheOriginal)
{
    vxtest::TempDir dir;
    for (const char* size : { "320x240", "1280x720" }) {
        SCOPED_TRACE(size);
        const std::string path = dir.file(std::string(size) + ".jpg");
        // RTP/JPEG does not transmit Huffman tables, so a receiver has to insert the standard
        // ones. The picture must therefore be encoded with the default tables, or the rebuilt file
        // would not decode to the same image.
        ASSERT_TRUE(vxtest::ffmpeg(std::string("-f lavfi -i testsrc2=size=") + size
            + " -frames:v 1 -c:v mjpeg -pix_fmt yuvj420p -huffman default -f image2 '" + path + "'"));
        const std::string s = vxtest::read_file(path);
        const Bytes jpeg(s.begin(), s.end());
        Depack d(Kind::Mjpeg);
        for (const auto& p : send_frames(rtp_jpeg_video_tx, 0, { jpeg, jpeg })) {
            EXPECT_EQ(d.feed(p), 1);
        }
        ASSERT_EQ(d.got.size(), 2u);
        // The second of two identical pictures is examined, which also shows that the first one
        // left nothing behind in the depacketizer.
        const Bytes& out = d.got[1].data;
        // Everything after the SOS segment (scan data and EOI) is the same.
        size_t sos = 0;
        // Looks for the SOS marker, FF DA. at() throws if there is none, so the search cannot run
        // past the end of the file.
        while (!(jpeg.at(sos) == 0xFF && jpeg.at(sos + 1) == 0xDA)) {
            ++sos;
        }
        // The segment length counts its own two bytes but not the two marker bytes, hence the
        // extra 2. What remains is the scan data with the closing EOI.
        const size_t tail = jpeg.size() - (sos + 2 + be16(&jpeg[sos + 2]));
        ASSERT_GT(out.size(), tail);
        // Compared from the back, because the headers in front of the scan are rebuilt and may
        // differ in length from the original's.
        EXPECT_TRUE(std::equal(jpeg.end() - long(tail), jpeg.end(), out.end() - long(tail)));
        vxtest::write_file(dir.file("out.jpg"), std::string(out.begin(), out.end()));
        const auto want = vxtest::decode_file_crcs(path);
        // Makes sure the reference really decoded; otherwise two empty results would count as
        // equal.
        ASSERT_EQ(want.size(), 1u);
        EXPECT_EQ(vxtest::decode_file_crcs(dir.file("out.jpg")), want);
    }
}

// A real peer: ffmpeg streams a clip as RTP to a loopback port; the frames
// rebuilt from what arrives decode to the same pictures as the clip.
TEST(DepackRealPeer, FfmpegStreamDecodesLikeTheClip)
{
    struct Case {
        const char* name;
        Kind kind;
        const char* encode;
        const char* ext;
    };
    // Key frames come every 10 pictures, so the parameter sets can recur within a clip. H.264
    // slices may reach 3000 bytes, well above the 1300-byte packets used below, so a slice can
    // need fragmenting. JPEG keeps the default Huffman tables, which RTP does not carry.
    const Case cases[] = {
        { "h264", Kind::H264, "-c:v libx264 -g 10 -bf 0 -x264-params slice-max-size=3000", "h264" },
        { "h265", Kind::H265, "-c:v libx265 -g 10 -bf 0 -x265-params log-level=error", "hevc" },
        { "mjpeg", Kind::Mjpeg, "-c:v mjpeg -pix_fmt yuvj420p -huffman default -q:v 3", "mjpeg" },
    };
    constexpr int kFrames = 25;
    vxtest::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Raw streams keep the parameter sets in band, so they travel as
        // RTP too (no SDP here to carry them).
        const std::string clip = dir.file(std::string("clip.") + c.ext);
        ASSERT_TRUE(vxtest::ffmpeg("-f lavfi -i testsrc2=size=640x360:rate=25 -frames:v " + std::to_string(kFrames)
            + " " + c.encode + " '" + clip + "'"));
        UdpSink sink;
        // Copying the stream without re-encoding is what allows the decoded pictures to be
        // compared exactly with the clip. ffmpeg prints a session description for RTP output,
        // which the redirection discards.
        ASSERT_TRUE(vxtest::ffmpeg("-i '" + clip + "' -map 0:v -c copy -f rtp 'rtp://127.0.0.1:"
            + std::to_string(sink.port()) + "?pkt_size=1300' > /dev/null"));
        // The number of packets is not known beforehand, so the count asked for is far above what
        // 25 small pictures can fill.
        const auto packets = sink.take(1000000, std::chrono::milliseconds(200));
        // More packets than pictures means that at least one picture was spread over several
        // packets, so reassembly is really exercised.
        ASSERT_GT(packets.size(), size_t(kFrames));
        Depack d(c.kind);
        for (const auto& p : packets) {
            EXPECT_EQ(d.feed(p), 1);
        }
        // Aggregation packets are handed on at once, so a key frame may
        // come in two calls, with one timestamp.
        size_t pictures = 0;
        for (size_t i = 0; i < d.got.size(); ++i) {
            // Counts a picture at the first frame and at each change of timestamp: timestamps 0,
            // 0, 3600 count as two pictures from three deliveries.
            pictures += i == 0 || d.got[i].ts != d.got[i - 1].ts;
        }
        EXPECT_EQ(pictures, size_t(kFrames)) << d.got.size() << " frames";
        // These raw formats need no container, so joining the delivered frames gives a playable
        // file.
        Bytes stream;
        for (const auto& f : d.got) {
            append(stream, f.data);
        }
        const std::string out = dir.file(std::string("rebuilt.") + c.ext);
        vxtest::write_file(out, std::string(stream.begin(), stream.end()));
        const auto want = vxtest::decode_file_crcs(clip);
        ASSERT_EQ(want.size(), size_t(kFrames));
        EXPECT_EQ(vxtest::decode_file_crcs(out), want);
    }
}

// ---------------------------------------------------------------------------
// Hand-made packets

struct Pkt {
    // Field order matters, since the cases fill this struct by position. Sequence numbers are
    // written out by hand, so that a case can leave gaps or wrap around.
    uint16_t seq;
    bool marker;
    Bytes payload;
    // The first of RTP's dynamic payload types; cases that depend on the type give their own.
    uint8_t pt = 96;
};

// Builds the 12-byte header without CSRCs, extension or padding: version 2, then marker and type,
// sequence number, timestamp and a fixed SSRC. A marked packet of type 96 has 0xE0 as its second
// byte. Packets share timestamp 4000 unless a test passes another, so by default only markers and
// sequence numbers tell frames apart.
Bytes rtp_packet(const Pkt& p, uint32_t ts = 4000)
{
    Bytes b = { 0x80, static_cast<uint8_t>((p.marker ? 0x80 : 0) | p.pt), static_cast<uint8_t>(p.seq >> 8),
        static_cast<uint8_t>(p.seq), static_cast<uint8_t>(ts >> 24), static_cast<uint8_t>(ts >> 16),
        static_cast<uint8_t>(ts >> 8), static_cast<uint8_t>(ts), 0x12, 0x34, 0x56, 0x78 };
    append(b, p.payload);
    return b;
}

// Big-endian 16-bit value for the size fields of aggregation packets; anything above 65535 would
// lose its upper bits.
Bytes be16b(size_t v)
{
    return { static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v) };
}

// `results` needs one entry per packet, whereas `want` has one per delivered frame, so the two
// often differ in length.
struct Handmade {
    const char* name;
    Kind kind;
    bool donl;
    std::vector<Pkt> packets;
    std::vector<int> results;   // per packet
    std::vector<Bytes> want;    // frames delivered
    const char* log = nullptr; // a line that must be logged
};

void PrintTo(const Handmade& c, std::ostream* os)
{
    *os << c.name;
}

class DepackHandmade : public ::testing::TestWithParam<Handmade> {};

TEST_P(DepackHandmade, DeliversExactly)
{
    const Handmade& c = GetParam();
    // Created before the depacketizer, so that messages from its set-up and from every packet are
    // caught.
    vxtest::LogCapture log;
    Depack d(c.kind, c.donl);
    std::vector<int> results;
    for (const auto& p : c.packets) {
        // Every packet of a case has the same timestamp, even where a new frame begins, so these
        // cases turn on markers and sequence numbers.
        results.push_back(d.feed(rtp_packet(p)));
    }
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(d.frames(), c.want);
    if (c.log != nullptr) {
        EXPECT_TRUE(log.has(c.log)) << log.text();
    }
}

std::vector<Handmade> handmade_cases()
{
    const Bytes sps = h264_nal(0x67, 10, 21), pps = h264_nal(0x68, 4, 22), idr = h264_nal(0x65, 300, 23);
    const Bytes slice = h264_nal(0x41, 50, 24);
    // The unit without its header byte. Fragments do not carry that byte; the receiver rebuilds it
    // from the two bytes at the start of each fragment.
    const Bytes body(idr.begin() + 1, idr.end());
    const Bytes part1(body.begin(), body.begin() + 100), part2(body.begin() + 100, body.end());
    // 0x7C is an FU-A indicator: importance bits 0x60 and type 28. In 0x85 the top bit marks the
    // start and the low five bits give type 5. Joined, 0x60 | 5 = 0x65, the header of `idr`.
    const Bytes fu_start = cat({ { 0x7C, 0x85 }, part1 });
    // 0x45 is the end bit with the same type 5; a middle fragment has 0x05, with neither bit set.
    const Bytes fu_end = cat({ { 0x7C, 0x45 }, part2 });
    const Bytes fu_mid_end = cat({ { 0x7C, 0x45 }, part2 });
    const Bytes single = slice;
    const Bytes frame_idr = cat({ kSc, idr });
    const Bytes frame_slice = cat({ kSc, slice });
    // 0x78 is type 24, STAP-A: each unit follows its 16-bit size, and there are no order numbers.
    const Bytes stap_a = cat({ { 0x78 }, be16b(sps.size()), sps, be16b(pps.size()), pps });
    const Bytes params = cat({ kSc, sps, kSc, pps });
    // Type 25, STAP-B: as STAP-A, but with one 16-bit decoding order number, here 7, right after
    // the header.
    const Bytes stap_b = cat({ { 0x79, 0x00, 0x07 }, be16b(sps.size()), sps, be16b(pps.size()), pps });
    // Type 26, MTAP16: a 16-bit base order number, then for each unit its size, an 8-bit order
    // difference and a 16-bit timestamp offset. The size written here counts the unit alone,
    // without those three bytes.
    const Bytes mtap16 = cat({ { 0x7A, 0x00, 0x07 }, be16b(sps.size()), { 0x00, 0x00, 0x10 }, sps,
        be16b(pps.size()), { 0x01, 0x00, 0x20 }, pps });
    // Type 27, MTAP24: the same layout with a 24-bit timestamp offset, so four bytes stand between
    // size and unit.
    const Bytes mtap24 = cat({ { 0x7B, 0x00, 0x07 }, be16b(sps.size()), { 0x00, 0x00, 0x00, 0x10 }, sps,
        be16b(pps.size()), { 0x01, 0x00, 0x00, 0x20 }, pps });
    // Type 29, FU-B: an FU-A start with a 16-bit order number, 0x1234, after the FU header. The
    // rest of the unit follows as FU-A.
    const Bytes fu_b = cat({ { 0x7D, 0x85, 0x12, 0x34 }, part1 });
    // H.265
    const Bytes vps5 = h265_nal(32, 20, 25), idr5 = h265_nal(19, 200, 26);
    // The first byte holds the type above its lowest bit: 0x60 >> 1 = 48, an H.265 aggregation
    // packet. Sizes are 16 bits, as in H.264.
    const Bytes ap = cat({ { 0x60, 0x01 }, be16b(vps5.size()), vps5, be16b(idr5.size()), idr5 });
    // With order numbers present, a 16-bit number precedes the first unit's size and an 8-bit
    // difference precedes the size of the second.
    const Bytes ap_donl = cat({ { 0x60, 0x01, 0x00, 0x05 }, be16b(vps5.size()), vps5, { 0x01 }, be16b(idr5.size()), idr5 });
    // Two bytes are cut off here, not one, because the H.265 unit header is two bytes long.
    const Bytes body5(idr5.begin() + 2, idr5.end());
    // 0x62 >> 1 = 49 marks a fragment. 0x93 is the start bit with type 19 in the low six bits, and
    // the next two bytes are the order number, which must not end up in the frame.
    const Bytes fu5_start = cat({ { 0x62, 0x01, 0x93, 0x00, 0x09 }, Bytes(body5.begin(), body5.begin() + 50) });
    const Bytes fu5_end = cat({ { 0x62, 0x01, 0x53, 0x00, 0x0A }, Bytes(body5.begin() + 50, body5.end()) });
    const char* kExceeds = "h264_handle_aggregated_packet, nal size exceeds length";
    // AAC payloads begin with the length of the AU headers in bits: 0x0010 announces one header,
    // 0x0020 two. Headers 0x0018 and 0x0010 then mean units of 3 and 2 bytes. A fragment repeats
    // the size of the whole unit: 0x0028 >> 3 = 5, carried as 2 + 2 + 1 bytes. For H.264, an
    // unmarked unit is held back and comes out joined to the aggregation packet that follows it.
    return {
        { "StapA", Kind::H264, false, { { 1, false, stap_a } }, { 1 }, { params } },
        { "StapB", Kind::H264, false, { { 1, false, single }, { 2, false, stap_b } }, { 1, 1 },
            { cat({ frame_slice, params }) } },
        { "Mtap16", Kind::H264, false, { { 1, false, single }, { 2, true, mtap16 } }, { 1, 1 },
            { cat({ frame_slice, params }) } },
        { "Mtap24", Kind::H264, false, { { 1, false, single }, { 2, true, mtap24 } }, { 1, 1 },
            { cat({ frame_slice, params }) } },
        { "FuBThenFuA", Kind::H264, false, { { 1, false, fu_b }, { 2, true, fu_end } }, { 1, 1 }, { frame_idr } },
        { "FuAInTwo", Kind::H264, false, { { 1, false, fu_start }, { 2, true, fu_end } }, { 1, 1 }, { frame_idr } },
        { "LostMidFragment", Kind::H264, false,
            { { 1, false, fu_start }, { 3, true, fu_mid_end }, { 4, true, single } }, { 1, 0, 1 }, { frame_slice },
            "rtp_data_rx, prev seq[1], cur seq[3]!!!" },
        { "SequenceWraps", Kind::H264, false,
            { { 65535, false, fu_start }, { 0, false, cat({ { 0x7C, 0x05 }, Bytes(part2.begin(), part2.begin() + 10) }) },
                { 1, true, cat({ { 0x7C, 0x45 }, Bytes(part2.begin() + 10, part2.end()) }) } },
            { 1, 1, 1 }, { frame_idr } },
        { "GapAfterSequenceZero", Kind::H264, false, { { 0, false, fu_start }, { 2, true, fu_end } }, { 1, 0 }, {},
            "rtp_data_rx, prev seq[0], cur seq[2]!!!" },
        { "JoinedMidFragment", Kind::H264, false, { { 7, true, fu_end }, { 8, true, single } }, { 0, 1 },
            { frame_slice } },
        // Truncated units: refused whole, nothing read past the payload,
        // nothing of them left behind for the next frame.
        { "StapATruncated", Kind::H264, false,
            { { 1, false, cat({ { 0x78 }, be16b(sps.size()), sps, be16b(200), pps }) }, { 2, true, single } }, { 0, 1 },
            { frame_slice }, kExceeds },
        // (STAP-B and MTAPs are refused right after a gap, as at the start:
        // a whole frame goes first.)
        { "StapBShorterThanDon", Kind::H264, false,
            { { 1, true, single }, { 2, false, { 0x79, 0x00 } }, { 3, true, single } }, { 1, 1, 1 },
            { frame_slice, frame_slice } },
        { "StapBUnitPastEnd", Kind::H264, false,
            { { 1, true, single }, { 2, false, { 0x79, 0x00, 0x01, 0x00, 0x09, 0x67 } } }, { 1, 0 }, { frame_slice },
            kExceeds },
        { "Mtap16UnitShorterThanItsFields", Kind::H264, false,
            { { 1, true, single }, { 2, false, { 0x7A, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00 } },
                { 3, true, single } },
            { 1, 0, 1 }, { frame_slice, frame_slice }, kExceeds },
        { "Mtap24UnitPastEnd", Kind::H264, false,
            { { 1, true, single }, { 2, false, { 0x7B, 0x00, 0x01, 0x00, 0x05, 0x00, 0x00 } } }, { 1, 0 },
            { frame_slice }, kExceeds },
        { "FuBShorterThanDon", Kind::H264, false, { { 1, false, { 0x7D, 0x85, 0x12 } }, { 2, true, single } },
            { 0, 1 }, { frame_slice } },
        { "FuAOneByte", Kind::H264, false, { { 1, true, { 0x7C } } }, { 0 }, {} },
        { "H265Ap", Kind::H265, false, { { 1, false, ap } }, { 1 }, { cat({ kSc, vps5, kSc, idr5 }) } },
        { "H265ApWithDon", Kind::H265, true, { { 1, false, ap_donl } }, { 1 }, { cat({ kSc, vps5, kSc, idr5 }) } },
        { "H265FuWithDon", Kind::H265, true, { { 1, false, fu5_start }, { 2, true, fu5_end } }, { 1, 1 },
            { cat({ kSc, idr5 }) } },
        { "H265ApTruncated", Kind::H265, false,
            { { 1, false, cat({ { 0x60, 0x01 }, be16b(vps5.size() + 1), vps5 }) } }, { 0 }, {},
            "h265_handle_aggregated_packet, nal size exceeds length" },
        { "H265FuWithDonShort", Kind::H265, true, { { 1, true, { 0x62, 0x01, 0x93, 0x00 } } }, { 0 }, {} },
        // A PCMU stream (payload type 0) refuses packets of another type.
        { "PayloadTypeZeroIsLearned", Kind::Pcm, false,
            { { 1, true, { 1, 2, 3 }, 0 }, { 2, true, { 4, 5 }, 101 }, { 3, true, { 6 }, 0 } }, { 1, 0, 1 },
            { { 1, 2, 3 }, { 6 } } },
        { "Mpeg4GapRefusedUntilStart", Kind::Mpeg4, false,
            { { 1, false, { 0, 0, 1, 0xB6, 1 } }, { 3, true, { 2, 3 } }, { 4, false, { 4, 5 } },
                { 5, true, { 0, 0, 1, 0xB6, 9 } } },
            { 1, 0, 0, 1 }, { { 0, 0, 1, 0xB6, 9 } } },
        { "AacTwoAusInOnePacket", Kind::Aac, false,
            { { 1, true, { 0x00, 0x20, 0x00, 0x18, 0x00, 0x10, 1, 2, 3, 9, 8 } } }, { 1 }, { { 1, 2, 3 }, { 9, 8 } } },
        { "AacEmptyAuIsNoFrame", Kind::Aac, false, { { 1, true, { 0x00, 0x20, 0x00, 0x00, 0x00, 0x10, 9, 8 } } },
            { 1 }, { { 9, 8 } } },
        { "AacFragmentsAddUp", Kind::Aac, false,
            { { 1, false, { 0x00, 0x10, 0x00, 0x28, 1, 2 } }, { 2, false, { 0x00, 0x10, 0x00, 0x28, 3, 4 } },
                { 3, true, { 0x00, 0x10, 0x00, 0x28, 5 } } },
            { 1, 1, 1 }, { { 1, 2, 3, 4, 5 } } },
        { "AacFragmentLostThenNextAu", Kind::Aac, false,
            { { 1, false, { 0x00, 0x10, 0x00, 0x18, 1 } }, { 3, false, { 0x00, 0x10, 0x00, 0x18, 7 } },
                { 4, true, { 0x00, 0x10, 0x00, 0x18, 8, 9 } } },
            { 1, 1, 1 }, { { 7, 8, 9 } } },
    };
}

INSTANTIATE_TEST_SUITE_P(Packets, DepackHandmade, ::testing::ValuesIn(handmade_cases()),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DepackH264, ParameterSetsAreStoredOnceAndOnlyWhole)
{
    // Three rules are checked together: a parameter set too long for the store is still delivered
    // but not kept, a fragmented one is kept only as a whole, and once one is stored, a later
    // different one does not replace it.
    Depack d(Kind::H264);
    const Bytes big_sps = h264_nal(0x67, 300, 31);
    const Bytes sps = h264_nal(0x67, 20, 32), sps2 = h264_nal(0x67, 20, 33);
    const Bytes pps = h264_nal(0x68, 200, 34);
    // The PPS comes in fragments of 50 bytes: stored whole at its end.
    std::vector<Bytes> pps_frags;
    // Offset 0 is the header byte, which travels in the FU header instead. The 200-byte PPS gives
    // offsets 1, 51, 101 and 151, with FU headers 0x88, 0x08, 0x08 and 0x48; the last fragment
    // holds 49 bytes.
    for (size_t at = 1; at < pps.size(); at += 50) {
        const uint8_t fu = static_cast<uint8_t>((at == 1 ? 0x80 : 0) | (at + 50 >= pps.size() ? 0x40 : 0) | 8);
        pps_frags.push_back(cat({ { 0x7C, fu }, Bytes(pps.begin() + long(at), pps.begin() + long(std::min(at + 50, pps.size()))) }));
    }
    uint16_t seq = 10;
    EXPECT_EQ(d.feed(rtp_packet({ seq++, true, big_sps })), 1);
    EXPECT_EQ(d.h264_.spsLen, 0) << "too long to keep";
    for (const auto& f : pps_frags) {
        EXPECT_EQ(d.feed(rtp_packet({ seq++, false, f })), 1);
    }
    EXPECT_EQ(d.feed(rtp_packet({ seq++, true, sps })), 1);
    EXPECT_EQ(d.feed(rtp_packet({ seq++, true, sps2 })), 1);
    // `sps` was stored and `sps2` was not, and the stored copy includes the start code.
    EXPECT_EQ(Bytes(d.h264_.spsStore, d.h264_.spsStore + d.h264_.spsLen), cat({ kSc, sps }));
    EXPECT_EQ(Bytes(d.h264_.ppsStore, d.h264_.ppsStore + d.h264_.ppsLen), cat({ kSc, pps }));
    // The frames are the oversized SPS, then the PPS with the first SPS, then the second SPS. The
    // PPS fragments have no marker, so they wait for the SPS packet that does.
    ASSERT_EQ(d.got.size(), 3u);
    EXPECT_EQ(d.got[1].data, cat({ kSc, pps, kSc, sps }));
    // `seq` is already one past the last packet, so this is the packet that carried `sps`: a frame
    // reports the number of its final packet, not its first.
    EXPECT_EQ(d.got[1].seq, seq - 2);
    EXPECT_EQ(d.got[1].ts, 4000u);
}

// ---------------------------------------------------------------------------
// Frame size bounds

// An H.264 unit of `size` bytes in FU-A fragments of up to 60000 bytes.
std::vector<Bytes> big_unit(size_t size, uint16_t* seq, bool marker = true)
{
    std::vector<Bytes> out;
    const Bytes body(60000, 0x5A);
    // Starts at 1 because `size` includes the header byte, which the FU header stands for. A 3 MiB
    // unit leaves 3145727 bytes, sent as 52 full fragments and one of 25727. The caller's sequence
    // number moves along, so its next packet follows without a gap.
    for (size_t at = 1; at < size; at += body.size()) {
        const size_t take = std::min(body.size(), size - at);
        const bool last = at + take >= size;
        const uint8_t fu = static_cast<uint8_t>((at == 1 ? 0x80 : 0) | (last ? 0x40 : 0) | 5);
        // Without the marker the unit still ends, but its frame stays open, which lets a test add
        // further units to it.
        out.push_back(rtp_packet({ (*seq)++, last && marker, cat({ { 0x7C, fu }, Bytes(body.begin(), body.begin() + long(take)) }) }));
    }
    return out;
}

TEST(DepackBounds, LargeFramesGrowTheBufferUpTo16MiB)
{
    struct Case {
        size_t unit;
        bool delivered;
    };
    // The start code counts towards the limit: the second unit makes a frame of 16 MiB - 4 bytes
    // and just fits, while the third is beyond the limit.
    const Case cases[] = {
        { 3 * 1024 * 1024, true },
        { 16 * 1024 * 1024 - 8, true },
        { 16 * 1024 * 1024 + 1000, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unit);
        vxtest::LogCapture log;
        Depack d(Kind::H264);
        uint16_t seq = 1;
        for (const auto& p : big_unit(c.unit, &seq)) {
            // The result is not checked, because packets of the oversized unit are refused only
            // from the point where the buffer can grow no further.
            d.feed(p);
        }
        // The next frame comes through whole either way.
        const Bytes next = h264_nal(0x41, 100, 41);
        EXPECT_EQ(d.feed(rtp_packet({ seq++, true, next })), 1);
        ASSERT_EQ(d.got.size(), c.delivered ? 2u : 1u);
        if (c.delivered) {
            EXPECT_EQ(d.got[0].data.size(), c.unit + 4);
        }
        EXPECT_EQ(d.got.back().data, cat({ kSc, next }));
        // The message has to appear when the frame is dropped and must be missing when it is
        // delivered.
        EXPECT_EQ(log.has("h264_data_rx, fragment packet too big"), !c.delivered) << log.text();
    }
}

// The line that tells of a frame too big ends as every line does, so the
// next line of the log starts on a line of its own.
TEST(DepackBounds, TheTooBigLineEndsItsLine)
{
    constexpr size_t kPiece = 60000;
    const Bytes body(kPiece, 0x5A);
    struct Case {
        const char* name;
        Kind kind;
        std::function<Bytes(size_t at, uint16_t seq)> packet; // the piece at byte `at` of the frame
        const char* line;
    };
    const Case cases[] = {
        { "H.264", Kind::H264,
            [&](size_t at, uint16_t seq) {
                // Neither the end bit nor the marker is ever set, so the unit keeps growing until
                // the limit stops it.
                return rtp_packet({ seq, false, cat({ { 0x7C, static_cast<uint8_t>((at == 0 ? 0x80 : 0) | 5) }, body }) });
            },
            "h264_data_rx, fragment packet too big " },
        { "MPEG-4", Kind::Mpeg4,
            [&](size_t at, uint16_t seq) {
                // Only the first piece has a start code; the others are plain continuation data.
                return rtp_packet({ seq, false, at == 0 ? cat({ { 0, 0, 1, 0xB6 }, body }) : body });
            },
            "mpeg4_data_rx, fragment packet too big " },
        { "JPEG", Kind::Mjpeg,
            [&](size_t at, uint16_t seq) {
                // Type 1, Q 50 (tables from the quality), 320x240, then the scan data.
                const Bytes head { 0, static_cast<uint8_t>(at >> 16), static_cast<uint8_t>(at >> 8),
                    static_cast<uint8_t>(at), 1, 50, 40, 30 };
                // 26 is the static RTP payload type for JPEG.
                return rtp_packet({ seq, false, cat({ head, body }), 26 });
            },
            "mjpeg_data_rx, fragment packet too big " },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vxtest::LogCapture log;
        Depack d(c.kind);
        uint16_t seq = 1;
        // Up to the 24-bit fragment offset of RTP/JPEG, which is past the 16 MiB bound.
        for (size_t at = 0; at < (1u << 24); at += kPiece) {
            d.feed(c.packet(at, seq++));
        }
        // Stands for whatever is logged next; it would run on in the same line if the message
        // before it had no line end.
        log_print(LL_INFO, "%s, the next line\r\n", "depack_test");
        const std::string text = log.text();
        const size_t at = text.find(c.line);
        ASSERT_NE(at, std::string::npos) << text;
        const size_t end = text.find("!!!", at);
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(text.substr(end, 5), "!!!\r\n") << text.substr(at, 200);
        // Relies on each log line starting with a bracket.
        EXPECT_NE(text.find("\n[", at), std::string::npos) << "the next line starts on its own";
    }
}

// A dropped frame takes its remaining units with it, up to its marker, or
// up to the next frame's first packet when its marker is lost.
TEST(DepackBounds, UnitsAfterAnOversizedOneInTheSameFrameAreDropped)
{
    for (const bool marker_lost : { false, true }) {
        SCOPED_TRACE(marker_lost ? "marker lost" : "marker seen");
        vxtest::LogCapture log;
        Depack d(Kind::H264);
        uint16_t seq = 1;
        // One byte over 16 MiB even before the start code, and sent without a marker, so the
        // dropped frame is still open when the next units arrive.
        for (const auto& p : big_unit(16 * 1024 * 1024 + 1, &seq, false)) {
            d.feed(p);
        }
        EXPECT_EQ(d.feed(rtp_packet({ seq++, false, h264_nal(0x41, 10, 42) })), 0);
        if (!marker_lost) {
            // The sequence number advances only when this packet is fed, so the other run has no
            // gap either.
            EXPECT_EQ(d.feed(rtp_packet({ seq++, true, h264_nal(0x41, 10, 43) })), 0);
        }
        const Bytes next = h264_nal(0x41, 100, 44);
        // The new timestamp, 7000 after 4000, is what shows that another frame has begun when no
        // marker was seen.
        EXPECT_EQ(d.feed(rtp_packet({ seq++, true, next }, 7000)), 1);
        EXPECT_EQ(d.frames(), std::vector<Bytes> { cat({ kSc, next }) });
    }
}

// The rest of a fragmented unit is refused once whole units came in
// between: it would be glued to them.
TEST(DepackH264, FragmentRestAfterAnAggregationPacketIsRefused)
{
    Depack d(Kind::H264);
    const Bytes sps = h264_nal(0x67, 10, 45);
    const Bytes stap = cat({ { 0x78 }, be16b(sps.size()), sps });
    // The start bit is set and the end bit is not, so this unit is unfinished when the aggregation
    // packet arrives.
    EXPECT_EQ(d.feed(rtp_packet({ 1, false, { 0x7C, 0x85, 1, 2, 3 } })), 1);
    EXPECT_EQ(d.feed(rtp_packet({ 2, false, stap })), 1);
    EXPECT_EQ(d.feed(rtp_packet({ 3, true, { 0x7C, 0x45, 4, 5 } })), 0);
    // The unfinished unit goes out together with the aggregated SPS, and the late rest, bytes 4
    // and 5, appears nowhere.
    EXPECT_EQ(d.frames(), (std::vector<Bytes> { cat({ kSc, { 0x65, 1, 2, 3 }, kSc, sps }) }));
}

TEST(DepackBounds, Mpeg4AndJpegFramesAbove2MiBPass)
{
    Depack m(Kind::Mpeg4);
    Depack j(Kind::Mjpeg);
    const Bytes chunk(60000, 0x33);
    uint16_t seq = 1;
    Bytes start = { 0, 0, 1, 0xB6 };
    EXPECT_EQ(m.feed(rtp_packet({ seq++, false, start })), 1);
    // 50 chunks of 60000 bytes make 3000000, above 2 MiB = 2097152. The MPEG-4 start code went
    // ahead in a packet of its own, hence the 4 extra bytes expected below.
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(m.feed(rtp_packet({ seq++, i == 49, chunk })), 1);
        const uint32_t off = uint32_t(i) * 60000;
        Bytes jp = { 0, uint8_t(off >> 16), uint8_t(off >> 8), uint8_t(off), 1, 50, 80, 60 };
        append(jp, chunk);
        // `seq` was already advanced for the MPEG-4 packet, so subtracting 1 gives both streams
        // the same number.
        EXPECT_EQ(j.feed(rtp_packet({ uint16_t(seq - 1), i == 49, jp })), 1);
    }
    ASSERT_EQ(m.got.size(), 1u);
    EXPECT_EQ(m.got[0].data.size(), 4u + 50 * 60000);
    ASSERT_EQ(j.got.size(), 1u);
    // Only a lower bound, because the rebuilt JPEG headers come on top of the scan data.
    EXPECT_GT(j.got[0].data.size(), 50u * 60000);
}

// ---------------------------------------------------------------------------
// Motion JPEG headers

struct JpegParts {
    // Fields whose segment is absent keep these defaults, so a `dri` of 0 also stands for a
    // picture without a restart interval.
    std::vector<Bytes> dqt; // table bytes per DQT table
    int width = 0, height = 0;
    uint8_t luma_sampling = 0;
    uint16_t dri = 0;
    Bytes scan; // from the end of SOS to the end
};

// Walks the segments from the start marker to SOS. It is meant for our own output: segment lengths
// are taken as they stand. Checks are non-fatal because GoogleTest's fatal ones need a function
// returning void.
JpegParts parse_jpeg(const Bytes& j)
{
    JpegParts out;
    EXPECT_EQ(Bytes(j.begin(), j.begin() + 2), (Bytes { 0xFF, 0xD8 }));
    size_t pos = 2;
    while (pos + 4 <= j.size()) {
        EXPECT_EQ(j[pos], 0xFF);
        const uint8_t m = j[pos + 1];
        const size_t len = be16(&j[pos + 2]);
        const uint8_t* seg = &j[pos + 4];
        if (m == 0xDB) {
            // Skips the byte with precision and table number. `len` includes its own two bytes, so
            // the segment ends at seg + len - 2; a length of 67 leaves the 64 values of one table.
            // Each segment is taken to hold a single table.
            out.dqt.emplace_back(seg + 1, seg + len - 2);
        } else if (m == 0xC0) {
            // The frame header starts with the sample precision, then height before width. Byte 7
            // is the sampling of the first component: 0x22 for 4:2:0, 0x21 for 4:2:2.
            out.height = be16(seg + 1);
            out.width = be16(seg + 3);
            out.luma_sampling = seg[7];
        } else if (m == 0xDD) {
            out.dri = be16(seg);
        } else if (m == 0xDA) {
            out.scan.assign(j.begin() + long(pos + 2 + len), j.end());
            // Entropy-coded data follows SOS and is not divided into segments, so the walk has to
            // stop here.
            break;
        }
        pos += 2 + len;
    }
    return out;
}

// Writes the 8-byte RTP/JPEG header. Width and height are in units of 8 pixels, so 80 and 60 mean
// 640x480. `rest` holds any restart or table header, followed by scan data.
Bytes jpeg_payload(uint32_t offset, uint8_t type, uint8_t q, uint8_t w8, uint8_t h8, const Bytes& rest)
{
    Bytes p = { 0, uint8_t(offset >> 16), uint8_t(offset >> 8), uint8_t(offset), type, q, w8, h8 };
    append(p, rest);
    return p;
}

TEST(DepackJpeg, InBandTablesRestartHeaderAndComputedTables)
{
    // The two tables have different values, so that swapping or repeating one would show.
    const Bytes lum(64, 7), chrom(64, 9);
    const Bytes scan1 = { 1, 2, 3 }, scan2 = { 4, 5 };
    Depack d(Kind::Mjpeg);
    // Type 65 (4:2:0 with restart markers), tables in band, two fragments.
    const Bytes first = jpeg_payload(0, 65, 255, 80, 60, cat({ { 0, 10, 0xFF, 0xFF }, { 0, 0, 0, 128 }, lum, chrom, scan1 }));
    // The offset is 3, the length of `scan1`: it counts scan bytes only, not the restart and table
    // headers. The restart header is repeated in this fragment, but the tables come only with
    // offset 0.
    const Bytes second = jpeg_payload(3, 65, 255, 80, 60, cat({ { 0, 10, 0xFF, 0xFF }, scan2 }));
    EXPECT_EQ(d.feed(rtp_packet({ 1, false, first })), 1);
    EXPECT_EQ(d.feed(rtp_packet({ 2, true, second })), 1);
    // Q 50, type 0: tables from the standard ones at factor 100, 4:2:2.
    EXPECT_EQ(d.feed(rtp_packet({ 3, true, jpeg_payload(0, 0, 50, 2, 2, scan1) })), 1);
    // Q 200 with an empty table header: the header is not scan data.
    EXPECT_EQ(d.feed(rtp_packet({ 4, true, jpeg_payload(0, 1, 200, 2, 2, cat({ { 0, 0, 0, 0 }, scan2 })) })), 1);
    ASSERT_EQ(d.got.size(), 3u);

    const JpegParts a = parse_jpeg(d.got[0].data);
    EXPECT_EQ(a.dqt, (std::vector<Bytes> { lum, chrom }));
    EXPECT_EQ(a.width, 640);
    EXPECT_EQ(a.height, 480);
    EXPECT_EQ(a.luma_sampling, 0x22);
    EXPECT_EQ(a.dri, 10);
    // The end marker FF D9 was in no packet; the depacketizer adds it.
    EXPECT_EQ(a.scan, (Bytes { 1, 2, 3, 4, 5, 0xFF, 0xD9 }));

    const JpegParts b = parse_jpeg(d.got[1].data);
    ASSERT_EQ(b.dqt.size(), 2u);
    // The standard luminance values in zigzag order, unscaled because quality 50 means a factor of
    // 100 percent.
    EXPECT_EQ(Bytes(b.dqt[0].begin(), b.dqt[0].begin() + 4), (Bytes { 16, 11, 12, 14 }));
    EXPECT_EQ(Bytes(b.dqt[1].begin(), b.dqt[1].begin() + 4), (Bytes { 17, 18, 18, 24 }));
    EXPECT_EQ(b.luma_sampling, 0x21);
    // The picture before had an interval of 10, which must not carry over to one without a restart
    // header.
    EXPECT_EQ(b.dri, 0);
    EXPECT_EQ(b.scan, (Bytes { 1, 2, 3, 0xFF, 0xD9 }));

    EXPECT_EQ(parse_jpeg(d.got[2].data).scan, (Bytes { 4, 5, 0xFF, 0xD9 }));
}

TEST(DepackJpeg, PicturesThatCannotBeBuiltAreRefused)
{
    struct Case {
        const char* name;
        int default_w, default_h;
        std::vector<Pkt> packets;
        std::vector<int> results;
        size_t frames;
        const char* log;
    };
    const Bytes scan = { 1, 2, 3 };
    // In the first message, "0x480" is width 0 by height 60 * 8 = 480, not a hex number. A size of
    // zero in both fields is taken from the session defaults. In the 16-bit case the second table
    // header byte, 1, flags the first table as 16-bit. In the last case offset 6 follows three
    // bytes at offset 0, so the bytes from 3 to 5 are missing.
    const Case cases[] = {
        { "zero width, no session size", 0, 0, { { 1, true, jpeg_payload(0, 1, 50, 0, 60, scan) } }, { 0 }, 0,
            "mjpeg_data_rx, Picture size 0x480 cannot be described. Dropped!" },
        { "zero size from the session", 1920, 1080, { { 1, true, jpeg_payload(0, 1, 50, 0, 0, scan) } }, { 1 }, 1,
            nullptr },
        { "16-bit tables", 0, 0,
            { { 1, true, jpeg_payload(0, 1, 255, 8, 8, cat({ { 0, 1, 0, 128 }, Bytes(128, 1), scan })) } }, { 0 }, 0,
            "Unsupported quantization tables" },
        { "table length 10", 0, 0,
            { { 1, true, jpeg_payload(0, 1, 255, 8, 8, cat({ { 0, 0, 0, 10 }, Bytes(10, 1), scan })) } }, { 0 }, 0,
            "Unsupported quantization tables" },
        { "unknown type", 0, 0, { { 1, true, jpeg_payload(0, 3, 50, 8, 8, scan) } }, { 0 }, 0,
            "Unsupported RTP/JPEG type 3" },
        { "tables past the end", 0, 0,
            { { 1, true, jpeg_payload(0, 1, 255, 8, 8, cat({ { 0, 0, 0, 128 }, Bytes(100, 1) })) } }, { 0 }, 0,
            nullptr },
        { "restart header cut", 0, 0, { { 1, true, jpeg_payload(0, 64, 50, 8, 8, { 0, 1 }) } }, { 0 }, 0, nullptr },
        { "continuation without a start", 0, 0, { { 1, true, jpeg_payload(100, 1, 50, 8, 8, scan) } }, { 0 }, 0,
            nullptr },
        { "lost middle fragment, next picture fine", 0, 0,
            { { 1, false, jpeg_payload(0, 1, 50, 8, 8, scan) }, { 3, true, jpeg_payload(6, 1, 50, 8, 8, scan) },
                { 4, true, jpeg_payload(0, 1, 50, 8, 8, scan) } },
            { 1, 0, 1 }, 1, nullptr },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vxtest::LogCapture log;
        Depack d(Kind::Mjpeg);
        // Stands for the size a session description would supply; 0 means that none is known.
        d.mjpeg_.defaultWidth = c.default_w;
        d.mjpeg_.defaultHeight = c.default_h;
        std::vector<int> results;
        for (const auto& p : c.packets) {
            results.push_back(d.feed(rtp_packet(p)));
        }
        EXPECT_EQ(results, c.results);
        ASSERT_EQ(d.got.size(), c.frames);
        if (c.frames > 0) {
            // Every case that delivers a picture uses the same scan bytes, so one comparison
            // serves them all.
            EXPECT_EQ(parse_jpeg(d.got.back().data).scan, (Bytes { 1, 2, 3, 0xFF, 0xD9 }));
        }
        if (c.log != nullptr) {
            EXPECT_TRUE(log.has(c.log)) << log.text();
        }
    }
}

// ---------------------------------------------------------------------------
// RTP header and helpers

TEST(RtpDataRx, HeaderFieldsAndRefusals)
{
    struct Case {
        const char* name;
        Bytes packet;
        bool accepted;
        Bytes payload;
    };
    const Bytes base = rtp_packet({ 5, true, { 0xAA, 0xBB, 0xCC } });
    // Edits are made before `extra` goes in, so their positions refer to the plain packet. The
    // insertion point, 12, is right after the fixed header, where CSRCs and the extension belong.
    auto with = [&](std::initializer_list<std::pair<size_t, uint8_t>> edits, Bytes extra = {}) {
        Bytes b = base;
        for (auto [at, v] : edits) {
            b[at] = v;
        }
        b.insert(b.begin() + 12, extra.begin(), extra.end());
        return b;
    };
    // The first byte holds the version and flags: 0x81 has one CSRC, 0x8F claims 15 (60 bytes),
    // 0x90 has an extension and 0xA0 has padding. The extension length counts 32-bit words, so a 9
    // asks for 36 bytes where only 3 remain. The last byte, at index 14, is the padding count: 2
    // leaves one payload byte, and 4 exceeds the payload of 3.
    const Case cases[] = {
        { "plain", base, true, { 0xAA, 0xBB, 0xCC } },
        { "header only", Bytes(base.begin(), base.begin() + 12), false, {} },
        { "version 1", with({ { 0, 0x40 } }), false, {} },
        { "one csrc", with({ { 0, 0x81 } }, { 1, 2, 3, 4 }), true, { 0xAA, 0xBB, 0xCC } },
        { "csrcs past the end", with({ { 0, 0x8F } }), false, {} },
        { "extension", with({ { 0, 0x90 } }, { 0xBE, 0xDE, 0, 1, 9, 9, 9, 9 }), true, { 0xAA, 0xBB, 0xCC } },
        { "extension past the end", with({ { 0, 0x90 } }, { 0xBE, 0xDE, 0, 9 }), false, {} },
        { "padding", with({ { 0, 0xA0 }, { 14, 2 } }), true, { 0xAA } },
        { "padding past the payload", with({ { 0, 0xA0 }, { 14, 4 } }), false, {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new state for each case, so that no learned payload type or sequence number leaks from
        // one to the next.
        RtpRxState s {};
        std::unique_ptr<uint8_t[]> exact(new uint8_t[c.packet.size()]);
        std::memcpy(exact.get(), c.packet.data(), c.packet.size());
        ASSERT_EQ(rtp_data_rx(&s, exact.get(), int(c.packet.size())), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(Bytes(s.payload, s.payload + s.payloadLen), c.payload);
            EXPECT_EQ(s.marker, 1);
            EXPECT_EQ(s.prevSeq, 5);
            EXPECT_EQ(s.timestamp, 4000u);
            EXPECT_EQ(s.prevSsrc, 0x12345678u);
            EXPECT_EQ(s.payloadType, 96);
        }
    }
    // A payload type other than the one learned is refused.
    RtpRxState s {};
    // 13 is the 12-byte header plus one payload byte. The first packet fixes the type at 97; the
    // second follows in sequence, so its type is the only reason to refuse it.
    EXPECT_TRUE(rtp_data_rx(&s, rtp_packet({ 1, false, { 1 }, 97 }).data(), 13));
    EXPECT_FALSE(rtp_data_rx(&s, rtp_packet({ 2, false, { 1 }, 96 }).data(), 13));
}

TEST(RtpHexDecode, DigitsOddLengthAndRefusals)
{
    // The result is the number of bytes written. An odd last digit becomes the upper half of a
    // byte, so "123" gives 12 30. A character that is not a hex digit, output beyond the capacity
    // and empty text all return 0.
    uint8_t out[4] = {};
    EXPECT_EQ(rtp_hex_decode("01aB", out, 4), 2);
    EXPECT_EQ(Bytes(out, out + 2), (Bytes { 0x01, 0xAB }));
    EXPECT_EQ(rtp_hex_decode("123", out, 4), 2);
    EXPECT_EQ(Bytes(out, out + 2), (Bytes { 0x12, 0x30 }));
    EXPECT_EQ(rtp_hex_decode("12x4", out, 4), 0);
    EXPECT_EQ(rtp_hex_decode("0102030405", out, 4), 0);
    EXPECT_EQ(rtp_hex_decode("", out, 4), 0);
}

} // namespace

namespace {

// Audio senders set the marker only at a talk spurt: audio goes on packet by
// packet, while metadata is collected up to its marker.
TEST(DepackPcm, AudioGoesOnPacketByPacketMetadataUpToItsMarker)
{
    for (const bool audio : { true, false }) {
        Depack d(Kind::Pcm);
        // Switches between the two modes; everything else about the packets is the same in both
        // runs.
        d.pcm_.eachPacket = audio;
        // The timestamps go up by 160 from packet to packet, yet metadata is still collected: here
        // the marker ends the frame, not a new timestamp.
        EXPECT_EQ(d.feed(rtp_packet({ 1, false, { 1, 2 }, 0 }, 100)), 1);
        EXPECT_EQ(d.feed(rtp_packet({ 2, false, { 3 }, 0 }, 260)), 1);
        EXPECT_EQ(d.feed(rtp_packet({ 3, true, { 4 }, 0 }, 420)), 1);
        const std::vector<Bytes> want = audio ? std::vector<Bytes> { { 1, 2 }, { 3 }, { 4 } }
                                              : std::vector<Bytes> { { 1, 2, 3, 4 } };
        EXPECT_EQ(d.frames(), want) << (audio ? "audio" : "metadata");
    }
}

} // namespace
