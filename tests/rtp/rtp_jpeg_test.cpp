// RTP/JPEG packetizer, fed with pictures made by the ffmpeg tool: the RFC
// 2435 headers on the wire, and a JPEG rebuilt from the payloads alone
// (headers made from type, tables and size) that decodes to the very same
// picture. Then the pictures it must refuse, truncated ones included.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "rtp/rtp_jpeg_scan.h"
#include "rtp/rtp_jpeg_tx.h"
#include "rtp/rtp_send.h"
#include "rtp_wire.h"
#include "support/log_capture.h"
#include "support/media_tools.h"
#include "support/test_util.h"

using namespace rtpwire;

namespace {

// Checks the RTP/JPEG sender against real encoder output. A picture from ffmpeg or GStreamer goes
// into the sender, whose packets travel over a loopback UDP socket and are parsed back into header
// fields, quantisation tables and scan bytes. From those pieces alone the tests assemble a new
// JPEG and compare its decoded image with that of the source. The refusal tests edit, cut or
// choose pictures so that sending fails, then look at the return value, the log and the silence on
// the socket. The capturing peer has to exist before the agent is pointed at its port, and the
// first packet has to be parsed before a picture can be rebuilt, since it alone carries the
// tables.
constexpr uint32_t kTs = 0x12345678;

// A picture made by ffmpeg from its test pattern.
Bytes make_jpeg(const vxtest::TempDir& dir, const std::string& size, const std::string& pix_fmt,
    const std::string& extra = "-huffman default")
{
    const std::string out = dir.file(size + "_" + pix_fmt + std::to_string(extra.size()) + ".jpg");
    const bool ok = vxtest::ffmpeg("-f lavfi -i testsrc2=size=" + size + " -frames:v 1 -c:v mjpeg -pix_fmt " + pix_fmt
        + " " + extra + " -f image2 '" + out + "'");
    // A failed encode is recorded but does not stop the helper. Tests that need a picture assert
    // on its contents before going on.
    EXPECT_TRUE(ok) << "ffmpeg could not make " << out;
    const std::string s = vxtest::read_file(out);
    return Bytes(s.begin(), s.end());
}

// A picture made by the GStreamer JPEG encoder, which writes 4:2:2 with
// luminance 2x1 and chrominance 1x1 (ffmpeg's 4:2:2 has luminance 2x2 and
// chrominance 1x2, which RTP/JPEG cannot describe), one DQT segment per
// table, and grayscale with a single component.
Bytes make_gst_jpeg(const vxtest::TempDir& dir, const std::string& size, const std::string& format)
{
    const std::string out = dir.file("gst_" + size + "_" + format + ".jpg");
    // The size is split at the 'x' because the caps string wants separate numbers: "640x480" gives
    // x = 3, hence width 640 and height 480.
    const auto x = size.find('x');
    const std::string caps = "video/x-raw,format=" + format + ",width=" + size.substr(0, x)
        + ",height=" + size.substr(x + 1);
    const auto r = vxtest::run({ "gst-launch-1.0", "-q", "videotestsrc", "num-buffers=1", "pattern=smpte", "!",
                                   caps, "!", "jpegenc", "!", "filesink", "location=" + out },
        std::chrono::seconds(60));
    EXPECT_EQ(r.status, 0) << "gst-launch-1.0 could not make " << out;
    // The file is read only if the encoder left one. A missing file becomes an empty picture,
    // which the parameterised tests catch with ASSERT_FALSE(jpeg.empty()).
    const std::string s = vxtest::file_exists(out) ? vxtest::read_file(out) : std::string();
    return Bytes(s.begin(), s.end());
}

// "ffmpeg" or "gst"; `extra` only applies to ffmpeg.
Bytes make_picture(const vxtest::TempDir& dir, const std::string& tool, const std::string& size,
    const std::string& format, const std::string& extra = "-huffman default")
{
    return tool == "gst" ? make_gst_jpeg(dir, size, format) : make_jpeg(dir, size, format, extra);
}

void save(const std::string& path, const Bytes& b)
{
    vxtest::write_file(path, std::string(b.begin(), b.end()));
}

// A frame that ends exactly where its bytes end (reads past it show under
// the sanitizers), with headroom in front.
class ExactFrame {
public:
    // Copies the first len bytes of content, so a caller can cut a picture short by passing a
    // smaller len. len must not exceed content.size(), because the copy reads that many bytes.
    explicit ExactFrame(const Bytes& content, size_t len)
        : buf_(new uint8_t[kRtpFrameHeadroom + len])
        , len_(static_cast<int>(len))
    {
        std::memcpy(buf_.get() + kRtpFrameHeadroom, content.data(), len);
    }
    // Points past the headroom, at the first picture byte. The allocation begins kRtpFrameHeadroom
    // bytes earlier, so this pointer must not be used to free it.
    uint8_t* data() { return buf_.get() + kRtpFrameHeadroom; }
    int size() const { return len_; }

private:
    std::unique_ptr<uint8_t[]> buf_;
    int len_;
};

// An agent whose video goes to a capturing UDP peer on loopback.
class Capture {
public:
    // sink_ is declared before agent_ and is therefore constructed first; its port is already
    // known when the body sets the destination. The socket opened here belongs to this object and
    // is closed in the destructor.
    Capture()
        : agent_(make_agent())
    {
        agent_->media[0].fd = rtp_udp_socket(AF_INET);
        EXPECT_TRUE(rtp_set_udp_dest(agent_.get(), 0, "127.0.0.1", sink_.port()));
    }
    ~Capture() { close(agent_->media[0].fd); }
    RtpAgent* agent() { return agent_.get(); }
    std::vector<RtpPacket> take(size_t count)
    {
        std::vector<RtpPacket> out;
        // With a count of zero the wait is 100 ms, enough to notice a stray packet without slowing
        // the refusal tests. Otherwise up to 5 seconds are allowed for the expected packets.
        for (const auto& d : sink_.take(count, std::chrono::milliseconds(count == 0 ? 100 : 5000))) {
            out.push_back(parse_rtp(d));
        }
        return out;
    }

private:
    UdpSink sink_;
    std::unique_ptr<RtpAgent> agent_;
};

// One parsed payload. restart_interval stays 0 for types below 64, and tables stays empty unless
// the packet has offset 0 and a q of at least 128.
struct Jpeg {
    uint32_t offset;
    uint8_t type, q, width8, height8;
    uint16_t restart_interval = 0;
    Bytes tables;
    Bytes data;
};

// Walks the headers with n as the running position: 8 bytes of main header, then 4 of restart
// header if present, then the table header and its tables if present. What is left is scan data. A
// first packet with type 1, q 255 and 128 bytes of tables has its scan starting at 8 + 4 + 128 =
// 140.
Jpeg parse_payload(const Bytes& p)
{
    Jpeg j {};
    size_t n = 8;
    if (p.size() < n) {
        throw std::runtime_error("short RTP/JPEG payload");
    }
    // The fragment offset is a 24-bit big-endian number; bytes 00 04 FE give 1278.
    j.offset = (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    j.type = p[4];
    j.q = p[5];
    j.width8 = p[6];
    j.height8 = p[7];
    // The restart header has to be skipped before the table header is looked for, because it sits
    // between the main header and the tables.
    if (j.type >= 64) {
        j.restart_interval = be16(&p[8]);
        // All ones means that both the F and L bits are set and the count is 0x3FFF, which tells
        // the receiver to reassemble the whole frame before decoding.
        EXPECT_EQ(be16(&p[10]), 0xFFFF) << "restart header F/L/count";
        n += 4;
    }
    // In-band tables belong to the fragment at offset 0 only. In later fragments the scan bytes
    // follow directly, and reading a table header there would swallow picture data. The at() calls
    // throw on a short payload instead of reading past it.
    if (j.offset == 0 && j.q >= 128) {
        EXPECT_EQ(p.at(n), 0) << "MBZ";
        EXPECT_EQ(p.at(n + 1), 0) << "precision";
        const size_t len = be16(&p.at(n + 2));
        j.tables.assign(p.begin() + long(n + 4), p.begin() + long(n + 4 + len));
        n += 4 + len;
    }
    j.data.assign(p.begin() + long(n), p.end());
    return j;
}

// JPEG segment lengths and sizes are big-endian, so 67 is written as 00 43.
void put16(Bytes& b, int v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// The receiver's side: a complete JPEG from type, tables, size and scan.
Bytes rebuild(const Jpeg& first, const Bytes& scan)
{
    Bytes j = { 0xFF, 0xD8 };
    // Table values arrive as plain runs of 64 bytes, so 128 bytes make two tables, numbered 0 and
    // 1 by their position.
    const size_t tables = first.tables.size() / 64;
    for (size_t i = 0; i < tables; ++i) {
        j.insert(j.end(), { 0xFF, 0xDB });
        // 67 counts the two length bytes, one byte for precision and id, and 64 values. The id
        // byte written next has a zero upper half, which marks 8-bit values.
        put16(j, 67);
        j.push_back(static_cast<uint8_t>(i));
        j.insert(j.end(), first.tables.begin() + long(64 * i), first.tables.begin() + long(64 * (i + 1)));
    }
    if (first.restart_interval != 0) {
        j.insert(j.end(), { 0xFF, 0xDD, 0, 4 });
        put16(j, first.restart_interval);
    }
    j.insert(j.end(), { 0xFF, 0xC0 });
    // 17 is 8 fixed bytes, the length field included, plus 3 bytes for each of 3 components.
    put16(j, 17);
    j.push_back(8);
    // Height comes before width in the frame header. Both are carried in units of 8 pixels, so 136
    // becomes 1088; a size that is not a multiple of 8 could not come back exactly.
    put16(j, first.height8 * 8);
    put16(j, first.width8 * 8);
    j.push_back(3);
    // Masking with 63 removes the restart flag, so type 65 is treated like type 1. Type 0 gets
    // luminance sampling 2x1 and any other type 2x2. Luminance uses table 0, while both
    // chrominance components use table 1, so both tables must have been sent.
    j.insert(j.end(), { 1, static_cast<uint8_t>((first.type & 63) == 0 ? 0x21 : 0x22), 0 });
    j.insert(j.end(), { 2, 0x11, 1, 3, 0x11, 1 });
    for (const auto& t : kRtpJpegStdHuffman) {
        j.insert(j.end(), { 0xFF, 0xC4 });
        // The length covers itself (2), the class and id byte (1), the 16 code counts and the
        // values.
        put16(j, 3 + 16 + t.value_count);
        j.push_back(t.class_id);
        j.insert(j.end(), t.counts, t.counts + 16);
        j.insert(j.end(), t.values, t.values + t.value_count);
    }
    // The scan header names all three components: luminance with Huffman tables 0, chrominance
    // with tables 1. The closing 0, 63, 0 is the full coefficient range that baseline JPEG
    // requires.
    j.insert(j.end(), { 0xFF, 0xDA, 0, 12, 3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0 });
    append(j, scan);
    j.insert(j.end(), { 0xFF, 0xD9 });
    return j;
}

std::string probe_size(const std::string& path)
{
    std::string s = vxtest::shell("ffprobe -v error -show_entries stream=width,height -of csv=p=0 '" + path + "'");
    // Strips the line end so that the result compares equal to a plain string such as "320,240".
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) {
        s.pop_back();
    }
    return s;
}

// Sends a picture and checks every packet; returns the first header and
// the reassembled scan data.
std::pair<Jpeg, Bytes> send_and_check(const Bytes& jpeg, int* result)
{
    Capture cap;
    Frame frame(jpeg);
    *result = rtp_jpeg_video_tx(cap.agent(), frame.data(), frame.size(), kTs);
    EXPECT_GT(*result, 0);
    const auto pkts = cap.take(size_t(*result) / 1410 + 1);
    EXPECT_FALSE(pkts.empty());
    // pkts[0] is read next, so an empty capture has to leave here. The failure is already
    // recorded, and the caller gets an empty header and scan.
    if (pkts.empty()) {
        return {};
    }
    Bytes scan;
    Jpeg first = parse_payload(pkts[0].payload);
    EXPECT_EQ(first.offset, 0u);
    EXPECT_EQ(first.tables.size(), 128u) << "luminance and chrominance tables in band";
    // 12 is the 8-byte main header plus the 4-byte table header. With 128 bytes of tables, at most
    // 1278 scan bytes fit into the first packet, or 1274 when a restart header is there too.
    EXPECT_LE(first.data.size(), size_t(1418 - 12 - 128 - (first.type >= 64 ? 4 : 0)));
    for (size_t i = 0; i < pkts.size(); ++i) {
        SCOPED_TRACE("packet " + std::to_string(i));
        const auto& p = pkts[i];
        EXPECT_LE(p.payload.size(), 1418u);
        EXPECT_EQ(p.pt, 96);
        EXPECT_EQ(p.ts, kTs);
        // The agent is expected to number its packets from 1000. The cast keeps the comparison
        // within 16 bits, as sequence numbers are.
        EXPECT_EQ(p.seq, uint16_t(1000 + i));
        EXPECT_EQ(p.marker, i + 1 == pkts.size());
        const Jpeg j = parse_payload(p.payload);
        // The offset must equal the scan bytes gathered so far, which rules out gaps, overlaps and
        // packets out of order.
        EXPECT_EQ(j.offset, scan.size());
        EXPECT_EQ(j.type, first.type);
        EXPECT_EQ(j.q, 255);
        EXPECT_EQ(j.width8, first.width8);
        EXPECT_EQ(j.height8, first.height8);
        if (i > 0) {
            EXPECT_TRUE(j.tables.empty());
            // The last packet may be shorter, so only those between the first and the last must be
            // full. The first has its own upper limit above.
            if (i + 1 < pkts.size()) {
                EXPECT_EQ(p.payload.size(), 1418u) << "full fragment";
            }
        }
        append(scan, j.data);
    }
    // The sender's return value counts scan bytes only, without any of the headers.
    EXPECT_EQ(scan.size(), size_t(*result));
    return { first, scan };
}

// A picture to encode and the header fields expected for it. width8 and height8 are the size
// divided by 8; type is 0 for 4:2:2 and 1 for 4:2:0.
struct Good {
    const char* tool;
    const char* size;
    const char* pix_fmt;
    uint8_t type;
    uint8_t width8, height8;
};

// The plain TEST cases further down share this suite name but not this fixture. They do not
// collide, because the parameterised suite is registered as Pictures/JpegSend.
class JpegSend : public ::testing::TestWithParam<Good> {};

TEST_P(JpegSend, HeadersAndRebuiltPictureDecodeToTheOriginal)
{
    const Good g = GetParam();
    vxtest::TempDir dir;
    const Bytes jpeg = make_picture(dir, g.tool, g.size, g.pix_fmt);
    ASSERT_FALSE(jpeg.empty());
    int result = 0;
    const auto [first, scan] = send_and_check(jpeg, &result);
    EXPECT_EQ(first.type, g.type);
    EXPECT_EQ(first.width8, g.width8);
    EXPECT_EQ(first.height8, g.height8);

    // The scan data is the picture's, from the end of SOS to the EOI.
    ASSERT_GE(jpeg.size(), scan.size() + 2);
    // Compares backwards from the end: the last two bytes are the EOI marker, and the scan must be
    // the bytes right before it. The size assertion above keeps the iterator inside the picture.
    EXPECT_TRUE(std::equal(scan.begin(), scan.end(), jpeg.end() - 2 - long(scan.size())));

    save(dir.file("orig.jpg"), jpeg);
    save(dir.file("rebuilt.jpg"), rebuild(first, scan));
    EXPECT_EQ(probe_size(dir.file("rebuilt.jpg")), std::string(g.size).replace(std::string(g.size).find('x'), 1, ","));
    // Decoded images are compared rather than files, because the rebuilt headers need not match
    // the encoder's byte for byte.
    const auto want = vxtest::decode_file_crcs(dir.file("orig.jpg"));
    ASSERT_EQ(want.size(), 1u);
    EXPECT_EQ(vxtest::decode_file_crcs(dir.file("rebuilt.jpg")), want);
}

// 2040 is the widest picture that fits the one-byte width field, as 2040 / 8 = 255. The other
// entries cover both types and both encoders.
INSTANTIATE_TEST_SUITE_P(Pictures, JpegSend,
    ::testing::Values(Good { "ffmpeg", "320x240", "yuvj420p", 1, 40, 30 },
        Good { "ffmpeg", "2040x1088", "yuvj420p", 1, 255, 136 }, Good { "gst", "640x480", "Y42B", 0, 80, 60 },
        Good { "gst", "176x144", "Y42B", 0, 22, 18 }, Good { "gst", "352x288", "I420", 1, 44, 36 }),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, and must be unique within the
        // suite; this one yields for example "ffmpeg_yuvj420p_320x240".
        return std::string(info.param.tool) + "_" + info.param.pix_fmt + "_" + info.param.size;
    });

// Swaps the picture's two DQT segments (ids stay with their bytes): the
// luminance table must still go first.
TEST(JpegSend, TablesFollowTheComponentsNotTheFileOrder)
{
    vxtest::TempDir dir;
    const Bytes jpeg = make_gst_jpeg(dir, "320x240", "I420");
    size_t dqt = 0;
    while (dqt + 1 < jpeg.size() && !(jpeg[dqt] == 0xFF && jpeg[dqt + 1] == 0xDB)) {
        ++dqt;
    }
    // A segment with one 8-bit table takes 69 bytes: 2 for the marker and 67 by its length field.
    // Two adjacent ones take 138. The checks that follow confirm this layout, because the swap
    // relies on equal sizes to leave the rest of the file in place.
    ASSERT_LT(dqt + 138, jpeg.size());
    ASSERT_EQ(be16(&jpeg[dqt + 2]), 67);
    ASSERT_EQ(jpeg[dqt + 69], 0xFF);
    ASSERT_EQ(jpeg[dqt + 70], 0xDB);
    ASSERT_EQ(jpeg[dqt + 4], 0);
    ASSERT_EQ(jpeg[dqt + 69 + 4], 1);
    const Bytes seg0(jpeg.begin() + long(dqt), jpeg.begin() + long(dqt + 69));
    const Bytes seg1(jpeg.begin() + long(dqt + 69), jpeg.begin() + long(dqt + 138));
    // If both tables held the same values, the order check below would pass whichever one went
    // first.
    ASSERT_NE(Bytes(seg0.begin() + 5, seg0.end()), Bytes(seg1.begin() + 5, seg1.end()));
    Bytes swapped = jpeg;
    std::copy(seg1.begin(), seg1.end(), swapped.begin() + long(dqt));
    std::copy(seg0.begin(), seg0.end(), swapped.begin() + long(dqt + 69));

    int result = 0;
    const auto [first, scan] = send_and_check(swapped, &result);
    ASSERT_EQ(first.tables.size(), 128u);
    // The first 5 bytes of a segment are marker, length and id; the 64 values follow. Table 0 must
    // lead although its segment now comes second in the file.
    EXPECT_EQ(Bytes(first.tables.begin(), first.tables.begin() + 64), Bytes(seg0.begin() + 5, seg0.end()));
    save(dir.file("orig.jpg"), jpeg);
    save(dir.file("rebuilt.jpg"), rebuild(first, scan));
    EXPECT_EQ(vxtest::decode_file_crcs(dir.file("rebuilt.jpg")), vxtest::decode_file_crcs(dir.file("orig.jpg")));
}

// ffmpeg gives both chrominance components the luminance table and writes
// it once: it goes twice, so that the receiver's table 1 exists.
TEST(JpegSend, OneSharedTableIsSentForBothComponents)
{
    vxtest::TempDir dir;
    const Bytes jpeg = make_jpeg(dir, "160x120", "yuvj420p");
    size_t dqt = 0;
    while (dqt + 1 < jpeg.size() && !(jpeg[dqt] == 0xFF && jpeg[dqt + 1] == 0xDB)) {
        ++dqt;
    }
    ASSERT_LT(dqt + 69, jpeg.size());
    // A segment holding two 8-bit tables would have length 2 + 2 * 65 = 132, so 67 proves there is
    // just one here.
    ASSERT_EQ(be16(&jpeg[dqt + 2]), 67) << "a single table";
    int result = 0;
    const auto [first, scan] = send_and_check(jpeg, &result);
    ASSERT_EQ(first.tables.size(), 128u);
    EXPECT_EQ(Bytes(first.tables.begin(), first.tables.begin() + 64), Bytes(jpeg.begin() + long(dqt + 5), jpeg.begin() + long(dqt + 69)));
    EXPECT_EQ(Bytes(first.tables.begin(), first.tables.begin() + 64), Bytes(first.tables.begin() + 64, first.tables.end()));
}

TEST(JpegSend, WithoutEoiEverythingAfterTheScanHeaderGoes)
{
    vxtest::TempDir dir;
    const Bytes jpeg = make_jpeg(dir, "320x240", "yuvj420p");
    const Bytes cut(jpeg.begin(), jpeg.end() - 2);
    int result = 0;
    const auto [first, scan] = send_and_check(cut, &result);
    EXPECT_TRUE(std::equal(scan.begin(), scan.end(), cut.end() - long(scan.size())));
    // Taking the last result bytes ties the return value to the data: with no end marker, the scan
    // must run to the very last byte of the frame.
    EXPECT_EQ(scan, Bytes(cut.end() - result, cut.end()));
}

TEST(JpegSend, RestartIntervalGoesAsTypePlus64WithRestartHeader)
{
    vxtest::TempDir dir;
    Bytes jpeg = make_jpeg(dir, "320x240", "yuvj420p");
    // A restart interval segment of length 4 with interval 0x000A = 10, placed right after the two
    // SOI bytes. Only the headers change and the scan is not encoded anew to match, so the test
    // checks header fields and does not decode the result.
    const Bytes dri = { 0xFF, 0xDD, 0x00, 0x04, 0x00, 0x0A };
    jpeg.insert(jpeg.begin() + 2, dri.begin(), dri.end());
    int result = 0;
    const auto [first, scan] = send_and_check(jpeg, &result);
    EXPECT_EQ(first.type, 65);
    EXPECT_EQ(first.restart_interval, 10);
}

TEST(JpegSend, EmptyScanSendsNothing)
{
    vxtest::TempDir dir;
    Bytes jpeg = make_jpeg(dir, "64x64", "yuvj420p");
    const Bytes cut = [&] {
        // Keep the headers up to the end of SOS, then EOI.
        size_t sos = 0;
        while (!(jpeg[sos] == 0xFF && jpeg[sos + 1] == 0xDA)) {
            ++sos;
        }
        // The SOS length field counts itself but not the marker, hence the extra 2 to reach the
        // end of the segment.
        Bytes b(jpeg.begin(), jpeg.begin() + long(sos + 2 + be16(&jpeg[sos + 2])));
        b.insert(b.end(), { 0xFF, 0xD9 });
        return b;
    }();
    Capture cap;
    ExactFrame f(cut, cut.size());
    // An empty scan yields 0, not -1: there was nothing to send, which is distinct from a refusal.
    EXPECT_EQ(rtp_jpeg_video_tx(cap.agent(), f.data(), f.size(), kTs), 0);
    EXPECT_TRUE(cap.take(0).empty());
}

TEST(JpegSend, FailedSendEndsTheFrame)
{
    vxtest::TempDir dir;
    const Bytes jpeg = make_jpeg(dir, "320x240", "yuvj420p");
    auto agent = make_agent();
    // Sending on descriptor -1 fails at once. Capture is not used here, as it would open a working
    // socket.
    agent->media[0].fd = -1;
    Frame frame(jpeg);
    EXPECT_EQ(rtp_jpeg_video_tx(agent.get(), frame.data(), frame.size(), kTs), -1);
    EXPECT_EQ(agent->media[0].packet_count, 1u) << "nothing after the first failure";
}

// A picture the sender must turn down. log holds the expected message or just its beginning, so
// entries can stop before the variable or lengthy part.
struct Refused {
    const char* name;
    const char* tool;
    const char* size;
    const char* pix_fmt;
    const char* extra;
    const char* log;
    RtpJpegFit fit; // what a re-encode at the same size would do about it
};

class JpegRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(JpegRefused, IsLoggedAndNothingIsSent)
{
    const Refused r = GetParam();
    vxtest::TempDir dir;
    const Bytes jpeg = make_picture(dir, r.tool, r.size, r.pix_fmt, r.extra);
    ASSERT_FALSE(jpeg.empty());
    vxtest::LogCapture log;
    Capture cap;
    ExactFrame f(jpeg, jpeg.size());
    EXPECT_EQ(rtp_jpeg_video_tx(cap.agent(), f.data(), f.size(), kTs), -1);
    EXPECT_TRUE(cap.take(0).empty());
    EXPECT_TRUE(log.has(r.log)) << log.text();
}

// The quiet check behind the choice to re-encode tells the same reason,
// and tells apart what a baseline picture of the same size would cure.
TEST_P(JpegRefused, QuietCheckGivesTheReasonAndWhetherReencodingHelps)
{
    const Refused r = GetParam();
    vxtest::TempDir dir;
    const Bytes jpeg = make_picture(dir, r.tool, r.size, r.pix_fmt, r.extra);
    ASSERT_FALSE(jpeg.empty());
    vxtest::LogCapture log;
    ExactFrame f(jpeg, jpeg.size());
    const RtpJpegVerdict v = rtp_jpeg_check(f.data(), f.size());
    EXPECT_EQ(v.fit, r.fit);
    EXPECT_EQ(log.text(), "") << "the check logs nothing";
    // The verdict's reason comes without the function name that the log line starts with. Adding
    // it lets both tests share one expected text.
    const std::string line = std::string("rtp_jpeg_video_tx, ") + v.reason;
    // rfind with position 0 can match only at the start, which makes this a "begins with" test.
    EXPECT_EQ(line.rfind(r.log, 0), 0u) << line;
}

// The fit follows from what a new encode at the same size can change. Component count, sampling
// and Huffman tables can be cured, so those are Reencode. Size cannot: 2048 / 8 = 256 and 2056 / 8
// = 257 do not fit one byte, so those are Refused.
INSTANTIATE_TEST_SUITE_P(Pictures, JpegRefused,
    ::testing::Values(
        Refused { "Gray", "gst", "320x240", "GRAY8", "",
            "rtp_jpeg_video_tx, Only 3-component (YCbCr) pictures are supported, picture has 1. Aborted!", RtpJpegFit::Reencode },
        Refused { "Yuv444", "gst", "320x240", "Y444", "",
            "rtp_jpeg_video_tx, Luminance sampling 1x1 is neither 4:2:2 (2x1) nor 4:2:0 (2x2). Aborted!", RtpJpegFit::Reencode },
        Refused { "ChromaOneByTwo", "ffmpeg", "320x240", "yuvj422p", "-huffman default",
            "rtp_jpeg_video_tx, Only 1x1 chroma blocks are supported. Aborted!", RtpJpegFit::Reencode },
        Refused { "OptimalHuffman", "ffmpeg", "320x240", "yuvj420p", "-huffman optimal",
            "rtp_jpeg_video_tx, RFC 2435 requires standard Huffman tables for jpeg", RtpJpegFit::Reencode },
        Refused { "Wide", "ffmpeg", "2048x64", "yuvj420p", "-huffman default",
            "rtp_jpeg_video_tx, Picture size 2048x64 cannot be sent", RtpJpegFit::Refused },
        Refused { "Tall", "gst", "64x2056", "Y42B", "",
            "rtp_jpeg_video_tx, Picture size 64x2056 cannot be sent", RtpJpegFit::Refused }),
    [](const auto& info) { return std::string(info.param.name); });

// A baseline picture is carried; one whose frame header names another
// coding process (progressive, here) is to be re-encoded; a cut one is
// refused, re-encoding would not help it.
TEST(JpegCheck, CarriedReencodedOrRefused)
{
    vxtest::TempDir dir;
    const Bytes jpeg = make_jpeg(dir, "64x64", "yuvj420p");
    size_t sof = 0;
    while (!(jpeg.at(sof) == 0xFF && jpeg.at(sof + 1) == 0xC0)) {
        ++sof;
    }
    Bytes progressive = jpeg;
    // Changing the marker byte alone is enough, since the coding process is judged from it; the
    // rest of the picture stays baseline.
    progressive[sof + 1] = 0xC2;
    // Six bytes from the marker on leave marker, length, precision and the first half of the
    // height, so the size cannot be read.
    const Bytes cut(jpeg.begin(), jpeg.begin() + long(sof + 6));
    vxtest::LogCapture log;
    for (const auto& [bytes, fit] : { std::pair { jpeg, RtpJpegFit::Carried },
             std::pair { progressive, RtpJpegFit::Reencode }, std::pair { cut, RtpJpegFit::Refused } }) {
        ExactFrame f(bytes, bytes.size());
        EXPECT_EQ(rtp_jpeg_check(f.data(), f.size()).fit, fit) << rtp_jpeg_check(f.data(), f.size()).reason;
    }
    const RtpJpegVerdict v = rtp_jpeg_check(progressive.data(), int(progressive.size()));
    EXPECT_STREQ(v.reason, "Only baseline JPEG (SOF0) is supported, found SOF2. Aborted!");
    // Its size is read all the same: the re-encoder is made for it.
    EXPECT_EQ(v.width, 64);
    EXPECT_EQ(v.height, 64);
    EXPECT_EQ(log.text(), "");
}

// Every cut of a picture inside its headers is refused without a read past
// the cut (the frame ends exactly there; the sanitizer build watches).
TEST(JpegRefused, EveryTruncatedHeader)
{
    vxtest::TempDir dir;
    const Bytes jpeg = make_gst_jpeg(dir, "320x240", "Y42B");
    size_t sos = 0;
    while (!(jpeg.at(sos) == 0xFF && jpeg.at(sos + 1) == 0xDA)) {
        ++sos;
    }
    // The first byte after the scan header. The loop stops one short of it, so each cut lacks at
    // least one header byte.
    const size_t scan_start = sos + 2 + be16(&jpeg[sos + 2]);
    vxtest::LogCapture log;
    Capture cap;
    for (size_t len = 1; len < scan_start; ++len) {
        ExactFrame f(jpeg, len);
        ASSERT_EQ(rtp_jpeg_video_tx(cap.agent(), f.data(), f.size(), kTs), -1) << "cut at " << len;
    }
    EXPECT_TRUE(cap.take(0).empty());
    // Over all the cuts both messages must have appeared, which shows that more than one length
    // check was reached.
    EXPECT_TRUE(log.has("rtp_jpeg_video_tx, Too short JPEG header. Aborted!"));
    EXPECT_TRUE(log.has("rtp_jpeg_video_tx, Insufficient data. Aborted!"));
}

// Segment lengths that point past the frame or contradict the component
// count are refused.
TEST(JpegRefused, LyingSegments)
{
    vxtest::TempDir dir;
    const Bytes jpeg = make_jpeg(dir, "64x64", "yuvj420p");
    // Returns the position of the first 0xFF byte followed by m. If there is none, at() throws and
    // the test fails instead of running off the end.
    auto find = [&](uint8_t m) {
        size_t i = 0;
        while (!(jpeg.at(i) == 0xFF && jpeg.at(i + 1) == m)) {
            ++i;
        }
        return i;
    };
    // Overwrites bytes at a fixed position without changing the picture's length, so the other
    // offsets stay valid.
    struct Edit {
        const char* what;
        size_t at;
        std::vector<uint8_t> bytes;
        const char* log;
    };
    // Offsets from the SOF marker: length at 2, height at 5, width at 7, component count at 9,
    // then 3 bytes per component from 10. So sof + 10 + 3 + 1 is the sampling byte of the second
    // component. Claiming 4 components needs a length of 8 + 12 = 20 where the segment says 17. In
    // "0x64" the zero is the width and 64 the height.
    const size_t sof = find(0xC0), dqt = find(0xDB), sos = find(0xDA);
    const std::vector<Edit> edits = {
        { "SOF claims 4 components", sof + 9, { 4 }, "Too short JPEG header" },
        { "SOF claims 1 component", sof + 9, { 1 }, "Only 3-component" },
        { "SOF length below its components", sof + 2, { 0, 8 }, "Too short JPEG header" },
        { "DQT length past the frame", dqt + 2, { 0xFF, 0xF0 }, "Too short JPEG header" },
        { "DQT with 16-bit table", dqt + 4, { 0x10 }, "Only 8-bit precision is supported" },
        { "DQT table id 5", dqt + 4, { 0x05 }, "Invalid number of quantisation tables" },
        { "SOS with 1 component", sos + 4, { 1 }, "Only one interleaved scan" },
        { "chroma 2x1", sof + 10 + 3 + 1, { 0x21 }, "Only 1x1 chroma blocks are supported. Aborted!" },
        { "zero width", sof + 7, { 0, 0 }, "Picture size 0x64 cannot be sent" },
        { "progressive", sof + 1, { 0xC2 }, "Only baseline JPEG (SOF0) is supported, found SOF2" },
    };
    for (const auto& e : edits) {
        SCOPED_TRACE(e.what);
        // Every edit starts from the intact picture, and has its own log and capture, so a message
        // or packet from an earlier edit cannot satisfy or spoil a later one.
        Bytes b = jpeg;
        std::copy(e.bytes.begin(), e.bytes.end(), b.begin() + long(e.at));
        vxtest::LogCapture log;
        Capture cap;
        ExactFrame f(b, b.size());
        EXPECT_EQ(rtp_jpeg_video_tx(cap.agent(), f.data(), f.size(), kTs), -1);
        EXPECT_TRUE(cap.take(0).empty());
        EXPECT_TRUE(log.has(e.log)) << log.text();
    }
}

} // namespace
