// Payload packetizers, checked by capturing their packets on loopback
// sockets and decoding them again: sizes, headers, markers, reassembly, and
// that batched sends put the same bytes on the wire as single packets.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "base/sys_os.h"
#include "rtp/rtp_packetizers.h"
#include "rtp/rtp_send.h"
#include "rtp_wire.h"

using namespace rtpwire;
using namespace std::chrono_literals;

namespace {

// One combination under test. `tcp` picks interleaved TCP over UDP datagrams. `per_packet` is
// copied to the agent's `rtp_per_packet`, where false selects batched sends.
struct Mode {
    bool tcp;
    bool per_packet;
};

// Builds the test suffix, for example "TcpBatched" for { true, false }. GoogleTest needs these
// suffixes to be unique and alphanumeric, so a new field in `Mode` has to show up here too.
std::string mode_name(const ::testing::TestParamInfo<Mode>& info)
{
    return std::string(info.param.tcp ? "Tcp" : "Udp") + (info.param.per_packet ? "Single" : "Batched");
}

// An agent whose three media send to one capturing peer.
class Capture {
public:
    // In UDP mode each medium gets its own socket aimed at the same sink port, while in TCP mode
    // all three take their descriptor from `tcp_->writer()`. Either way packets of different media
    // reach one sink and have to be told apart by SSRC.
    explicit Capture(Mode mode)
        : agent_(make_agent())
        , mode_(mode)
    {
        agent_->rtp_per_packet = mode.per_packet;
        if (mode.tcp) {
            tcp_ = std::make_unique<TcpSink>();
            agent_->rtp_tcp = true;
            for (int i = 0; i < 3; ++i) {
                agent_->media[i].fd = tcp_->writer();
            }
        } else {
            udp_ = std::make_unique<UdpSink>();
            for (int i = 0; i < 3; ++i) {
                agent_->media[i].fd = rtp_udp_socket(AF_INET);
                EXPECT_TRUE(rtp_set_udp_dest(agent_.get(), i, "127.0.0.1", udp_->port()));
            }
        }
    }
    ~Capture()
    {
        // Only the UDP sockets were opened by this class, one per medium. The TCP descriptor came
        // from `tcp_`, so closing it in this loop would close something the class did not open.
        if (!mode_.tcp) {
            for (int i = 0; i < 3; ++i) {
                close(agent_->media[i].fd);
            }
        }
    }
    RtpAgent* agent() { return agent_.get(); }

