// Motion JPEG (RFC 2435): each picture is rebuilt as a complete JPEG file,
// the headers made from the RTP/JPEG type, size, restart interval and
// quantization tables (in-band or computed from Q), then the scan data of
// every fragment in offset order.
//
// A fragment whose offset is not where the scan data so far ends (a lost or
// reordered packet, or a picture whose first packet never came) ends the
// picture: splicing the scan data around a hole would hand on a corrupt
// picture.

#include <cstring>

#include "base/byte_util.h"
#include "base/log.h"
#include "base/log_limit.h"
#include "rtp/rtp_depack.h"
#include "rtp/rtp_depack_internal.h"
#include "rtp/rtp_jpeg_scan.h"

namespace {

constexpr const char* kTag = "mjpeg_data_rx";
constexpr int kMainHeader = 8;
constexpr int kRestartHeader = 4;
constexpr int kQuantHeader = 4;
constexpr int kTable = 64;
constexpr int kEoiLen = 2;
constexpr int kMaxSide = 0xFFFF;

// RFC 2435 Appendix A, zig-zag order.
constexpr uint8_t kLumaQuant[kTable] = {
    16, 11, 12, 14, 12, 10, 16, 14, 13, 14, 18, 17, 16, 19, 24, 40,
    26, 24, 22, 22, 24, 49, 35, 37, 29, 40, 58, 51, 61, 60, 57, 51,
    56, 55, 64, 72, 92, 78, 64, 68, 87, 69, 55, 56, 80, 109, 81, 87,
    95, 98, 103, 104, 103, 62, 77, 113, 121, 112, 100, 120, 92, 101, 103, 99,
};
constexpr uint8_t kChromaQuant[kTable] = {
    17, 18, 18, 24, 21, 24, 47, 26, 26, 47, 99, 66, 56, 66, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
};

constexpr uint8_t kApp0[] = { 0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01,
    0x00, 0x01, 0x00, 0x00 };
constexpr uint8_t kSos[] = { 0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00 };

struct Picture {
    uint8_t type;
    int width;
    int height;
    uint16_t restartInterval;
    const uint8_t* tables; // luminance table, then chrominance when two
    int tablesLen;         // 64 or 128
};

class Writer {
public:
    explicit Writer(uint8_t* p)
        : p_(p)
    {
    }
    void bytes(const uint8_t* b, int n)
    {
        std::memcpy(p_ + n_, b, static_cast<size_t>(n));
        n_ += n;
    }
    void u8(int v) { p_[n_++] = static_cast<uint8_t>(v); }
    void u16(int v)
    {
        u8(v >> 8);
        u8(v);
    }
    void marker(uint8_t m)
    {
        u8(0xFF);
        u8(m);
    }
    int size() const { return n_; }

private:
    uint8_t* p_;
    int n_ = 0;
};

void make_tables(int q, uint8_t* out)
{
    if (q > 99) {
        q = 99;
    }
    const int factor = q == 0 ? 5000 : q < 50 ? 5000 / q : 200 - 2 * q;
    for (int i = 0; i < kTable; ++i) {
        const int l = (factor * kLumaQuant[i] + 50) / 100;
        const int c = (factor * kChromaQuant[i] + 50) / 100;
        out[i] = static_cast<uint8_t>(l < 1 ? 1 : l > 255 ? 255 : l);
        out[kTable + i] = static_cast<uint8_t>(c < 1 ? 1 : c > 255 ? 255 : c);
    }
}

int write_headers(uint8_t* out, const Picture& pic)
{
    Writer w(out);
    w.marker(0xD8);
    w.bytes(kApp0, sizeof kApp0);
    if (pic.restartInterval != 0) {
        w.marker(0xDD);
        w.u16(4);
        w.u16(pic.restartInterval);
    }
    const int tables = pic.tablesLen / kTable;
    for (int t = 0; t < tables; ++t) {
        w.marker(0xDB);
        w.u16(kTable + 3);
        w.u8(t);
        w.bytes(pic.tables + t * kTable, kTable);
    }
    const int chromaTable = tables == 2 ? 1 : 0;
    w.marker(0xC0);
    w.u16(17);
    w.u8(8);
    w.u16(pic.height);
    w.u16(pic.width);
    w.u8(3);
    w.u8(1);
    w.u8((pic.type & 1) ? 0x22 : 0x21);
    w.u8(0);
    for (int c = 2; c <= 3; ++c) {
        w.u8(c);
        w.u8(0x11);
        w.u8(chromaTable);
    }
    // Luminance DC, luminance AC, chrominance DC, chrominance AC.
    for (const int i : { 0, 2, 1, 3 }) {
        const RtpJpegHuffmanTable& t = kRtpJpegStdHuffman[i];
        w.marker(0xC4);
        w.u16(3 + 16 + t.value_count);
        w.u8(t.class_id);
        w.bytes(t.counts, 16);
        w.bytes(t.values, t.value_count);
    }
    w.bytes(kSos, sizeof kSos);
    return w.size();
}

// Size of the picture in pixels; false, logged, when RTP/JPEG gives none
// and the session description neither.
bool picture_size(const MjpegDepacketizer& d, uint8_t width8, uint8_t height8, Picture* pic)
{
    pic->width = width8 != 0 ? width8 * 8 : d.defaultWidth;
    pic->height = height8 != 0 ? height8 * 8 : d.defaultHeight;
    if (pic->width <= 0 || pic->height <= 0 || pic->width > kMaxSide || pic->height > kMaxSide) {
        LOG_LIMITED(LL_ERROR, "%s, Picture size %dx%d cannot be described. Dropped!\r\n", kTag, pic->width,
            pic->height);
        return false;
    }
    return true;
}

// Starts a picture from its first packet: headers into buf. Returns where
// the scan data starts in the payload, or -1 when the picture is refused.
int start_picture(MjpegDepacketizer& d, const uint8_t* p, int n, int pos, uint16_t restart)
{
    d.curLen = 0;
    d.headerLen = 0;
    Picture pic { p[4], 0, 0, restart, nullptr, 0 };
    // Types 0 and 1 (and their restart variants 64 and 65) are the only
    // ones with a fixed meaning; anything else would get a wrong header.
    if ((pic.type & 0x3F) > 1 || pic.type >= 128) {
        LOG_LIMITED(LL_ERROR, "%s, Unsupported RTP/JPEG type %d. Dropped!\r\n", kTag, pic.type);
        return -1;
    }
    if (!picture_size(d, p[6], p[7], &pic)) {
        return -1;
    }
    const int q = p[5];
    uint8_t computed[2 * kTable];
    if (q >= 128) {
        // The table header is there even when it carries no tables.
        if (n < pos + kQuantHeader) {
            return -1;
        }
        const int mbz = p[pos];
        const int precision = p[pos + 1];
        const int len = rd_be16(p + pos + 2);
        pos += kQuantHeader;
        if (mbz == 0 && len != 0) {
            if (n < pos + len) {
                return -1;
            }
            if (precision != 0 || (len != kTable && len != 2 * kTable)) {
                LOG_LIMITED(LL_ERROR, "%s, Unsupported quantization tables (precision %d, length %d). Dropped!\r\n",
                    kTag, precision, len);
                return -1;
            }
            pic.tables = p + pos;
            pic.tablesLen = len;
            pos += len;
        }
    }
    if (pic.tables == nullptr) {
        make_tables(q, computed);
        pic.tables = computed;
        pic.tablesLen = 2 * kTable;
    }
    d.headerLen = write_headers(d.buf, pic);
    d.curLen = d.headerLen;
    return pos;
}

void end_picture(MjpegDepacketizer& d)
{
    d.curLen = 0;
    d.headerLen = 0;
}

} // namespace

