// Header scan of the JPEG packetizer. The picture walks segment by segment
// (each length checked against the bytes present before anything inside is
// read), so the markers of an embedded thumbnail or of application data
// are never mistaken for the picture's own.

#include <cstring>

#include "base/log.h"
#include "base/log_limit.h"
#include "rtp/rtp_jpeg_scan.h"

namespace {

constexpr const char* kFn = "rtp_jpeg_video_tx";

enum : uint8_t {
    kSof0 = 0xC0,
    kDht = 0xC4,
    kJpg = 0xC8,
    kDac = 0xCC,
    kSoi = 0xD8,
    kEoi = 0xD9,
    kSos = 0xDA,
    kDqt = 0xDB,
    kDri = 0xDD,
    kTem = 0x01,
};

// Bits of the Huffman check word: one per standard table seen, and one for
// any DHT segment at all. Either no DHT (the standard tables are implied)
// or all four standard tables is acceptable.
constexpr int kHuffmanSeen = 16;
constexpr int kHuffmanAll = 31;

constexpr int kComponents = 3;
constexpr int kQuantTables = 4;

int be16(const uint8_t* p)
{
    return (p[0] << 8) | p[1];
}

bool is_sof(uint8_t m)
{
    return m >= 0xC0 && m <= 0xCF && m != kDht && m != kJpg && m != kDac;
}

// Markers that stand alone, without a length field.
bool is_standalone(uint8_t m)
{
    return m == kSoi || m == kTem || (m >= 0xD0 && m <= 0xD7);
}

struct Component {
    uint8_t sampling = 0; // horizontal << 4 | vertical
    uint8_t qtable = 0;
};

class Scanner {
public:
    Scanner(const uint8_t* frame, int length, RtpJpegPicture* pic)
        : f_(frame)
        , len_(length)
        , pic_(pic)
    {
    }

    bool run();

private:
    bool on_dqt(const uint8_t* p, int n);
    bool on_sof0(const uint8_t* p, int n);
    void on_dht(const uint8_t* p, int n);
    bool on_dri(const uint8_t* p, int n);
    bool on_sos(const uint8_t* p, int n);
    bool finish();

    const uint8_t* f_;
    int len_;
    RtpJpegPicture* pic_;