    // The packets that arrived, waiting (bounded) for at least `count`.
    std::vector<RtpPacket> take(size_t count)
    {
        std::vector<RtpPacket> out;
        if (mode_.tcp) {
            Bytes stream;
            const auto deadline = std::chrono::steady_clock::now() + 3s;
            std::vector<Interleaved> pkts;
            do {
                // TCP has no packet borders, so bytes pile up in `stream` and the whole of it is
                // split again on each pass. A read may end inside a packet, and then the split
                // throws and the next pass tries again with more bytes.
                append(stream, tcp_->take(0, 0ms));
                try {
                    pkts = split_interleaved(stream);
                } catch (const std::exception&) {
                    pkts.clear(); // a packet still on its way
                }
            } while (pkts.size() < count && std::chrono::steady_clock::now() < deadline);
            for (const auto& p : pkts) {
                // Even interleaved channels carry RTP and odd ones RTCP. A sender report here
                // would be parsed as RTP and upset the counts.
                EXPECT_EQ(p.channel % 2, 0) << "RTCP where none is due";
                out.push_back(parse_rtp(p.packet));
            }
        } else {
            for (const auto& d : udp_->take(count)) {
                out.push_back(parse_rtp(d));
            }
        }
        return out;
    }

private:
    std::unique_ptr<RtpAgent> agent_;
    Mode mode_;
    std::unique_ptr<TcpSink> tcp_;
    std::unique_ptr<UdpSink> udp_;
};

std::vector<size_t> payload_sizes(const std::vector<RtpPacket>& pkts)
{
    std::vector<size_t> s;
    for (const auto& p : pkts) {
        s.push_back(p.payload.size());
    }
    return s;
}

// An empty list passes without any check, so the number of packets has to be tested separately.
void expect_marker_on_last_only(const std::vector<RtpPacket>& pkts)
{
    for (size_t i = 0; i < pkts.size(); ++i) {
        EXPECT_EQ(pkts[i].marker, i + 1 == pkts.size()) << "packet " << i;
    }
}

// Checks that the packets of one frame share the timestamp `ts` and that sequence numbers rise by
// one. The cast to 16 bits lets 65535 be followed by 0.
void expect_consecutive(const std::vector<RtpPacket>& pkts, uint32_t ts)
{
    for (size_t i = 0; i < pkts.size(); ++i) {
        EXPECT_EQ(pkts[i].ts, ts);
        if (i > 0) {
            EXPECT_EQ(pkts[i].seq, uint16_t(pkts[i - 1].seq + 1));
        }
    }
}

// Rebuilds H.264 NAL units from single-NAL and FU-A packets.
std::vector<Bytes> reassemble_h264(const std::vector<RtpPacket>& pkts)
{
    std::vector<Bytes> nals;
    Bytes cur;
    bool in_fu = false;
    for (const auto& p : pkts) {
        const uint8_t type = p.payload.at(0) & 0x1F;
        // Type 28 is FU-A. Any other type is taken as a complete NAL unit, and aggregation packets
        // are not unpacked.
        if (type != 28) {
            EXPECT_FALSE(in_fu) << "single NAL inside a fragmented one";
            nals.push_back(p.payload);
            continue;
        }
        const uint8_t ind = p.payload.at(0);
        const uint8_t hdr = p.payload.at(1);
        if (hdr & 0x80) {
            EXPECT_FALSE(in_fu);
            // The NAL header is not sent as such in fragments. Its top three bits come from the FU
            // indicator and its type from the FU header: 0x7C and 0x85 give 0x60 | 0x05 = 0x65.
            // Assigning also drops whatever `cur` held before.
            cur = { static_cast<uint8_t>((ind & 0xE0) | (hdr & 0x1F)) };
            in_fu = true;
        }
        EXPECT_TRUE(in_fu);
        // The indicator and FU header are skipped in every fragment, the first included, because
        // the NAL header was already rebuilt above.
        cur.insert(cur.end(), p.payload.begin() + 2, p.payload.end());
        if (hdr & 0x40) {
            nals.push_back(cur);
            in_fu = false;
        }
    }
    EXPECT_FALSE(in_fu) << "fragmented NAL without end";
    return nals;
}

// Rebuilds H.265 NAL units from single-NAL packets and fragmentation units.
std::vector<Bytes> reassemble_h265(const std::vector<RtpPacket>& pkts)
{
    std::vector<Bytes> nals;
    Bytes cur;
    for (const auto& p : pkts) {
        const uint8_t type = (p.payload.at(0) >> 1) & 0x3F;
        // Type 49 is a fragmentation unit, with a two-byte payload header followed by one FU
        // header byte.
        if (type != 49) {
            nals.push_back(p.payload);
            continue;
        }
        const uint8_t fu = p.payload.at(2);
        if (fu & 0x80) {
            // The type moves from the low six bits of the FU header back to bits 1 to 6 of the
            // first NAL byte, and 0x81 keeps the two bits around it. With 0x93 and 0x62 this gives
            // 0x13 << 1 = 0x26, type 19. The second byte, with the temporal id, is carried over
            // unchanged.
            cur = { static_cast<uint8_t>(((fu & 0x3F) << 1) | (p.payload[0] & 0x81)), p.payload[1] };
        }
        cur.insert(cur.end(), p.payload.begin() + 3, p.payload.end());
        if (fu & 0x40) {
            nals.push_back(cur);
        }
    }
    return nals;
}

// `size` counts the header byte and must be at least 1. The same seed is used to get the same body
// again, which the comparison of two runs depends on.
Bytes nal_unit(uint8_t header, size_t size, uint32_t seed)
{
    Bytes n = random_body(size, seed);
    n[0] = header;
    return n;
}

// `size` includes the two header bytes and must be at least 2. The layer id stays 0, as the shift
// leaves bit 0 of the first byte clear and `tid_plus1` is small.
Bytes h265_nal(uint8_t type, uint8_t tid_plus1, size_t size, uint32_t seed)
{
    Bytes n = random_body(size, seed);
    n[0] = static_cast<uint8_t>(type << 1);
    n[1] = tid_plus1;
    return n;
}

// Annex B allows start codes of four and three bytes. The tests mix both, so that a leading zero
// of the longer form left on the previous unit would show up as a wrong size.
const Bytes kSc4 = { 0, 0, 0, 1 };
const Bytes kSc3 = { 0, 0, 1 };

// Joins pairs of start code and NAL unit. An empty unit is allowed and leaves a bare start code,
// which is how the tests build gaps.
Bytes annexb(const std::vector<std::pair<Bytes, Bytes>>& units)
{
    Bytes f;
    for (const auto& [sc, nal] : units) {
        append(f, sc);
        append(f, nal);
    }
    return f;
}

// ADTS frame around an access unit: 7 header bytes, or 9 with a CRC.
Bytes adts(const Bytes& au, bool crc, int blocks = 1)
{
    const int header = crc ? 9 : 7;
    // The 13-bit frame length counts the header as well and is spread over three bytes. For 364
    // bytes without CRC it is 371: the top two bits are 0, the middle byte is 371 >> 3 = 46, and
    // the low three bits are 3, giving 0x7F in the sixth byte.
    const int flen = header + int(au.size());
    Bytes f = { 0xFF, static_cast<uint8_t>(crc ? 0xF0 : 0xF1), 0x50, static_cast<uint8_t>(0x80 | ((flen >> 11) & 3)),
        static_cast<uint8_t>(flen >> 3), static_cast<uint8_t>(((flen & 7) << 5) | 0x1F),
        static_cast<uint8_t>(0xFC | (blocks - 1)) };
    if (crc) {
        f.push_back(0x12);
        f.push_back(0x34);
    }
    append(f, au);
    return f;
}

class Packetizer : public ::testing::TestWithParam<Mode> { };

} // namespace

