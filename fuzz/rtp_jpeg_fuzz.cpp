// Feeds arbitrary bytes as a JPEG picture to the RTP/JPEG packetizer over
// an interleaved stream. The frame ends exactly where the input ends, so
// any read past it shows under the sanitizers. What goes out must be whole
// RTP/JPEG packets of at most 1418 bytes whose fragments follow each other
// without gap, with the marker on the last only and the tables in the first.
// The quiet check that decides whether a source must be re-encoded agrees
// with the packetizer: it says "carried" exactly when the picture is sent.

#include "rtp_fuzz_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "rtp/rtp_jpeg_scan.h"
#include "rtp/rtp_jpeg_tx.h"

namespace {

constexpr size_t kMaxFrame = 200000;

using rtpfuzz::check;
using rtpfuzz::Stream;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const size_t len = std::min(size, kMaxFrame);
    static Stream stream;

    RtpAgent agent;
    agent.running = true;
    agent.rtp_tcp = true;
    agent.media[0].fd = stream.fds[0];
    agent.media[0].pt = 26;

    // Exactly sized, headroom in front as the send threads keep it.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kRtpFrameHeadroom + len]);
    if (len > 0) {
        std::memcpy(buf.get() + kRtpFrameHeadroom, data, len);
    }
    const int r = rtp_jpeg_video_tx(&agent, buf.get() + kRtpFrameHeadroom, static_cast<int>(len), 1);
    const std::vector<uint8_t> wire = stream.drain();
    check(r >= -1);
    check(r != -1 || wire.empty()); // a refused picture sends nothing
    const RtpJpegVerdict verdict = rtp_jpeg_check(buf.get() + kRtpFrameHeadroom, static_cast<int>(len));
    check((verdict.fit == RtpJpegFit::Carried) == (r >= 0) || len == 0);
    check(verdict.fit == RtpJpegFit::Carried
        || (verdict.reason[0] != 0 && std::memchr(verdict.reason, 0, sizeof(verdict.reason)) != nullptr));

    size_t pos = 0;
    uint32_t expect_offset = 0;
    size_t packets = 0;
    bool marker_seen = false;
    while (pos < wire.size()) {
        check(wire.size() - pos >= 4 && wire[pos] == 0x24 && wire[pos + 1] == 0);
        const size_t plen = (size_t(wire[pos + 2]) << 8) | wire[pos + 3];
        check(wire.size() - pos - 4 >= plen && plen >= 12 + 8);
        const uint8_t* p = &wire[pos + 4 + 12];
        const size_t n = plen - 12;
        check(n <= kRtpJpegMaxPayload);
        check(!marker_seen);
        marker_seen = (wire[pos + 4 + 1] & 0x80) != 0;
        const uint32_t offset = (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
        check(offset == expect_offset);
        const uint8_t type = p[4];
        check(type == 0 || type == 1 || type == 64 || type == 65);
        check(p[5] == 255 && p[6] != 0 && p[7] != 0);
        size_t header = 8 + (type >= 64 ? 4 : 0);
        if (packets == 0) {
            check(n >= header + 4 && p[header] == 0 && p[header + 1] == 0 && p[header + 2] == 0 && p[header + 3] == 128);
            header += 4 + 128;
        }
        check(n > header);
        // The fragment is the input's own bytes.
        check(offset + (n - header) <= len);
        expect_offset += static_cast<uint32_t>(n - header);
        ++packets;
        pos += 4 + plen;
    }
    check(packets == 0 || marker_seen);
    check(r <= 0 ? packets == 0 : static_cast<uint32_t>(r) == expect_offset);
    return 0;
}
