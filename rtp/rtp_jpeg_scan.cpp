// Header scan of the JPEG packetizer. The picture walks segment by segment
// (each length checked against the bytes present before anything inside is
// read), so the markers of an embedded thumbnail or of application data
// are never mistaken for the picture's own.

#include <cstdarg>
#include <cstdio>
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
// The four table bits 1, 2, 4 and 8 plus `kHuffmanSeen`.
constexpr int kHuffmanAll = 31;

constexpr int kComponents = 3;
constexpr int kQuantTables = 4;

int be16(const uint8_t* p)
{
    return (p[0] << 8) | p[1];
}

bool is_sof(uint8_t m)
{
    // DHT, JPG and DAC share the 0xC0 to 0xCF range with the frame headers but do not start a
    // frame.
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

// Serves one picture: `run` walks the segments, the `on_` handlers collect tables and sizes, and
// `finish` judges them together once the scan header is reached. State is not reset between runs,
// so each picture needs a new object. The frame, picture and verdict belong to the caller and must
// outlive the scan.
class Scanner {
public:
    Scanner(const uint8_t* frame, int length, RtpJpegPicture* pic, RtpJpegVerdict* verdict)
        : f_(frame)
        , len_(length)
        , pic_(pic)
        , verdict_(verdict)
    {
    }

    bool run();

private:
    // Says why the picture cannot go out: in the verdict when one is
    // asked for, otherwise in an ERROR line.
    void fail(RtpJpegFit fit, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    bool on_dqt(const uint8_t* p, int n);
    bool on_sof0(const uint8_t* p, int n);
    void on_dht(const uint8_t* p, int n);
    bool on_dri(const uint8_t* p, int n);
    bool on_sos(const uint8_t* p, int n);
    bool finish();

    const uint8_t* f_;
    int len_;
    RtpJpegPicture* pic_;
    RtpJpegVerdict* verdict_;

    uint8_t qtables_[kQuantTables][64] {};
    // Tells a table that was defined from one that is merely zero-filled.
    bool qdefined_[kQuantTables] {};
    bool have_sof_ = false;
    int width_ = 0;
    int height_ = 0;
    Component comp_[kComponents];
    // Bits 0 to 3 are the standard tables matched, bit 4 is `kHuffmanSeen`.
    int huffman_ = 0;
};

void Scanner::fail(RtpJpegFit fit, const char* fmt, ...)
{
    // `sizeof` does not evaluate its operand, so this holds even when `verdict_` is null.
    char reason[sizeof(verdict_->reason)];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(reason, sizeof(reason), fmt, ap);
    va_end(ap);
    if (verdict_ != nullptr) {
        verdict_->fit = fit;
        // The size is whatever has been parsed so far: 0 by 0 when the failure comes before a
        // frame header.
        verdict_->width = width_;
        verdict_->height = height_;
        std::memcpy(verdict_->reason, reason, sizeof(reason));
    } else {
        LOG_LIMITED(LL_ERROR, "%s, %s\r\n", kFn, reason);
    }
}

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
            // Moves by one byte only, since the second 0xFF may itself introduce the marker.
            ++pos; // fill byte
            continue;
        }
        if (m == 0x00 || is_standalone(m)) {
            pos += 2;
            continue;
        }
        if (m == kEoi) {
            // An end marker before any scan header leaves the loop for the failure at the bottom.
            break;
        }
        if (len_ - pos < 4) {
            fail(RtpJpegFit::Refused, "Too short JPEG header. Aborted!");
            return false;
        }
        const int seg = be16(f_ + pos + 2); // counts itself, not the marker
        // A length below 2 would make `n` negative, and one beyond the frame would let the
        // handlers read past it. A quantisation segment of length 67 gives `n` = 65 and moves
        // `pos` by 69.
        if (seg < 2 || seg > len_ - pos - 2) {
            if (m == kSos) {
                fail(RtpJpegFit::Refused, "Insufficient data. Aborted!");
            } else {
                fail(RtpJpegFit::Refused, "Too short JPEG header. Aborted!");
            }
            return false;
        }
        const uint8_t* body = f_ + pos + 4;
        const int n = seg - 2;
        // Done before the handlers run, so that after the scan header `pos` is already the first
        // byte of scan data.
        pos += 2 + seg;
        bool ok = true;
        switch (m) {
        case kDqt: ok = on_dqt(body, n); break;
        case kSof0: ok = on_sof0(body, n); break;
        case kDht: on_dht(body, n); break;
        case kDri: ok = on_dri(body, n); break;
        case kSos:
            // The walk stops at the first scan header, because entropy-coded data has no segment
            // lengths to follow.
            if (!on_sos(body, n)) {
                return false;
            }
            pic_->scan_start = pos;
            return finish();
        default:
            if (is_sof(m)) {
                // Five bytes cover sample precision, height and width; a shorter header is still
                // reported, only without its size.
                if (n >= 5) {
                    // The size still counts: a re-encoder is made for it.
                    height_ = be16(body + 1);
                    width_ = be16(body + 3);
                }
                fail(RtpJpegFit::Reencode, "Only baseline JPEG (SOF0) is supported, found SOF%d. Aborted!",
                    m - kSof0);
                return false;
            }
            break;
        }
        if (!ok) {
            return false;
        }
    }
    // Reached when the bytes run out or the end marker comes before a scan header.
    fail(RtpJpegFit::Refused, "Insufficient data. Aborted!");
    return false;
}