// ---------------------------------------------------------------------------
// H.264

TEST_P(Packetizer, H264KeyFrameWithParameterSets)
{
    Capture cap(GetParam());
    const Bytes sps = nal_unit(0x67, 12, 1);
    const Bytes pps = nal_unit(0x68, 4, 2);
    const Bytes idr = nal_unit(0x65, 5000, 3);
    const Bytes content = annexb({ { kSc4, sps }, { kSc3, pps }, { kSc3, idr } });
    Frame f(content);
    const int r = rtp_h264_video_tx(cap.agent(), f.data(), f.size(), 90000);
    auto pkts = cap.take(6);
    // A packet takes up to 1416 bytes of the NAL unit. The first fragment swaps the one-byte NAL
    // header for two FU bytes, giving 1417, and later ones add two, giving 1418. For 5000 bytes,
    // 5000 - 3 * 1416 = 752 remain, which makes 754.
    ASSERT_EQ(payload_sizes(pkts), (std::vector<size_t> { 12, 4, 1417, 1418, 1418, 754 }));
    // The return value is the size of the last packet only: payload, 12 bytes of RTP header and,
    // over TCP, the 4-byte interleaved prefix.
    EXPECT_EQ(r, 754 + 12 + (GetParam().tcp ? 4 : 0));
    expect_marker_on_last_only(pkts);
    expect_consecutive(pkts, 90000);
    // FU indicator keeps NRI, type 28; start bit first, end bit last.
    const uint8_t fu_headers[] = { 0x85, 0x05, 0x05, 0x45 };
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(pkts[2 + i].payload[0], 0x7C);
        EXPECT_EQ(pkts[2 + i].payload[1], fu_headers[i]);
        EXPECT_EQ(pkts[2 + i].ssrc, cap.agent()->media[0].ssrc);
        EXPECT_EQ(pkts[2 + i].pt, cap.agent()->media[0].pt);
    }
    EXPECT_EQ(reassemble_h264(pkts), (std::vector<Bytes> { sps, pps, idr }));
}

