// RTP/RTCP packet building and transmission, checked on real loopback
// sockets: what goes on the wire, sender reports, SRTP, failures and the
// shared TCP stream.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "base/sys_os.h"
#include "rtp/rtp_packetizers.h"
#include "rtp/rtp_send.h"
#include "rtp_wire.h"
#include "support/log_capture.h"

using namespace rtpwire;
using namespace std::chrono_literals;

namespace {

// Sends reports to a sink of their own instead of the RTP port plus one, which a test cannot count
// on having. Call it after rtp_set_udp_dest, which sets the same address and would overwrite this
// one.
void point_rtcp_at(RtpAgent* a, int index, uint16_t port)
{
    sockaddr_in dst {};
    dst.sin_family = AF_INET;
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    dst.sin_port = htons(port);
    std::memcpy(&a->media[index].rtcp_addr, &dst, sizeof(dst));
    // The length belongs to the address: a length of 0 marks a missing RTCP destination, as for
    // port 65535 below.
    a->media[index].rtcp_addr_len = sizeof(dst);
}

// Sockets opened for an agent, closed with it.
struct UdpMedium {
    // Not owned, and read again by the destructor. The agent must be declared before this object
    // so that it is destroyed later.
    RtpAgent* agent;
    int index;
    UdpMedium(RtpAgent* a, int i, uint16_t port, const char* host = "127.0.0.1", int family = AF_INET)
        : agent(a)
        , index(i)
    {
        a->media[i].fd = rtp_udp_socket(family);
        EXPECT_GT(a->media[i].fd, 0);
        EXPECT_TRUE(rtp_set_udp_dest(a, i, host, port));
    }
    ~UdpMedium()
    {
        close(agent->media[index].fd);
        // The RTCP socket is optional and opened by the test itself. Once stored in the medium it
        // is closed here.
        if (agent->media[index].rtcp_fd > 0) {
            close(agent->media[index].rtcp_fd);
        }
    }
};

// Checks the 60 bytes of a compound report: a 28-byte sender report followed by a 32-byte source
// description. The expected counts are passed in, because those in m may have moved on since the
// report was sent.
void check_sender_report(const Bytes& sr, const RtpStream& m, uint32_t ts, uint32_t packets, uint32_t octets)
{
    // A wrong size ends only this helper, not the calling test, but it keeps the reads below
    // inside the buffer.
    ASSERT_EQ(sr.size(), 60u);
    EXPECT_EQ(sr[0], 0x80);
    EXPECT_EQ(sr[1], 200);
    // RTCP lengths are in 32-bit words minus one: 28 / 4 - 1 = 6, and 32 / 4 - 1 = 7 for the
    // second part.
    EXPECT_EQ(be16(&sr[2]), 6);
    EXPECT_EQ(be32(&sr[4]), m.ssrc);
    // NTP seconds of today are past 2020 (3786825600 s since 1900).
    EXPECT_GT(be32(&sr[8]), 3786825600u);
    EXPECT_EQ(be32(&sr[16]), ts);
    EXPECT_EQ(be32(&sr[20]), packets);
    EXPECT_EQ(be32(&sr[24]), octets);
    // Version 2 with one source in the description; 202 is its packet type.
    EXPECT_EQ(sr[28], 0x81);
    EXPECT_EQ(sr[29], 202);
    EXPECT_EQ(be16(&sr[30]), 7);
    EXPECT_EQ(be32(&sr[32]), m.ssrc);
    EXPECT_EQ(sr[36], 1);
    EXPECT_EQ(sr[37], 21);
    // The name has 21 bytes and starts at 38, so it ends before byte 59. The zero there ends the
    // item list and fills the packet to a multiple of 4.
    EXPECT_EQ(std::string(sr.begin() + 38, sr.begin() + 59), kRtcpCname);
    EXPECT_EQ(sr[59], 0);
}

} // namespace

// ---------------------------------------------------------------------------
// Packet layout on both transports.

struct LayoutCase {
    bool tcp;
    int marker;
};

class RtpBuildLayout : public ::testing::TestWithParam<LayoutCase> { };