bool Scanner::on_dqt(const uint8_t* p, int n)
{
    int off = 0;
    // One segment may define several tables of 65 bytes, an id byte and 64 values: `n` = 130 holds
    // two. A later definition of the same id replaces the earlier one, as nothing is judged before
    // the scan header.
    while (off < n) {
        const int precision = p[off] >> 4;
        const int id = p[off] & 0x0F;
        if (precision != 0) {
            // 16-bit tables are twice as long and RTP/JPEG types 0 and 1 are
            // baseline, which has none: sending them would garble the picture.
            fail(RtpJpegFit::Reencode, "Only 8-bit precision is supported");
            return false;
        }
        if (id >= kQuantTables) {
            fail(RtpJpegFit::Refused, "Invalid number of quantisation tables");
            return false;
        }
        if (n - off < 65) {
            fail(RtpJpegFit::Refused, "Too short JPEG header. Aborted!");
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
        fail(RtpJpegFit::Refused, "Too short JPEG header. Aborted!");
        return false;
    }
    const int precision = p[0];
    // Stored ahead of the checks below so that a verdict asking for a re-encode carries the
    // picture size.
    height_ = be16(p + 1);
    width_ = be16(p + 3);
    const int count = p[5];
    // Each component takes 3 bytes, so three of them need `n` of at least 15. Testing this before
    // the count makes a truncated header Refused instead of Reencode.
    if (n < 6 + 3 * count) {
        fail(RtpJpegFit::Refused, "Too short JPEG header. Aborted!");
        return false;
    }
    if (precision != 8) {
        fail(RtpJpegFit::Reencode, "Only 8-bit samples are supported, picture has %d. Aborted!", precision);
        return false;
    }
    if (count != kComponents) {
        fail(RtpJpegFit::Reencode, "Only 3-component (YCbCr) pictures are supported, picture has %d. Aborted!",
            count);
        return false;
    }
    for (int i = 0; i < kComponents; ++i) {
        // The component id is skipped: components are told apart by position, the first being
        // taken as luminance and the other two as chrominance.
        comp_[i].sampling = p[6 + 3 * i + 1];
        comp_[i].qtable = p[6 + 3 * i + 2];
    }
    have_sof_ = true;
    return true;
}

void Scanner::on_dht(const uint8_t* p, int n)
{
    // Set before any table is examined, so a segment that matches nothing still leaves `huffman_`
    // nonzero and short of `kHuffmanAll`, which `finish` turns into a re-encode.
    huffman_ |= kHuffmanSeen;
    int off = 0;
    // A table needs its class byte and 16 code counts before its values can even be measured.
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
        // The value count is compared before the values, which keeps the last comparison within
        // both the segment and the standard table.
        if (std_table == nullptr || std::memcmp(counts, std_table->counts, 16) != 0
            || values != std_table->value_count || std::memcmp(p + off + 17, std_table->values, values) != 0) {
            return;
        }
        // Class goes to bit 1 of the shift and table id to bit 0: 0x00, 0x01, 0x10 and 0x11 set
        // bits 0, 1, 2 and 3. A class byte outside the standard tables never gets here.
        huffman_ |= 1 << (((class_id >> 4) << 1) | (class_id & 0x0F));
        off += 17 + values;
    }
}

bool Scanner::on_dri(const uint8_t* p, int n)
{
    if (n < 2) {
        fail(RtpJpegFit::Refused, "Too short JPEG header. Aborted!");
        return false;
    }
    // An interval of 0 means no restart markers; `finish` then leaves the restart offset out of
    // the type.
    pic_->restart_interval = static_cast<uint16_t>(be16(p));
    return true;
}

bool Scanner::on_sos(const uint8_t* p, int n)
{
    // The header is a count byte, 2 bytes per component and 3 closing bytes, so three components
    // need 10. `n` is tested first because the count is itself read from the segment.
    if (n < 1 || n < 1 + 2 * p[0] + 3) {
        fail(RtpJpegFit::Refused, "Insufficient data. Aborted!");
        return false;
    }
    if (!have_sof_) {
        fail(RtpJpegFit::Refused, "No baseline frame header (SOF0) before the scan. Aborted!");
        return false;
    }
    // Types 0 and 1 describe one scan holding all three components; the data
    // of further scans would be read as more of the first one.
    if (p[0] != kComponents) {
        fail(RtpJpegFit::Reencode, "Only one interleaved scan of 3 components is supported, scan has %d. Aborted!", p[0]);
        return false;
    }
    return true;
}

