// RTP/JPEG packetizer: every packet is built in a buffer of its own (main
// header, restart header, first-packet quantization tables, then a piece
// of the scan data) with room in front for what rtp_build writes.

#include "rtp/rtp_jpeg_tx.h"

#include <cstring>

#include "rtp/rtp_jpeg_scan.h"
#include "rtp/rtp_send.h"

namespace {

constexpr int kMainHeader = 8;
constexpr int kRestartHeader = 4;
constexpr int kQuantHeader = 4;
constexpr int kQ = 255;
constexpr int kTablesLength = 2 * 64;

int put_headers(uint8_t* p, const RtpJpegPicture& pic, int offset, bool first)
{
    p[0] = 0; // type-specific
    p[1] = static_cast<uint8_t>(offset >> 16);
    p[2] = static_cast<uint8_t>(offset >> 8);
    p[3] = static_cast<uint8_t>(offset);
    p[4] = pic.type;
    p[5] = kQ;
    p[6] = pic.width8;
    p[7] = pic.height8;
    int n = kMainHeader;
    if (pic.restart_interval != 0) {
        // Fragments need not end on restart intervals: F and L set, the
        // count at its "not aligned" value.
        p[n] = static_cast<uint8_t>(pic.restart_interval >> 8);
        p[n + 1] = static_cast<uint8_t>(pic.restart_interval);
        p[n + 2] = 0xFF;
        p[n + 3] = 0xFF;
        n += kRestartHeader;
    }
    if (first) {
        p[n] = 0;     // MBZ
        p[n + 1] = 0; // 8-bit tables
        p[n + 2] = static_cast<uint8_t>(kTablesLength >> 8);
        p[n + 3] = static_cast<uint8_t>(kTablesLength);
        std::memcpy(p + n + kQuantHeader, pic.qtables, kTablesLength);
        n += kQuantHeader + kTablesLength;
    }
    return n;
}

} // namespace

int rtp_jpeg_video_tx(RtpAgent* agent, uint8_t* frame, int length, uint32_t timestamp)
{
    if (frame == nullptr || length <= 0) {
        return 0;
    }
    RtpJpegPicture pic;
    if (!rtp_jpeg_scan(frame, length, &pic)) {
        return -1;
    }
    const int total = pic.scan_end - pic.scan_start;
    const uint8_t* scan = frame + pic.scan_start;

    uint8_t buffer[kRtpBuildHeadroom + kRtpJpegMaxPayload];
    uint8_t* payload = buffer + kRtpBuildHeadroom;
    int offset = 0;
    while (offset < total) {
        const int header = put_headers(payload, pic, offset, offset == 0);
        const int room = kRtpJpegMaxPayload - header;
        const int take = total - offset < room ? total - offset : room;
        std::memcpy(payload + header, scan + offset, static_cast<size_t>(take));
        const bool last = offset + take == total;
        if (rtp_build(agent, MEDIA_KIND_VIDEO, payload, header + take, timestamp, last ? 1 : 0) < 0) {
            return -1;
        }
        offset += take;
    }
    return total;
}