    uint8_t qtables_[kQuantTables][64] {};
    bool qdefined_[kQuantTables] {};
    bool have_sof_ = false;
    int width_ = 0;
    int height_ = 0;
    Component comp_[kComponents];
    int huffman_ = 0;
};

bool Scanner::run()
{
    int pos = 0;
    while (pos < len_) {
        if (f_[pos] != 0xFF) {
            ++pos; // bytes between segments are not ours to judge
            continue;
        }
        if (pos + 1 >= len_) {
            break;
        }
        const uint8_t m = f_[pos + 1];
        if (m == 0xFF) {
            ++pos; // fill byte
            continue;
        }
        if (m == 0x00 || is_standalone(m)) {
            pos += 2;
            continue;
        }
        if (m == kEoi) {
            break;
        }
        if (len_ - pos < 4) {
            LOG_LIMITED(LL_ERROR, "%s, Too short JPEG header. Aborted!\r\n", kFn);
            return false;
        }
        const int seg = be16(f_ + pos + 2); // counts itself, not the marker
        if (seg < 2 || seg > len_ - pos - 2) {
            if (m == kSos) {
                LOG_LIMITED(LL_ERROR, "%s, Insufficient data. Aborted!\r\n", kFn);
            } else {
                LOG_LIMITED(LL_ERROR, "%s, Too short JPEG header. Aborted!\r\n", kFn);
            }
            return false;
        }
        const uint8_t* body = f_ + pos + 4;
        const int n = seg - 2;
        pos += 2 + seg;
        bool ok = true;
        switch (m) {
        case kDqt: ok = on_dqt(body, n); break;
        case kSof0: ok = on_sof0(body, n); break;
        case kDht: on_dht(body, n); break;
        case kDri: ok = on_dri(body, n); break;
        case kSos:
            if (!on_sos(body, n)) {
                return false;
            }
            pic_->scan_start = pos;
            return finish();
        default:
            if (is_sof(m)) {
                LOG_LIMITED(LL_ERROR, "%s, Only baseline JPEG (SOF0) is supported, found SOF%d. Aborted!\r\n", kFn,
                    m - kSof0);
                return false;
            }
            break;
        }
        if (!ok) {
            return false;
        }
    }
    LOG_LIMITED(LL_ERROR, "%s, Insufficient data. Aborted!\r\n", kFn);
    return false;
}

bool Scanner::on_dqt(const uint8_t* p, int n)
{
    int off = 0;
    while (off < n) {
        const int precision = p[off] >> 4;
        const int id = p[off] & 0x0F;
        if (precision != 0) {
            // 16-bit tables are twice as long and RTP/JPEG types 0 and 1 are
            // baseline, which has none: sending them would garble the picture.
            LOG_LIMITED(LL_ERROR, "%s, Only 8-bit precision is supported\r\n", kFn);
            return false;
        }
        if (id >= kQuantTables) {
            LOG_LIMITED(LL_ERROR, "%s, Invalid number of quantisation tables\r\n", kFn);
            return false;
        }
        if (n - off < 65) {
            LOG_LIMITED(LL_ERROR, "%s, Too short JPEG header. Aborted!\r\n", kFn);
            return false;
        }
        std::memcpy(qtables_[id], p + off + 1, 64);
        qdefined_[id] = true;
        off += 65;
    }
    return true;
}

bool Scanner::on_sof0(const uint8_t* p, int n)
{
    if (n < 6) {
        LOG_LIMITED(LL_ERROR, "%s, Too short JPEG header. Aborted!\r\n", kFn);
        return false;
    }
    const int precision = p[0];
    height_ = be16(p + 1);
    width_ = be16(p + 3);
    const int count = p[5];
    if (n < 6 + 3 * count) {
        LOG_LIMITED(LL_ERROR, "%s, Too short JPEG header. Aborted!\r\n", kFn);
        return false;
    }
    if (precision != 8) {
        LOG_LIMITED(LL_ERROR, "%s, Only 8-bit samples are supported, picture has %d. Aborted!\r\n", kFn, precision);
        return false;
    }
    if (count != kComponents) {
        LOG_LIMITED(LL_ERROR, "%s, Only 3-component (YCbCr) pictures are supported, picture has %d. Aborted!\r\n", kFn,
            count);
        return false;
    }
    for (int i = 0; i < kComponents; ++i) {
        comp_[i].sampling = p[6 + 3 * i + 1];
        comp_[i].qtable = p[6 + 3 * i + 2];
    }
    have_sof_ = true;
    return true;
}

void Scanner::on_dht(const uint8_t* p, int n)
{
    huffman_ |= kHuffmanSeen;
    int off = 0;
    while (n - off >= 17) {
        const uint8_t class_id = p[off];
        const uint8_t* counts = p + off + 1;
        int values = 0;
        for (int i = 0; i < 16; ++i) {
            values += counts[i];
        }
        if (n - off - 17 < values) {
            return; // a truncated table matches nothing
        }
        const RtpJpegHuffmanTable* std_table = nullptr;
        for (const auto& t : kRtpJpegStdHuffman) {
            if (t.class_id == class_id) {
                std_table = &t;
            }
        }
        if (std_table == nullptr || std::memcmp(counts, std_table->counts, 16) != 0
            || values != std_table->value_count || std::memcmp(p + off + 17, std_table->values, values) != 0) {
            return;
        }
        huffman_ |= 1 << (((class_id >> 4) << 1) | (class_id & 0x0F));
        off += 17 + values;
    }
}

bool Scanner::on_dri(const uint8_t* p, int n)
{
    if (n < 2) {
        LOG_LIMITED(LL_ERROR, "%s, Too short JPEG header. Aborted!\r\n", kFn);
        return false;
    }
    pic_->restart_interval = static_cast<uint16_t>(be16(p));
    return true;
}

bool Scanner::on_sos(const uint8_t* p, int n)
{
    if (n < 1 || n < 1 + 2 * p[0] + 3) {
        LOG_LIMITED(LL_ERROR, "%s, Insufficient data. Aborted!\r\n", kFn);
        return false;
    }
    if (!have_sof_) {
        LOG_LIMITED(LL_ERROR, "%s, No baseline frame header (SOF0) before the scan. Aborted!\r\n", kFn);
        return false;
    }
    // Types 0 and 1 describe one scan holding all three components; the data
    // of further scans would be read as more of the first one.
    if (p[0] != kComponents) {
        LOG_LIMITED(LL_ERROR, "%s, Only one interleaved scan of 3 components is supported, scan has %d. Aborted!\r\n",
            kFn, p[0]);
        return false;
    }
    return true;
}

bool Scanner::finish()
{
    if (huffman_ != 0 && huffman_ != kHuffmanAll) {
        LOG_LIMITED(LL_ERROR, "%s, RFC 2435 requires standard Huffman tables for jpeg\r\n", kFn);
        return false;
    }
    if (comp_[1].sampling != 0x11 || comp_[2].sampling != 0x11) {
        LOG_LIMITED(LL_ERROR, "%s, Only 1x1 chroma blocks are supported. Aborted!\r\n", kFn);
        return false;
    }
    uint8_t type = 0;
    if (comp_[0].sampling == 0x21) {
        type = kRtpJpegType422;
    } else if (comp_[0].sampling == 0x22) {
        type = kRtpJpegType420;
    } else {
        LOG_LIMITED(LL_ERROR, "%s, Luminance sampling %dx%d is neither 4:2:2 (2x1) nor 4:2:0 (2x2). Aborted!\r\n", kFn,
            comp_[0].sampling >> 4, comp_[0].sampling & 0x0F);
        return false;
    }
    if (width_ <= 0 || height_ <= 0 || width_ > kRtpJpegMaxSide || height_ > kRtpJpegMaxSide) {
        LOG_LIMITED(LL_ERROR, "%s, Picture size %dx%d cannot be sent, RTP/JPEG allows 8x8 to %dx%d. Aborted!\r\n", kFn,
            width_, height_, kRtpJpegMaxSide, kRtpJpegMaxSide);
        return false;
    }
    // The receiver rebuilds table 0 for luminance and table 1 for both
    // chrominance components.
    const uint8_t lq = comp_[0].qtable;
    const uint8_t cq = comp_[1].qtable;
    if (comp_[2].qtable != cq) {
        LOG_LIMITED(LL_ERROR, "%s, Chrominance components use different quantisation tables. Aborted!\r\n", kFn);
        return false;
    }
    if (lq >= kQuantTables || cq >= kQuantTables || !qdefined_[lq] || !qdefined_[cq]) {
        LOG_LIMITED(LL_ERROR, "%s, Quantisation table missing. Aborted!\r\n", kFn);
        return false;
    }
    std::memcpy(pic_->qtables[0], qtables_[lq], 64);
    std::memcpy(pic_->qtables[1], qtables_[cq], 64);
    pic_->type = static_cast<uint8_t>(type + (pic_->restart_interval != 0 ? kRtpJpegTypeRestart : 0));
    // Rounded up: the decoder's block count stays that of the picture.
    pic_->width8 = static_cast<uint8_t>((width_ + 7) / 8);
    pic_->height8 = static_cast<uint8_t>((height_ + 7) / 8);

    int end = len_;
    for (int i = len_ - 2; i >= pic_->scan_start; --i) {
        if (f_[i] == 0xFF && f_[i + 1] == kEoi) {
            end = i;
            break;
        }
    }
    pic_->scan_end = end;
    if (end - pic_->scan_start > kRtpJpegMaxScan) {
        LOG_LIMITED(LL_ERROR, "%s, Scan data of %d bytes exceeds the 24-bit fragment offset. Aborted!\r\n", kFn,
            end - pic_->scan_start);
        return false;
    }
    return true;
}

} // namespace

bool rtp_jpeg_scan(const uint8_t* frame, int length, RtpJpegPicture* pic)
{
    if (frame == nullptr || length <= 0 || pic == nullptr) {
        return false;
    }
    *pic = RtpJpegPicture {};
    return Scanner(frame, length, pic).run();
}