bool Scanner::finish()
{
    // Zero means there was no DHT segment at all.
    if (huffman_ != 0 && huffman_ != kHuffmanAll) {
        fail(RtpJpegFit::Reencode, "RFC 2435 requires standard Huffman tables for jpeg");
        return false;
    }
    if (comp_[1].sampling != 0x11 || comp_[2].sampling != 0x11) {
        fail(RtpJpegFit::Reencode, "Only 1x1 chroma blocks are supported. Aborted!");
        return false;
    }
    uint8_t type = 0;
    if (comp_[0].sampling == 0x21) {
        type = kRtpJpegType422;
    } else if (comp_[0].sampling == 0x22) {
        type = kRtpJpegType420;
    } else {
        fail(RtpJpegFit::Reencode, "Luminance sampling %dx%d is neither 4:2:2 (2x1) nor 4:2:0 (2x2). Aborted!",
            comp_[0].sampling >> 4, comp_[0].sampling & 0x0F);
        return false;
    }
    if (width_ <= 0 || height_ <= 0 || width_ > kRtpJpegMaxSide || height_ > kRtpJpegMaxSide) {
        fail(RtpJpegFit::Refused, "Picture size %dx%d cannot be sent, RTP/JPEG allows 8x8 to %dx%d. Aborted!",
            width_, height_, kRtpJpegMaxSide, kRtpJpegMaxSide);
        return false;
    }
    // The receiver rebuilds table 0 for luminance and table 1 for both
    // chrominance components.
    const uint8_t lq = comp_[0].qtable;
    const uint8_t cq = comp_[1].qtable;
    // RTP/JPEG gives both chrominance components one table, so two different ones cannot be
    // expressed.
    if (comp_[2].qtable != cq) {
        fail(RtpJpegFit::Reencode, "Chrominance components use different quantisation tables. Aborted!");
        return false;
    }
    // The ids come from the frame header unchecked, so their range is tested before they index
    // `qdefined_`.
    if (lq >= kQuantTables || cq >= kQuantTables || !qdefined_[lq] || !qdefined_[cq]) {
        fail(RtpJpegFit::Refused, "Quantisation table missing. Aborted!");
        return false;
    }
    std::memcpy(pic_->qtables[0], qtables_[lq], 64);
    std::memcpy(pic_->qtables[1], qtables_[cq], 64);
    pic_->type = static_cast<uint8_t>(type + (pic_->restart_interval != 0 ? kRtpJpegTypeRestart : 0));
    // Rounded up: the decoder's block count stays that of the picture.
    pic_->width8 = static_cast<uint8_t>((width_ + 7) / 8);
    // The size travels in units of 8 pixels: a height of 1080 becomes 135, and 1082 becomes 136,
    // which a receiver reads as 1088.
    pic_->height8 = static_cast<uint8_t>((height_ + 7) / 8);

    int end = len_;
    // Searching from the back finds the last end marker and leaves out any bytes after it.
    // `scan_end` excludes the marker itself; when none is found the scan runs to the end of the
    // frame. Starting at `len_ - 2` keeps the read of the following byte in bounds.
    for (int i = len_ - 2; i >= pic_->scan_start; --i) {
        if (f_[i] == 0xFF && f_[i + 1] == kEoi) {
            end = i;
            break;
        }
    }
    pic_->scan_end = end;
    // `fail` fills in the size only on a failure, so an accepted picture needs it set here.
    if (verdict_ != nullptr) {
        verdict_->width = width_;
        verdict_->height = height_;
    }
    if (end - pic_->scan_start > kRtpJpegMaxScan) {
        fail(RtpJpegFit::Refused, "Scan data of %d bytes exceeds the 24-bit fragment offset. Aborted!",
            end - pic_->scan_start);
        return false;
    }
    return true;
}

} // namespace

// Failures found by the scan are logged, while bad arguments return false silently. After false,
// `pic` may be partly filled and must not be used.
bool rtp_jpeg_scan(const uint8_t* frame, int length, RtpJpegPicture* pic)
{
    if (frame == nullptr || length <= 0 || pic == nullptr) {
        return false;
    }
    *pic = RtpJpegPicture {};
    return Scanner(frame, length, pic, nullptr).run();
}

// Runs the same scan without logging, with the reason for a failure left in the verdict by
// `Scanner::fail`. The parsed picture is thrown away, so a caller that goes on to send must call
// `rtp_jpeg_scan` for the offsets and tables.
RtpJpegVerdict rtp_jpeg_check(const uint8_t* frame, int length)
{
    RtpJpegVerdict verdict;
    if (frame == nullptr || length <= 0) {
        verdict.fit = RtpJpegFit::Refused;
        std::snprintf(verdict.reason, sizeof(verdict.reason), "empty picture");
        return verdict;
    }
    RtpJpegPicture pic;
    if (Scanner(frame, length, &pic, &verdict).run()) {
        verdict.fit = RtpJpegFit::Carried;
    }
    return verdict;
}