TEST_P(Packetizer, H264FragmentBoundaries)
{
    struct Case {
        size_t nal;
        std::vector<size_t> sizes;
    };
    // The cases sit on both sides of each multiple of 1416. 1416 still goes out whole, 1417 leaves
    // one byte for a second fragment (2 + 1 = 3), 2832 fills two fragments exactly, and 2833 again
    // spills one byte.
    const Case cases[] = {
        { 1, { 1 } },
        { 1416, { 1416 } },
        { 1417, { 1417, 3 } },
        { 2832, { 1417, 1418 } },
        { 2833, { 1417, 1418, 3 } },
    };
    Capture cap(GetParam());
    for (const auto& c : cases) {
        const Bytes nal = nal_unit(0x41, c.nal, uint32_t(c.nal));
        Frame f(annexb({ { kSc4, nal } }));
        ASSERT_GT(rtp_h264_video_tx(cap.agent(), f.data(), f.size(), 1), 0);
        auto pkts = cap.take(c.sizes.size());
        EXPECT_EQ(payload_sizes(pkts), c.sizes) << c.nal;
        expect_marker_on_last_only(pkts);
        EXPECT_EQ(reassemble_h264(pkts), std::vector<Bytes> { nal }) << c.nal;
    }
    // The single-NAL entry point takes the marker from its caller.
    Bytes nal = nal_unit(0x41, 3000, 99);
    Frame f(nal);
    // This call takes a bare NAL unit with no start code, and the final argument is the marker. A
    // caller sending several units of one frame can thus hold the marker back until the last.
    ASSERT_GT(rtp_h264_nal_tx(cap.agent(), f.data(), f.size(), 7, 0), 0);
    auto pkts = cap.take(3);
    ASSERT_EQ(pkts.size(), 3u);
    for (const auto& p : pkts) {
        EXPECT_FALSE(p.marker);
    }
    EXPECT_EQ(pkts[2].payload[1], 0x41); // end bit without marker
}

TEST_P(Packetizer, FramesWithoutNalUnits)
{
    Capture cap(GetParam());
    // Covers an empty frame, bytes without a start code, start codes with nothing after them, and
    // zeros that never become a start code.
    const Bytes cases[] = { {}, { 0x12, 0x34, 0x56 }, { 0, 0, 1 }, { 0, 0, 0, 1, 0, 0, 1 }, { 0, 0 } };
    for (const auto& c : cases) {
        Frame f(c);
        // With nothing to send the two video calls differ: H.264 returns 1 and H.265 returns -1.
        // The calls further down return 0, apart from the single-NAL one with -1.
        EXPECT_EQ(rtp_h264_video_tx(cap.agent(), f.data(), f.size(), 1), 1);
        EXPECT_EQ(rtp_h265_video_tx(cap.agent(), f.data(), f.size(), 1), -1);
    }
    EXPECT_EQ(rtp_h264_video_tx(cap.agent(), nullptr, 100, 1), 1);
    EXPECT_EQ(rtp_h265_video_tx(cap.agent(), nullptr, 100, 1), -1);
    EXPECT_EQ(rtp_h264_nal_tx(cap.agent(), nullptr, 0, 1, 1), -1);
    EXPECT_EQ(rtp_audio_tx(cap.agent(), nullptr, 0, 1), 0);
    EXPECT_EQ(rtp_aac_audio_tx(cap.agent(), nullptr, 10, 1), 0);
    Frame empty(Bytes {});
    EXPECT_EQ(rtp_mp4_video_tx(cap.agent(), empty.data(), 0, 1), 0);
    EXPECT_EQ(rtp_metadata_tx(cap.agent(), empty.data(), -5, 1), 0);
    // Confirms that none of the calls above put a packet on the wire, whatever they returned.
    EXPECT_TRUE(cap.take(0).empty());
}

TEST_P(Packetizer, MarkerOnLastUnitEvenBeforeATrailingStartCode)
{
    Capture cap(GetParam());
    const Bytes sps = nal_unit(0x67, 10, 5);
    const Bytes idr = nal_unit(0x65, 100, 6);
    Bytes content = { 0xAB, 0xCD }; // bytes before the first start code are skipped
    // The empty unit between two start codes must yield no packet. The final start code has no
    // unit after it, so the marker must already be on the IDR packet, as no later packet could
    // carry it.
    append(content, annexb({ { kSc4, sps }, { kSc3, {} }, { kSc3, idr } }));
    append(content, kSc3);
    Frame f(content);
    ASSERT_GT(rtp_h264_video_tx(cap.agent(), f.data(), f.size(), 1), 0);
    auto pkts = cap.take(2);
    ASSERT_EQ(payload_sizes(pkts), (std::vector<size_t> { 10, 100 }));
    expect_marker_on_last_only(pkts);
}