TEST_P(RtpBuildLayout, HeaderPayloadAndStatistics)
{
    const auto c = GetParam();
    auto a = make_agent();
    const Bytes body = random_body(1000, 7);
    Frame f(body);
    RtpStream& m = a->media[1];
    // Taken before the send, because rtp_build moves m.seq on to the next packet's number.
    const uint32_t seq0 = m.seq;

    Bytes wire;
    int r;
    if (c.tcp) {
        TcpSink sink;
        a->rtp_tcp = true;
        m.fd = sink.writer();
        r = rtp_build(a.get(), 1, f.data(), f.size(), 0xA1B2C3D4, c.marker);
        // 4 bytes of interleave prefix, 12 of RTP header and 1000 of payload.
        wire = sink.take(1016);
        // 0x24, the channel, the length 12 + 1000 = 0x03F4.
        ASSERT_EQ(wire.size(), 1016u);
        EXPECT_EQ(wire[0], 0x24);
        EXPECT_EQ(wire[1], m.channel);
        EXPECT_EQ(be16(&wire[2]), 0x03F4);
        // Without the prefix both transports leave a plain RTP packet, so the checks at the end
        // serve both.
        wire.erase(wire.begin(), wire.begin() + 4);
        EXPECT_EQ(r, 1016);
    } else {
        UdpSink sink;
        UdpMedium um(a.get(), 1, sink.port());
        r = rtp_build(a.get(), 1, f.data(), f.size(), 0xA1B2C3D4, c.marker);
        auto got = sink.take(1);
        ASSERT_EQ(got.size(), 1u);
        wire = got[0];
        // UDP has no prefix, so the return value is 4 less than over TCP.
        EXPECT_EQ(r, 1012);
    }
    const RtpPacket p = parse_rtp(wire);
    EXPECT_EQ(p.marker, c.marker != 0);
    EXPECT_EQ(p.pt, m.pt);
    EXPECT_EQ(p.seq, seq0);
    EXPECT_EQ(p.ts, 0xA1B2C3D4u);
    EXPECT_EQ(p.ssrc, m.ssrc);
    EXPECT_EQ(p.payload, body);
    // m.seq holds the number for the next packet, while the wire carried the one before.
    EXPECT_EQ(m.seq, seq0 + 1);
    EXPECT_EQ(m.ts, 0xA1B2C3D4u);
    EXPECT_EQ(m.packet_count, 1u);
    // Counts payload bytes only, as sender reports need: neither the RTP header nor the TCP prefix
    // is included.
    EXPECT_EQ(m.octet_count, 1000u);
}

INSTANTIATE_TEST_SUITE_P(Transports, RtpBuildLayout,
    ::testing::Values(LayoutCase { true, 0 }, LayoutCase { true, 1 }, LayoutCase { false, 0 }, LayoutCase { false, 1 }));

TEST(RtpBuild, SequenceNumberWrapsTo0)
{
    auto a = make_agent();
    UdpSink sink;
    UdpMedium um(a.get(), 0, sink.port());
    // Two below the wrap, so three packets carry 65534, 65535 and 0, and 1 is left for the next
    // one.
    a->media[0].seq = 65534;
    Frame f(random_body(20, 1));
    for (int i = 0; i < 3; ++i) {
        // 20 payload bytes plus the 12-byte header.
        ASSERT_EQ(rtp_build(a.get(), 0, f.data(), f.size(), 1, 0), 32);
    }
    auto got = sink.take(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(parse_rtp(got[0]).seq, 65534);
    EXPECT_EQ(parse_rtp(got[1]).seq, 65535);
    EXPECT_EQ(parse_rtp(got[2]).seq, 0);
    EXPECT_EQ(a->media[0].seq, 1u);
}

TEST(RtpBuild, MissingSocketOrDestinationFails)
{
    Frame f(random_body(100, 2));
    for (bool tcp : { true, false }) {
        auto a = make_agent();
        a->rtp_tcp = tcp;
        // Descriptor 0 counts as no socket. This is why rtp_udp_socket must not return it, which a
        // test below checks.
        a->media[0].fd = 0;
        const uint32_t seq0 = a->media[0].seq;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(rtp_build(a.get(), 0, f.data(), f.size(), 1, 1), -1);
        }
        // The sequence number still advances for failed packets.
        EXPECT_EQ(a->media[0].seq, seq0 + 3);
        // The packetizers have to pass a failure on from the layer below, and both transport
        // functions refuse the missing socket whichever mode is set.
        EXPECT_EQ(rtp_h264_nal_tx(a.get(), f.data(), f.size(), 1, 1), -1);
        EXPECT_EQ(rtp_audio_tx(a.get(), f.data(), f.size(), 1), -1);
        EXPECT_EQ(rtp_tcp_tx(a.get(), 0, f.data(), 10), -1);
        EXPECT_EQ(rtp_udp_tx(a.get(), 0, f.data(), 10), -1);
    }
    // A UDP socket without a resolved destination.
    auto a = make_agent();
    // The socket exists here, so the missing address alone must make the send fail.
    a->media[1].fd = rtp_udp_socket(AF_INET);
    EXPECT_EQ(rtp_build(a.get(), 1, f.data(), f.size(), 1, 1), -1);
    EXPECT_EQ(rtp_audio_tx(a.get(), f.data(), f.size(), 1), -1);
    close(a->media[1].fd);
    // Out-of-range media and null agents.
    EXPECT_EQ(rtp_build(a.get(), 4, f.data(), f.size(), 1, 1), -1);
    EXPECT_EQ(rtp_build(a.get(), -1, f.data(), f.size(), 1, 1), -1);
    EXPECT_EQ(rtp_build(nullptr, 0, f.data(), f.size(), 1, 1), -1);
    EXPECT_EQ(rtcp_build(nullptr, 0, f.data(), f.size()), -1);
}