int mjpeg_depacketizer_init(MjpegDepacketizer* d, RtpFrameCallback callback, void* userData)
{
    if (d == nullptr) {
        return 0;
    }
    *d = MjpegDepacketizer {};
    return rtp_depack::open(*d, kRtpDepackVideoAlloc, kRtpDepackMaxFrame + kEoiLen, callback, userData) ? 1 : 0;
}

void mjpeg_depacketizer_release(MjpegDepacketizer* d)
{
    if (d != nullptr) {
        *d = MjpegDepacketizer {};
    }
}

int mjpeg_data_rx(MjpegDepacketizer* d, const uint8_t* packet, int length)
{
    if (d == nullptr || d->buf == nullptr || !rtp_data_rx(&d->rx, packet, length)
        || rtp_depack::skip_dropped(*d)) {
        return 0;
    }
    const uint8_t* p = d->rx.payload;
    const int n = static_cast<int>(d->rx.payloadLen);
    if (n < kMainHeader) {
        return 0;
    }
    const int offset = (p[1] << 16) | (p[2] << 8) | p[3];
    int pos = kMainHeader;
    uint16_t restart = 0;
    if (p[4] >= 64) {
        if (n < kMainHeader + kRestartHeader) {
            return 0;
        }
        restart = rd_be16(p + kMainHeader);
        pos += kRestartHeader;
    }
    if (offset == 0) {
        pos = start_picture(*d, p, n, pos, restart);
        if (pos < 0) {
            end_picture(*d);
            return 0;
        }
    } else if (d->headerLen == 0 || offset != d->curLen - d->headerLen) {
        end_picture(*d);
        return 0;
    }
    const int scan = n - pos;
    const long long need = static_cast<long long>(d->curLen) + scan;
    if (need > kRtpDepackMaxFrame || !rtp_depack::reserve(*d, static_cast<int>(need) + kEoiLen, d->curLen)) {
        LOG_LIMITED(LL_ERROR, "%s, fragment packet too big %d!!!\r\n", kTag, static_cast<int>(need));
        end_picture(*d); // its later fragments no longer fit the offsets
        return 0;
    }
    if (scan > 0) {
        std::memcpy(d->buf + d->curLen, p + pos, static_cast<size_t>(scan));
        d->curLen += scan;
    }
    if (d->rx.marker) {
        if (!(d->buf[d->curLen - 2] == 0xFF && d->buf[d->curLen - 1] == 0xD9)) {
            d->buf[d->curLen++] = 0xFF;
            d->buf[d->curLen++] = 0xD9;
        }
        rtp_depack::deliver(*d, d->curLen);
        end_picture(*d);
    }
    return 1;
}