// ---------------------------------------------------------------------------
// H.265

TEST_P(Packetizer, H265Fragments)
{
    Capture cap(GetParam());
    const Bytes vps = h265_nal(32, 1, 24, 7);
    const Bytes idr = h265_nal(19, 1, 3000, 8);
    Frame f(annexb({ { kSc4, vps }, { kSc4, idr } }));
    ASSERT_GT(rtp_h265_video_tx(cap.agent(), f.data(), f.size(), 3003), 0);
    auto pkts = cap.take(4);
    // Fragments again cover 1416 NAL bytes, but here a two-byte NAL header is replaced by three
    // bytes: 1416 - 2 + 3 = 1417 first, then 1419, and 3000 - 2 * 1416 = 168 plus 3 gives 171.
    ASSERT_EQ(payload_sizes(pkts), (std::vector<size_t> { 24, 1417, 1419, 171 }));
    expect_marker_on_last_only(pkts);
    expect_consecutive(pkts, 3003);
    // Type 19 is 0x13; the start bit makes it 0x93 and the end bit 0x53. The first payload byte is
    // 49 << 1 = 0x62.
    const uint8_t fu_headers[] = { 0x93, 0x13, 0x53 };
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(pkts[1 + i].payload[0], 0x62);
        EXPECT_EQ(pkts[1 + i].payload[1], 0x01);
        EXPECT_EQ(pkts[1 + i].payload[2], fu_headers[i]);
    }
    EXPECT_EQ(reassemble_h265(pkts), (std::vector<Bytes> { vps, idr }));

    // A unit of a higher temporal layer keeps its temporal id in the
    // payload header, so the receiver rebuilds the same NAL header.
    const Bytes tsa = h265_nal(1, 3, 2000, 9);
    Frame g(annexb({ { kSc3, tsa } }));
    ASSERT_GT(rtp_h265_video_tx(cap.agent(), g.data(), g.size(), 3006), 0);
    pkts = cap.take(2);
    ASSERT_EQ(pkts.size(), 2u);
    EXPECT_EQ(pkts[0].payload[0], 0x62);
    EXPECT_EQ(pkts[0].payload[1], 0x03);
    EXPECT_EQ(reassemble_h265(pkts), std::vector<Bytes> { tsa });
}

// ---------------------------------------------------------------------------
// Plain cuts: MPEG-4 video, audio, metadata

TEST_P(Packetizer, PlainCuts)
{
    using Tx = int (*)(RtpAgent*, uint8_t*, int, uint32_t);
    struct Case {
        Tx tx;
        int medium;
        size_t length;
        std::vector<size_t> sizes;
    };
    // These formats are cut every 1418 bytes with no payload header. 2836 is exactly two packets
    // and must not be followed by an empty third, while 1419 leaves a packet of one byte.
    const Case cases[] = {
        { rtp_audio_tx, 1, 3000, { 1418, 1418, 164 } },
        { rtp_audio_tx, 1, 160, { 160 } },
        { rtp_mp4_video_tx, 0, 1418, { 1418 } },
        { rtp_mp4_video_tx, 0, 2836, { 1418, 1418 } },
        { rtp_metadata_tx, 2, 1419, { 1418, 1 } },
    };
    Capture cap(GetParam());
    for (const auto& c : cases) {
        const Bytes content = random_body(c.length, uint32_t(c.length));
        Frame f(content);
        const int r = c.tx(cap.agent(), f.data(), f.size(), 555);
        auto pkts = cap.take(c.sizes.size());
        ASSERT_EQ(payload_sizes(pkts), c.sizes) << c.length;
        EXPECT_EQ(r, int(c.sizes.back()) + 12 + (GetParam().tcp ? 4 : 0));
        expect_marker_on_last_only(pkts);
        expect_consecutive(pkts, 555);
        Bytes joined;
        for (const auto& p : pkts) {
            // The SSRC shows that each function sends on its own medium, which the shared sink
            // could not reveal otherwise.
            EXPECT_EQ(p.ssrc, cap.agent()->media[c.medium].ssrc);
            append(joined, p.payload);
        }
        EXPECT_EQ(joined, content);
    }
}