// Writing to a stream whose other end is closed normally raises SIGPIPE. The test passes only if
// the process survives and gets -1, for a single packet as well as for a frame split into several.
TEST(RtpBuild, PeerGoneFailsTheSend)
{
    auto a = make_agent();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[1]);
    a->rtp_tcp = true;
    a->media[0].fd = sv[0];
    Frame f(random_body(5000, 3));
    EXPECT_EQ(rtp_build(a.get(), 0, f.data(), 1000, 1, 0), -1);
    EXPECT_EQ(rtp_mp4_video_tx(a.get(), f.data(), f.size(), 1), -1);
    close(sv[0]);
}

// ---------------------------------------------------------------------------
// Destinations and sockets.

TEST(RtpUdpDest, ResolvedOnceWithMatchingFamily)
{
    auto a = make_agent();
    ASSERT_TRUE(rtp_set_udp_dest(a.get(), 0, "127.0.0.1", 5004));
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a->media[0].rtp_addr);
    EXPECT_EQ(v4->sin_family, AF_INET);
    EXPECT_EQ(ntohs(v4->sin_port), 5004);
    EXPECT_EQ(a->media[0].rtp_addr_len, sizeof(sockaddr_in));
    // RTCP goes to the next port, 5004 + 1.
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(&a->media[0].rtcp_addr)->sin_port), 5005);
    EXPECT_EQ(a->media[0].port, 5004);

    ASSERT_TRUE(rtp_set_udp_dest(a.get(), 1, "::1", 6000));
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a->media[1].rtp_addr);
    EXPECT_EQ(v6->sin6_family, AF_INET6);
    EXPECT_EQ(ntohs(v6->sin6_port), 6000);
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in6*>(&a->media[1].rtcp_addr)->sin6_port), 6001);

    // The highest port has no RTCP neighbour.
    ASSERT_TRUE(rtp_set_udp_dest(a.get(), 2, "127.0.0.1", 65535));
    // 65535 + 1 does not fit into a port number. RTP can still be sent, so the call succeeds and
    // leaves just the RTCP address empty.
    EXPECT_EQ(a->media[2].rtcp_addr_len, 0u);

    EXPECT_FALSE(rtp_set_udp_dest(a.get(), 0, "nonexistent.invalid", 5004));
    // A failed lookup clears the address set at the start of this test, so later packets cannot go
    // to the old destination. Names under .invalid are reserved and do not resolve.
    EXPECT_EQ(a->media[0].rtp_addr_len, 0u);
    EXPECT_FALSE(rtp_set_udp_dest(a.get(), 0, nullptr, 5004));
    EXPECT_FALSE(rtp_set_udp_dest(a.get(), 9, "127.0.0.1", 5004));
}

TEST(RtpUdpDest, Ipv6DestinationOverIpv6Socket)
{
    auto a = make_agent();
    UdpSink sink(AF_INET6);
    UdpMedium um(a.get(), 1, sink.port(), "::1", AF_INET6);
    Frame f(random_body(300, 4));
    // 300 payload bytes plus the 12-byte header; IPv6 does not change the result.
    ASSERT_EQ(rtp_audio_tx(a.get(), f.data(), f.size(), 77), 312);
    auto got = sink.take(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(parse_rtp(got[0]).ts, 77u);
}

TEST(RtpUdpSocket, LargeBuffersAndNeverDescriptor0)
{
    for (int family : { AF_INET, AF_INET6 }) {
        const int fd = rtp_udp_socket(family);
        ASSERT_GT(fd, 0);
        int size = 0;
        socklen_t len = sizeof(size);
        ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &len), 0);
        EXPECT_GT(size, 0);
        close(fd);
    }
    // With standard input closed, socket() would hand out descriptor 0.
    const int saved = dup(0);
    ASSERT_GE(saved, 0);
    // The kernel hands out the lowest free number, which is now 0.
    close(0);
    const int fd = rtp_udp_socket(AF_INET);
    // Standard input is restored before the result is checked, so a failure does not leave the
    // process without it.
    dup2(saved, 0);
    close(saved);
    EXPECT_GT(fd, 0);
    close(fd);
    EXPECT_EQ(rtp_udp_socket(-1), -1);
}