// ---------------------------------------------------------------------------
// AAC

TEST_P(Packetizer, AacAccessUnits)
{
    struct Expect {
        size_t au;       // AU bytes in the packet
        uint16_t size;   // AU header value
        uint32_t ts_add; // timestamp offset
        bool marker;
    };
    struct Case {
        std::string name;
        Bytes frame;
        std::vector<Expect> packets;
        std::vector<Bytes> aus;
    };
    const Bytes au364 = random_body(364, 1);
    // Two bytes shorter than `au364`, so that with the 9-byte header the ADTS frame is again 371
    // bytes long.
    const Bytes au362 = random_body(362, 2);
    const Bytes au200 = random_body(200, 3);
    const Bytes au300 = random_body(300, 4);
    const Bytes raw3000 = random_body(3000, 5);
    Bytes two = adts(au200, false);
    // This frame claims two raw data blocks of 1024 samples each, so the frame after it starts at
    // 1024 + 2048 = 3072.
    append(two, adts(au300, true, 2));
    append(two, adts(au200, false));
    Bytes tail_junk = adts(au364, false);
    append(tail_junk, { 0x00, 0x11, 0x22 });
    Bytes too_long = adts(au364, false);
    too_long.resize(300); // states 371 bytes, holds 300
    Bytes short_stated = adts(au364, false);
    short_stated[3] = 0x80;
    short_stated[4] = 0;
    short_stated[5] = 0x1F; // frame_length 0
    // Frames with a broken ADTS header or length expect no packets and a return of 0. Raw data
    // without ADTS is fragmented, and each fragment states the size of the whole access unit, 3000
    // * 8 = 24000, not its own.
    const Case cases[] = {
        { "adts", adts(au364, false), { { 364, 364 * 8, 0, true } }, { au364 } },
        { "adts_crc", adts(au362, true), { { 362, 362 * 8, 0, true } }, { au362 } },
        { "three_adts", two,
            { { 200, 1600, 0, true }, { 300, 2400, 1024, true }, { 200, 1600, 3072, true } },
            { au200, au300, au200 } },
        { "raw_fragmented", raw3000,
            { { 1418, 24000, 0, false }, { 1418, 24000, 0, false }, { 164, 24000, 0, true } }, { raw3000 } },
        { "trailing_junk", tail_junk, { { 364, 364 * 8, 0, true } }, { au364 } },
        { "truncated", too_long, {}, {} },
        { "length_below_header", short_stated, {}, {} },
        { "shorter_than_header", { 0xFF, 0xF1, 0x50, 0x80, 0x02 }, {}, {} },
    };
    Capture cap(GetParam());
    for (const auto& c : cases) {
        Frame f(c.frame);
        const int r = rtp_aac_audio_tx(cap.agent(), f.data(), f.size(), 10000);
        // All cases share one capture, so a packet wrongly sent for a rejected frame shows up in
        // this count or in that of the next case.
        auto pkts = cap.take(c.packets.size());
        ASSERT_EQ(pkts.size(), c.packets.size()) << c.name;
        EXPECT_EQ(r, c.packets.empty() ? 0 : int(c.packets.back().au) + 16 + (GetParam().tcp ? 4 : 0)) << c.name;
        Bytes joined;
        for (size_t i = 0; i < pkts.size(); ++i) {
            const auto& p = pkts[i].payload;
            const auto& e = c.packets[i];
            ASSERT_EQ(p.size(), e.au + 4) << c.name;
            // The payload starts with the length of the AU headers in bits, 16 for one header. The
            // header itself has the size in its upper 13 bits and an index of 0 below, hence size
            // * 8. These 4 bytes and the 12 of RTP make up the 16 in the return value.
            EXPECT_EQ(be16(&p[0]), 16) << c.name;
            EXPECT_EQ(be16(&p[2]), e.size) << c.name;
            EXPECT_EQ(pkts[i].ts, 10000 + e.ts_add) << c.name;
            EXPECT_EQ(pkts[i].marker, e.marker) << c.name;
            EXPECT_EQ(pkts[i].ssrc, cap.agent()->media[1].ssrc);
            joined.insert(joined.end(), p.begin() + 4, p.end());
        }
        Bytes want;
        for (const auto& au : c.aus) {
            append(want, au);
        }
        EXPECT_EQ(joined, want) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, Packetizer,
    ::testing::Values(Mode { false, false }, Mode { false, true }, Mode { true, false }, Mode { true, true }),
    mode_name);

// ---------------------------------------------------------------------------
// Batched sends put exactly the bytes of single packets on the wire,
// including a sender report due in the middle of a frame.

namespace {

struct Frames {
    Bytes h264;
    Bytes h265;
    Bytes aac;
    Bytes g711;
};

Frames sample_frames()
{
    Frames f;
    // A key frame large enough for several batches, then small units.
    f.h264 = annexb({ { kSc4, nal_unit(0x67, 20, 1) }, { kSc3, nal_unit(0x68, 5, 2) },
        { kSc3, nal_unit(0x65, 150000, 3) }, { kSc4, nal_unit(0x06, 1416, 4) }, { kSc3, nal_unit(0x01, 1417, 5) } });
    f.h265 = annexb({ { kSc4, h265_nal(32, 1, 30, 6) }, { kSc4, h265_nal(19, 1, 12000, 7) } });
    f.aac = adts(random_body(500, 8), false);
    append(f.aac, adts(random_body(2000, 9), true));
    f.g711 = random_body(5000, 10);
    return f;
}

// Everything one run puts on the wire: the TCP stream, or the RTP and RTCP
// datagrams. The NTP time of sender reports is blanked: it is the only
// field that differs between two runs.
struct WireLog {
    Bytes stream;
    std::vector<Bytes> rtp;
    std::vector<Bytes> rtcp;
    std::vector<Bytes> frames_after;
    std::vector<int> results;
};

void blank_sr_time(Bytes& rtcp)
{
    // Packet type 200 is a sender report. Its NTP time takes bytes 8 to 15, after the 4-byte
    // header and the sender's SSRC, so a shorter packet is left alone.
    if (rtcp.size() >= 16 && rtcp[1] == 200) {
        std::fill(rtcp.begin() + 8, rtcp.begin() + 16, 0);
    }
}

// Sends the same five frames to a new agent on each call. Two logs are comparable only if
// everything but the NTP time, such as SSRCs and first sequence numbers, starts out the same in
// both runs.
WireLog run_frames(bool tcp, bool per_packet)
{
    WireLog log;
    auto agent = make_agent();
    RtpAgent* a = agent.get();
    a->rtp_mode = kRtpModeRtsp;
    a->rtp_per_packet = per_packet;
    // Reports are owed after 5600 more octets: the first frames of video
    // and audio each get one in their middle.
    const uint64_t now = sys_os_get_ntp_us();
    for (int i = 0; i < 2; ++i) {
        a->media[i].sr_sent = 1;
        a->media[i].sr_time = now - 6'000'000;
    }
    std::unique_ptr<TcpSink> tsink;
    std::unique_ptr<UdpSink> rtp_sink;
    std::unique_ptr<UdpSink> rtcp_sink;
    if (tcp) {
        tsink = std::make_unique<TcpSink>();
        a->rtp_tcp = true;
        a->media[0].fd = a->media[1].fd = tsink->writer();
    } else {
        rtp_sink = std::make_unique<UdpSink>();
        rtcp_sink = std::make_unique<UdpSink>();
        for (int i = 0; i < 2; ++i) {
            a->media[i].fd = rtp_udp_socket(AF_INET);
            a->media[i].rtcp_fd = rtp_udp_socket(AF_INET);
            EXPECT_TRUE(rtp_set_udp_dest(a, i, "127.0.0.1", rtp_sink->port()));
            // The report peer is not on the next port: point RTCP at it.
            reinterpret_cast<sockaddr_in*>(&a->media[i].rtcp_addr)->sin_port = htons(rtcp_sink->port());
        }
    }
    const Frames frames = sample_frames();
    // The second key frame has its own buffer, so the contents saved below for `h264` reflect one
    // send only.
    Frame h264(frames.h264), h265(frames.h265), aac(frames.aac), g711(frames.g711), h264b(frames.h264);
    log.results.push_back(rtp_h264_video_tx(a, h264.data(), h264.size(), 1000));
    log.results.push_back(rtp_aac_audio_tx(a, aac.data(), aac.size(), 2000));
    log.results.push_back(rtp_h265_video_tx(a, h265.data(), h265.size(), 3000));
    log.results.push_back(rtp_audio_tx(a, g711.data(), g711.size(), 4000));
    log.results.push_back(rtp_h264_video_tx(a, h264b.data(), h264b.size(), 5000));
    // The order must match `originals` in the test below, which compares by index. Each copy
    // starts at the headroom in front of the data, so writes there are noticed too.
    for (Frame* f : { &h264, &aac, &h265, &g711 }) {
        log.frames_after.emplace_back(f->data() - kRtpFrameHeadroom, f->data() + f->size());
    }
    if (tcp) {
        log.stream = tsink->take(320000);
        auto pkts = split_interleaved(log.stream);
        log.stream.clear();
        for (auto& p : pkts) {
            if (p.channel % 2 == 1) {
                blank_sr_time(p.packet);
            }
            // Splitting removed the interleaved prefix, so it is put back: 0x24, the channel and
            // the length in big-endian order. The rebuilt stream can be split again by the test.
            log.stream.push_back(0x24);
            log.stream.push_back(p.channel);
            log.stream.push_back(uint8_t(p.packet.size() >> 8));
            log.stream.push_back(uint8_t(p.packet.size()));
            append(log.stream, p.packet);
        }
    } else {
        log.rtp = rtp_sink->take(2 * 111 + 10 + 3 + 4);
        log.rtcp = rtcp_sink->take(2);
        for (auto& r : log.rtcp) {
            blank_sr_time(r);
        }
        for (int i = 0; i < 2; ++i) {
            close(a->media[i].fd);
            close(a->media[i].rtcp_fd);
        }
    }
    return log;
}

} // namespace

// The single-packet run serves as the reference for the batched one. Return values must agree as
// well, so callers see no difference between the modes.
TEST(PacketizerBatching, SameBytesOnTheWireAsSinglePackets)
{
    for (bool tcp : { false, true }) {
        SCOPED_TRACE(tcp ? "tcp" : "udp");
        const WireLog single = run_frames(tcp, true);
        const WireLog batched = run_frames(tcp, false);
        for (int r : batched.results) {
            EXPECT_GT(r, 0);
        }
        EXPECT_EQ(batched.results, single.results);
        // By the 1416-byte rule the 150000-byte unit needs 106 packets. The units of 20, 5 and
        // 1416 bytes take one each and the one of 1417 takes two, which makes 111 per key frame.
        if (tcp) {
            // Two key frames of 111 packets, 10 H.265, 3 AAC, 4 G.711, 2 reports.
            EXPECT_EQ(split_interleaved(batched.stream).size(), 2u * 111 + 10 + 3 + 4 + 2);
            EXPECT_TRUE(batched.stream == single.stream);
            // The video report sits inside the key frame, after some of its
            // fragments (so after a batch was cut short for it).
            const auto pkts = split_interleaved(batched.stream);
            size_t report_at = 0;
            // Channel 1 is the RTCP channel of the video medium. If no report is found the index
            // ends at the packet count, 241 when all is well, and the upper bound below fails.
            while (report_at < pkts.size() && pkts[report_at].channel != 1) {
                ++report_at;
            }
            EXPECT_GT(report_at, 3u);
            EXPECT_LT(report_at, 100u);
        } else {
            EXPECT_EQ(batched.rtp.size(), 2u * 111 + 10 + 3 + 4);
            EXPECT_EQ(batched.rtcp.size(), 2u);
            EXPECT_TRUE(batched.rtp == single.rtp);
            EXPECT_TRUE(batched.rtcp == single.rtcp);
        }
        // Batched sends leave the frames (and their headroom) untouched.
        const Frames frames = sample_frames();
        const Bytes* originals[] = { &frames.h264, &frames.aac, &frames.h265, &frames.g711 };
        for (size_t i = 0; i < 4; ++i) {
            Bytes want(kRtpFrameHeadroom, 0xEE);
            append(want, *originals[i]);
            EXPECT_TRUE(batched.frames_after[i] == want) << i;
        }
    }
}