// ---------------------------------------------------------------------------
// Sender reports.

TEST(RtpSenderReport, FirstRtspPacketFollowsAReportOverTcp)
{
    auto a = make_agent();
    TcpSink sink;
    a->rtp_mode = kRtpModeRtsp;
    a->rtp_tcp = true;
    a->media[0].fd = sink.writer();
    // Reports use the channel after the medium's own, so they are expected on 5. A value other
    // than the default shows that the field is really used.
    a->media[0].channel = 4;
    Frame f(random_body(200, 5));
    // 4 + 12 + 200 bytes. The report sent just before is not part of the return value.
    ASSERT_EQ(rtp_build(a.get(), 0, f.data(), f.size(), 90000, 1), 216);
    ASSERT_EQ(rtp_build(a.get(), 0, f.data(), f.size(), 93000, 1), 216);
    // The report takes 4 + 60 bytes and each packet 216. The second packet follows at once, so no
    // further report is due and three packets arrive.
    auto pkts = split_interleaved(sink.take(64 + 216 * 2));
    ASSERT_EQ(pkts.size(), 3u);
    EXPECT_EQ(pkts[0].channel, 5);
    // The report goes out ahead of the first packet and therefore counts 0 packets and 0 bytes,
    // but it already carries that packet's timestamp.
    check_sender_report(pkts[0].packet, a->media[0], 90000, 0, 0);
    EXPECT_EQ(pkts[1].channel, 4);
    EXPECT_EQ(parse_rtp(pkts[1].packet).ts, 90000u);
    EXPECT_EQ(pkts[2].channel, 4);
    EXPECT_EQ(a->media[0].sr_sent, 1);
    // Holds octet_count as it was at the report, here 0, so that the next one can be timed by the
    // bytes sent since.
    EXPECT_EQ(a->media[0].sr_octets, 0u);
}

TEST(RtpSenderReport, RtspOverUdpReportsOnTheRtcpPath)
{
    auto a = make_agent();
    UdpSink rtp_sink;
    UdpSink rtcp_sink;
    a->rtp_mode = kRtpModeRtsp;
    UdpMedium um(a.get(), 1, rtp_sink.port());
    a->media[1].rtcp_fd = rtp_udp_socket(AF_INET);
    // Must come after the UdpMedium line, which points RTCP at the RTP port plus one.
    point_rtcp_at(a.get(), 1, rtcp_sink.port());
    // Some traffic before the first report: the counts it carries are the
    // ones of the packets before it.
    a->media[1].packet_count = 3;
    a->media[1].octet_count = 4500;
    Frame f(random_body(160, 6));
    ASSERT_EQ(rtp_audio_tx(a.get(), f.data(), f.size(), 8000), 172);
    auto reports = rtcp_sink.take(1);
    ASSERT_EQ(reports.size(), 1u);
    // The packet just sent is not included: the medium now counts more, but the report still says
    // 3 and 4500.
    check_sender_report(reports[0], a->media[1], 8000, 3, 4500);
    EXPECT_EQ(rtp_sink.take(1).size(), 1u);
}

TEST(RtpSenderReport, PlainTransfersSendNoRtcp)
{
    // Both values stand for transfers outside RTSP. The RTCP socket and address are valid, so a
    // report would arrive if one were sent.
    for (int mode : { 0, 1 }) {
        auto a = make_agent();
        UdpSink rtp_sink;
        UdpSink rtcp_sink;
        a->rtp_mode = mode;
        UdpMedium um(a.get(), 0, rtp_sink.port());
        a->media[0].rtcp_fd = rtp_udp_socket(AF_INET);
        point_rtcp_at(a.get(), 0, rtcp_sink.port());
        Frame f(random_body(8000, 8));
        for (int i = 0; i < 5; ++i) {
            ASSERT_GT(rtp_mp4_video_tx(a.get(), f.data(), f.size(), uint32_t(i)), 0);
        }
        // 8000 bytes go out as 6 packets, and 5 frames make 30.
        EXPECT_EQ(rtp_sink.take(30).size(), 30u);
        // No waiting is needed, because a first report would have gone out ahead of the packets
        // already received.
        EXPECT_TRUE(rtcp_sink.take(0, 0ms).empty());
        EXPECT_EQ(a->media[0].sr_sent, 0);
    }
}

TEST(RtpSenderReport, DueByVolumeAndTime)
{
    struct Case {
        int sr_sent;
        uint32_t octets_since;
        uint64_t us_since;
        bool due;
    };
    // The first report is due at once. Later ones need at least 5600 bytes and more than 5
    // seconds, both together: 5599 bytes are too few even after a minute, and 5600 bytes at
    // exactly 5 seconds are one microsecond early.
    const Case cases[] = {
        { 0, 0, 0, true },
        { 1, 5599, 60'000'000, false },
        { 1, 5600, 5'000'000, false },
        { 1, 5600, 5'000'001, true },
        { 1, 100000, 1'000'000, false },
    };
    // Microseconds on the NTP scale, which starts in 1900: 3.9e15 us are 3.9e9 seconds.
    const uint64_t base = 3'900'000'000'000'000ull;
    for (const auto& c : cases) {
        RtpStream m {};
        m.sr_sent = c.sr_sent;
        m.sr_time = base;
        m.sr_octets = 0xFFFFF000u; // the counters wrap
        // The sum wraps at 32 bits: 0xFFFFF000 + 5600 gives 1504. Only an unsigned difference of
        // the two counters gets the 5600 back.
        m.octet_count = m.sr_octets + c.octets_since;
        EXPECT_EQ(rtp_sr_due(m, base + c.us_since), c.due) << c.octets_since << " " << c.us_since;
    }
    // A wall clock that stepped back does not silence the reports.
    RtpStream m {};
    m.sr_sent = 1;
    m.sr_time = base;
    m.octet_count = 10000;
    // The clock reads one hour before the last report. 10000 bytes have been sent since, so the
    // volume condition is met.
    EXPECT_TRUE(rtp_sr_due(m, base - 3'600'000'000ull));
}

TEST(RtpSenderReport, TenSecondsOfAudioGiveAReportAbout5sApart)
{
    // 1000 bytes every 20 ms for 10 s, on a simulated clock.
    RtpStream m {};
    const uint64_t start = 3'900'000'000'000'000ull;
    std::vector<uint64_t> sent_at;
    for (uint64_t t = 0; t <= 10'000'000; t += 20'000) {
        if (rtp_sr_due(m, start + t)) {
            sent_at.push_back(t);
            // These three fields are the state kept between reports. rtp_sr_due only reads the
            // stream, so whoever sends the report has to update them.
            m.sr_sent = 1;
            m.sr_octets = m.octet_count;
            m.sr_time = start + t;
        }
        m.octet_count += 1000;
    }
    // The first is due at 0. At 5.00 s the limit is not yet exceeded, so the second comes at 5.02
    // s, and a third would fall after the 10 seconds.
    ASSERT_EQ(sent_at.size(), 2u);
    EXPECT_EQ(sent_at[0], 0u);
    EXPECT_GT(sent_at[1], 5'000'000u);
    EXPECT_LE(sent_at[1], 5'020'000u);
}

TEST(RtpSenderReport, NtpTimeFields)
{
    RtpStream m {};
    m.ssrc = 0xCAFEBABE;
    m.packet_count = 12;
    m.octet_count = 3456;
    uint8_t out[60];
    // The time splits into whole seconds and a fraction in units of 1/2^32 s: 500000 us is half a
    // second, so 0x80000000.
    rtp_sr_fill(m, 3'900'000'000ull * 1'000'000 + 500'000, 777, out);
    const Bytes sr(out, out + 60);
    check_sender_report(sr, m, 777, 12, 3456);
    EXPECT_EQ(be32(out + 8), 3'900'000'000u);
    EXPECT_EQ(be32(out + 12), 0x80000000u);
    rtp_sr_fill(m, 3'900'000'000ull * 1'000'000 + 1, 777, out);
    EXPECT_EQ(be32(out + 12), 4294u); // 2^32 / 10^6, truncated
}

TEST(RtcpBuild, UdpWithoutRtcpSocketFails)
{
    auto a = make_agent();
    // 4 bytes are left free in front of the 60-byte report, the space an interleave prefix takes
    // over TCP.
    uint8_t buf[4 + 60] {};
    EXPECT_EQ(rtcp_build(a.get(), 0, buf + 4, 60), -1);
}

// ---------------------------------------------------------------------------
// The shared TCP stream.

// A connected stream pair whose sending end (sv[0]) has a small buffer that
// is already full: a write on it waits until the other end reads.
bool stuffed_pair(int sv[2])
{
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        return false;
    }
    const int small = 4096;
    // A small buffer fills after little data, which keeps the loop below short.
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    Bytes junk(4096, 0x55);
    for (int i = 0; i < 10000; ++i) {
        // MSG_DONTWAIT makes send fail once the buffer is full instead of blocking here. The fixed
        // number of rounds ends the loop in any case.
        if (send(sv[0], junk.data(), junk.size(), MSG_DONTWAIT) < 0) {
            break;
        }
    }
    // Both descriptors now belong to the caller, who has to close them.
    return true;
}

TEST(RtpTcp, ClearingRunningEndsABlockedWrite)
{
    auto a = make_agent();
    int sv[2];
    ASSERT_TRUE(stuffed_pair(sv));
    a->rtp_tcp = true;
    a->media[0].fd = sv[0];
    // Both media write to the same descriptor, so the two sends below also compete with each other
    // for the stream.
    a->media[1].fd = sv[0];
    Frame single(random_body(1400, 9));
    Frame frame(random_body(60000, 9));
    auto pending = std::async(std::launch::async, [&] { return rtp_build(a.get(), 0, single.data(), 1400, 5, 1); });
    auto batched = std::async(std::launch::async, [&] { return rtp_audio_tx(a.get(), frame.data(), frame.size(), 5); });
    // A timeout is the wanted result: the write must really be waiting before running is cleared.
    EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
    a->running = false;
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    // Both sends have to end before the descriptors are closed, since they use them and the frames
    // until then.
    ASSERT_EQ(batched.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(pending.get(), -1);
    EXPECT_EQ(batched.get(), -1);
    close(sv[0]);
    close(sv[1]);
}

TEST(RtpTcp, AReceiverThatStopsReadingFailsTheWrite)
{
    vxtest::LogCapture log;
    auto a = make_agent();
    int sv[2];
    ASSERT_TRUE(stuffed_pair(sv));
    a->rtp_tcp = true;
    a->media[0].fd = sv[0];
    Frame f(random_body(1400, 9));
    const auto start = std::chrono::steady_clock::now();
    auto pending = std::async(std::launch::async, [&] { return rtp_build(a.get(), 0, f.data(), 1400, 5, 1); });
    // Allows 3 seconds beyond the stall limit. The result is stored and not asserted at once,
    // because leaving the test now would block in the future's destructor while the write still
    // waits.
    const bool ended = pending.wait_for(std::chrono::milliseconds(kRtpTcpStallMs) + 3s) == std::future_status::ready;
    const auto took = std::chrono::steady_clock::now() - start;
    a->running = false; // ends the write if it is still waiting
    ASSERT_TRUE(ended) << "the write still waits on a receiver that stopped reading";
    EXPECT_EQ(pending.get(), -1);
    // The lower limit matters as well: a slow receiver must get its time. 100 ms are allowed for
    // timer differences.
    EXPECT_GE(took, std::chrono::milliseconds(kRtpTcpStallMs - 100)) << "given up while it could still go on";
    EXPECT_TRUE(log.has("[ERROR] rtp_tcp_tx, no progress for 3000 ms")) << log.text();
    close(sv[0]);
    close(sv[1]);
}

TEST(RtpTcp, MediaSharingAStreamNeverInterleaveTheirBytes)
{
    auto a = make_agent();
    TcpSink sink;
    a->rtp_tcp = true;
    // Three media share one descriptor and differ only by channel, as in RTSP over a single
    // connection.
    a->media[0].fd = sink.writer();
    a->media[1].fd = sink.writer();
    a->media[2].fd = sink.writer();
    // A small send buffer makes writes come back short, where another
    // writer could slip in.
    const int small = 4096;
    setsockopt(sink.writer(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    constexpr int kFrames = 60;
    // Video as large fragmented frames, audio and metadata as small ones,
    // all at once from three threads, as the send threads do.
    Bytes video_frame = { 0, 0, 0, 1, 0x65 };
    // The start code is not sent, and the type byte 0x65 is carried in the two fragment bytes.
    // That leaves 20000 body bytes, split over 15 packets.
    append(video_frame, random_body(20000, 10));
    const Bytes audio_frame = random_body(700, 11);
    const Bytes meta_frame = random_body(3000, 12);
    // Three threads may count failures at the same time.
    std::atomic<int> failures { 0 };
    auto run = [&](const Bytes& content, auto tx) {
        for (int i = 0; i < kFrames; ++i) {
            // Each send gets a new frame, so no buffer is shared between threads or used twice.
            Frame f(content);
            if (tx(a.get(), f.data(), f.size(), uint32_t(i)) < 0) {
                ++failures;
            }
        }
    };
    // std::thread copies its arguments. cref hands over a reference instead, which is valid
    // because the frames live until after the joins.
    std::thread tv(run, std::cref(video_frame), rtp_h264_video_tx);
    std::thread ta(run, std::cref(audio_frame), rtp_audio_tx);
    std::thread tm(run, std::cref(meta_frame), rtp_metadata_tx);
    tv.join();
    ta.join();
    tm.join();
    EXPECT_EQ(failures.load(), 0);

    // Each fragment adds 2 fragment bytes, a 4-byte prefix and a 12-byte RTP header, so one video
    // frame takes 20000 + 15 * 18 = 20270 bytes.
    const size_t video_bytes = (20000 + 15 * (2 + 16)) * kFrames;
    const size_t total = video_bytes + (700 + 16) * kFrames + (3000 + 3 * 16) * kFrames;
    // If one writer slipped into another's packet, the prefixes would no longer be found where the
    // lengths say, and the checks below would fail.
    const auto pkts = split_interleaved(sink.take(total));
    size_t count[3] = {};
    // Works back from the final counters to the first number sent: video used 15 * 60 = 900. The
    // cast keeps this right when the 16-bit number has wrapped.
    uint16_t next_seq[3] = { uint16_t(a->media[0].seq - 15 * kFrames), uint16_t(a->media[1].seq - kFrames),
        uint16_t(a->media[2].seq - 3 * kFrames) };
    for (const auto& p : pkts) {
        ASSERT_TRUE(p.channel == 0 || p.channel == 2 || p.channel == 4);
        // Media 0, 1 and 2 use the even channels 0, 2 and 4; the odd ones are for RTCP and stay
        // unused here.
        const int medium = p.channel / 2;
        const RtpPacket r = parse_rtp(p.packet);
        EXPECT_EQ(r.ssrc, a->media[medium].ssrc);
        // Each medium's packets arrive whole and in order.
        EXPECT_EQ(r.seq, next_seq[medium]++);
        ++count[medium];
    }
    EXPECT_EQ(count[0], 15u * kFrames);
    EXPECT_EQ(count[1], size_t(kFrames));
    EXPECT_EQ(count[2], 3u * kFrames);
}

// ---------------------------------------------------------------------------
// SRTP.

namespace {

// Two SRTP sessions with the same key, one to protect and one to decrypt, because a session policy
// works in one direction only.
struct SrtpPair {
    srtp_t tx = nullptr;
    srtp_t rx = nullptr;
    SrtpPair()
    {
        // The static makes the library start once per process, however many pairs the tests
        // create.
        static const bool ready = srtp_init() == srtp_err_status_ok;
        EXPECT_TRUE(ready);
        // The default policy takes 30 bytes: a 16-byte key followed by a 14-byte salt.
        unsigned char key[30];
        for (int i = 0; i < 30; ++i) {
            key[i] = static_cast<unsigned char>(i * 7 + 1);
        }
        srtp_policy_t pol {};
        srtp_crypto_policy_set_rtp_default(&pol.rtp);
        srtp_crypto_policy_set_rtcp_default(&pol.rtcp);
        // The policy just points at the local array, so both sessions have to be created before
        // the constructor returns.
        pol.key = key;
        pol.ssrc.type = ssrc_any_outbound;
        EXPECT_EQ(srtp_create(&tx, &pol), srtp_err_status_ok);
        pol.ssrc.type = ssrc_any_inbound;
        EXPECT_EQ(srtp_create(&rx, &pol), srtp_err_status_ok);
    }
    ~SrtpPair()
    {
        srtp_dealloc(tx);
        srtp_dealloc(rx);
    }
};

} // namespace

TEST(RtpSrtp, ProtectedPacketsAndReportsDecryptOverTcp)
{
    SrtpPair keys;
    auto a = make_agent();
    TcpSink sink;
    a->rtp_mode = kRtpModeRtsp;
    a->rtp_tcp = true;
    a->rtp_srtp = true;
    a->srtp_session[0] = keys.tx;
    a->media[0].fd = sink.writer();
    Bytes frame = { 0, 0, 0, 1, 0x65 };
    const Bytes nal_body = random_body(3000, 13);
    append(frame, nal_body);
    Frame f(frame);
    ASSERT_GT(rtp_h264_video_tx(a.get(), f.data(), f.size(), 4242), 0);
    auto pkts = split_interleaved(sink.take(60 + 14 + 3 * 16 + 3001 + 3 * 2 + 10));
    ASSERT_EQ(pkts.size(), 4u);
    // The report on channel 1, then three FU-A fragments on channel 0; the
    // interleave lengths are the protected lengths.
    EXPECT_EQ(pkts[0].channel, 1);
    // The length goes in as the protected size and comes back as the plain size.
    int len = static_cast<int>(pkts[0].packet.size());
    ASSERT_EQ(srtp_unprotect_rtcp(keys.rx, pkts[0].packet.data(), &len), srtp_err_status_ok);
    // The vector has to shrink to the plain size, because check_sender_report accepts exactly 60
    // bytes.
    pkts[0].packet.resize(size_t(len));
    check_sender_report(pkts[0].packet, a->media[0], 4242, 0, 0);
    // The fragments do not contain the NAL header as a byte of its own, so it is put in front here
    // and the two fragment bytes of each packet are dropped.
    Bytes nal = { 0x65 };
    for (size_t i = 1; i < pkts.size(); ++i) {
        EXPECT_EQ(pkts[i].channel, 0);
        len = static_cast<int>(pkts[i].packet.size());
        ASSERT_EQ(srtp_unprotect(keys.rx, pkts[i].packet.data(), &len), srtp_err_status_ok);
        pkts[i].packet.resize(size_t(len));
        const RtpPacket r = parse_rtp(pkts[i].packet);
        // The marker belongs to the last of the three fragments; index 0 was the report.
        EXPECT_EQ(r.marker, i == 3);
        nal.insert(nal.end(), r.payload.begin() + 2, r.payload.end());
    }
    Bytes want = { 0x65 };
    append(want, nal_body);
    EXPECT_EQ(nal, want);
}

TEST(RtpSrtp, ProtectedOverUdp)
{
    SrtpPair keys;
    auto a = make_agent();
    UdpSink sink;
    UdpMedium um(a.get(), 1, sink.port());
    a->rtp_srtp = true;
    a->srtp_session[1] = keys.tx;
    const Bytes body = random_body(500, 14);
    Frame f(body);
    const int r = rtp_audio_tx(a.get(), f.data(), f.size(), 1);
    auto got = sink.take(1);
    ASSERT_EQ(got.size(), 1u);
    // The return value is the protected size, not the plain 512 bytes.
    EXPECT_EQ(r, int(got[0].size()));
    EXPECT_GT(got[0].size(), 512u); // the authentication tag
    int len = static_cast<int>(got[0].size());
    ASSERT_EQ(srtp_unprotect(keys.rx, got[0].data(), &len), srtp_err_status_ok);
    got[0].resize(size_t(len));
    EXPECT_EQ(parse_rtp(got[0]).payload, body);
}

TEST(RtpSrtp, MissingSessionFails)
{
    auto a = make_agent();
    UdpSink sink;
    UdpMedium um(a.get(), 0, sink.port());
    a->rtp_srtp = true;
    // RTCP is pointed at the same sink, so a report sent without protection would show up in the
    // final check as well.
    a->media[0].rtcp_fd = rtp_udp_socket(AF_INET);
    point_rtcp_at(a.get(), 0, sink.port());
    Frame f(random_body(100, 15));
    // SRTP is switched on but has no session. The packet must be dropped with an error and not go
    // out unprotected.
    EXPECT_EQ(rtp_build(a.get(), 0, f.data(), f.size(), 1, 1), -1);
    EXPECT_EQ(rtp_mp4_video_tx(a.get(), f.data(), f.size(), 1), -1);
    uint8_t buf[64] {};
    EXPECT_EQ(rtcp_build(a.get(), 0, buf + 4, 60), -1);
    // Too large to protect on the stack.
    Frame big(random_body(kRtpSrtpMaxPayload + 1, 16));
    SrtpPair keys;
    a->srtp_session[0] = keys.tx;
    // The session exists now, so the size alone causes the refusal: one byte more than the limit.
    EXPECT_EQ(rtp_build(a.get(), 0, big.data(), big.size(), 1, 1), -1);
    // One check for all the attempts above: none of them may have put a datagram on the wire.
    EXPECT_TRUE(sink.take(0, 0ms).empty());
}
