// H.264 (RFC 6184) and H.265 (RFC 7798) depacketizers: NAL units are
// rebuilt in start-code form in the frame buffer; an access unit is handed
// on when its last unit ends in a packet with the marker bit, and an
// aggregation packet is handed on as soon as its units are in.
//
// Every length read from a payload is checked against the bytes present
// before anything is read or copied behind it. A depacketizer starts as if
// after a gap, so a stream joined in the middle of a fragmented unit is
// picked up at the next unit start instead of yielding a unit without its
// beginning.

#include <cstring>

#include "base/byte_util.h"
#include "base/log.h"
#include "base/log_limit.h"
#include "rtp/rtp_depack.h"
#include "rtp/rtp_depack_internal.h"

namespace {

constexpr uint8_t kStartCode[4] = { 0, 0, 0, 1 };
constexpr int kStartCodeLen = 4;
constexpr int kMaxStoredParam = kRtpParamStoreSize - kStartCodeLen;

constexpr uint8_t kFuStart = 0x80;
constexpr uint8_t kFuEnd = 0x40;

// H.264 payload types beyond single NAL units.
constexpr uint8_t kStapA = 24;
constexpr uint8_t kStapB = 25;
constexpr uint8_t kMtap16 = 26;
constexpr uint8_t kMtap24 = 27;
constexpr uint8_t kFuA = 28;
constexpr uint8_t kFuB = 29;
// H.265 ones.
constexpr uint8_t kH265Ap = 48;
constexpr uint8_t kH265Fu = 49;

constexpr int kDonLen = 2;

struct ParamStore {
    uint8_t type;
    uint8_t* store;
    int* len;
};

// How the units of an aggregation packet are laid out after its headers.
struct AggregationLayout {
    int prefixFirst; // bytes before the first unit's size field
    int prefixNext;  // bytes before each later unit's size field (DOND)
    int afterSize;   // bytes between a size field and its NAL unit (MTAP DOND and timestamp offset)
};

// Remembers the first small unit of each parameter-set type.
template <size_t N>
void capture_params(const ParamStore (&stores)[N], uint8_t type, const uint8_t* unit, int len)
{
    for (const ParamStore& s : stores) {
        if (s.type == type && *s.len == 0 && len <= kMaxStoredParam) {
            std::memcpy(s.store, kStartCode, kStartCodeLen);
            std::memcpy(s.store + kStartCodeLen, unit, static_cast<size_t>(len));
            *s.len = len + kStartCodeLen;
        }
    }
}

// Grows the frame by `add` bytes if the bound allows; otherwise logs and
// drops the frame.
bool make_room(RtpDepackHead& d, int add, const char* tag, const char* text)
{
    const long long need = static_cast<long long>(d.curLen) + add;
    if (need <= kRtpDepackMaxFrame && rtp_depack::reserve(d, static_cast<int>(need), d.curLen)) {
        return true;
    }
    LOG_LIMITED(LL_ERROR, text, tag, static_cast<int>(need > 0x7FFFFFFF ? 0x7FFFFFFF : need));
    rtp_depack::drop_frame(d);
    return false;
}

// Appends (a start code and) up to two header bytes and a body.
void append(RtpDepackHead& d, bool startCode, const uint8_t* head, int headLen, const uint8_t* body, int bodyLen)
{
    if (startCode) {
        std::memcpy(d.buf + d.curLen, kStartCode, kStartCodeLen);
        d.curLen += kStartCodeLen;
    }
    if (headLen > 0) {
        std::memcpy(d.buf + d.curLen, head, static_cast<size_t>(headLen));
        d.curLen += headLen;
    }
    if (bodyLen > 0) {
        std::memcpy(d.buf + d.curLen, body, static_cast<size_t>(bodyLen));
        d.curLen += bodyLen;
    }
}

void finish_frame(RtpDepackHead& d)
{
    if (d.curLen > 0) {
        rtp_depack::deliver(d, d.curLen);
    }
    d.curLen = 0;
}

// Walks the units of an aggregation payload. With `emit` null it only
// checks that every unit lies within the payload and returns the frame
// bytes they need (start codes included), or -1; otherwise it hands each
// NAL unit to `emit`.
template <typename Emit>
long long walk_units(const uint8_t* p, int n, const AggregationLayout& lay, const char* tag, Emit&& emit)
{
    long long total = 0;
    int pos = 0;
    bool first = true;
    while (true) {
        const int prefix = first ? lay.prefixFirst : lay.prefixNext;
        if (n - pos <= prefix + 2) {
            return total; // no room for another size field: trailing bytes are ignored
        }
        pos += prefix;
        const int size = rd_be16(p + pos);
        pos += 2;
        if (lay.afterSize + size > n - pos) {
            LOG_LIMITED(LL_ERROR, "%s, nal size exceeds length: %d %d\n", tag, size, n - pos);
            return -1;
        }
        pos += lay.afterSize;
        if (size > 0) { // an empty unit is skipped rather than left as a bare start code
            emit(p + pos, size);
            total += kStartCodeLen + size;
        }
        pos += size;
        first = false;
    }
}

// Appends every unit of an aggregation payload and hands on the frame.
// Nothing is appended unless every unit checks out.
template <typename Rec, typename Capture>
int handle_aggregated(Rec& d, const uint8_t* p, int n, const AggregationLayout& lay, const char* tag,
    Capture&& capture)
{
    d.unitStart = -1; // a fragmented unit cannot go on behind whole ones
    const long long total = walk_units(p, n, lay, tag, [](const uint8_t*, int) {});
    if (total < 0) {
        return 0;
    }
    if (total > kRtpDepackMaxFrame - d.curLen
        || !rtp_depack::reserve(d, d.curLen + static_cast<int>(total), d.curLen)) {
        LOG_LIMITED(LL_ERROR, "%s, packet too big %d!!!\r\n", tag, static_cast<int>(d.curLen + total));
        rtp_depack::drop_frame(d);
        return 0;
    }
    walk_units(p, n, lay, tag, [&](const uint8_t* unit, int len) {
        append(d, true, nullptr, 0, unit, len);
        capture(unit, len);
    });
    finish_frame(d);
    return 1;
}

// Appends one unit or fragment; on the end of the unit captures it as a
// parameter set when it is one, and on the marker hands the frame on.
struct Piece {
    bool starts;          // a new unit begins here (start code in front)
    bool ends;            // the unit ends with this piece
    const uint8_t* head;  // rebuilt NAL header bytes (fragment starts)
    int headLen;
    const uint8_t* body;
    int bodyLen;
};

template <typename Rec, typename Capture>
int add_piece(Rec& d, const Piece& pc, const char* tag, Capture&& capture)
{
    if (!pc.starts && d.unitStart < 0) {
        return 0; // the rest of a unit whose start never came
    }
    const int add = (pc.starts ? kStartCodeLen : 0) + pc.headLen + pc.bodyLen;
    if (!make_room(d, add, tag, "%s, fragment packet too big %d!!!\r\n")) {
        d.unitStart = -1;
        return 0;
    }
    if (pc.starts) {
        d.unitStart = d.curLen + kStartCodeLen;
    }
    append(d, pc.starts, pc.head, pc.headLen, pc.body, pc.bodyLen);
    if (pc.ends) {
        capture(d.buf + d.unitStart, d.curLen - d.unitStart);
        d.unitStart = -1;
        if (d.rx.marker) {
            finish_frame(d);
        }
    }
    return 1;
}

template <typename Rec>
bool begin_packet(Rec* d, const uint8_t* packet, int length)
{
    if (d == nullptr || d->buf == nullptr || !rtp_data_rx(&d->rx, packet, length)) {
        return false;
    }
    if (rtp_depack::skip_dropped(*d)) {
        return false;
    }
    if (d->rx.payloadLen == 0) {
        return false;
    }
    if (d->rx.lost) {
        d->curLen = 0;
        d->unitStart = -1;
    }
    return true;
}

// --- H.264 ----------------------------------------------------------------

void capture_h264(H264Depacketizer& d, const uint8_t* unit, int len)
{
    if (len <= 0 || (d.spsLen != 0 && d.ppsLen != 0)) {
        return;
    }
    const ParamStore stores[] = { { 7, d.spsStore, &d.spsLen }, { 8, d.ppsStore, &d.ppsLen } };
    capture_params(stores, unit[0] & 0x1F, unit, len);
}

int h264_aggregated(H264Depacketizer& d, const uint8_t* p, int n, uint8_t type)
{
    // STAP-B and the MTAPs carry a decoding order number first; in MTAP
    // units a DON difference and a timestamp offset sit between the size
    // and the NAL unit.
    AggregationLayout lay { 0, 0, 0 };
    if (type == kStapB) {
        lay.prefixFirst = kDonLen;
    } else if (type == kMtap16) {
        lay = { kDonLen, 0, 1 + 2 };
    } else if (type == kMtap24) {
        lay = { kDonLen, 0, 1 + 3 };
    }
    return handle_aggregated(d, p, n, lay, "h264_handle_aggregated_packet",
        [&](const uint8_t* unit, int len) { capture_h264(d, unit, len); });
}

int h264_fragment(H264Depacketizer& d, const uint8_t* p, int n, uint8_t type)
{
    // FU-B (only ever a unit's first fragment) has a decoding order number
    // behind its FU header.
    const int header = type == kFuB ? 2 + kDonLen : 2;
    if (n < header) {
        return 0;
    }
    const uint8_t fu = p[1];
    auto capture = [&](const uint8_t* unit, int len) { capture_h264(d, unit, len); };
    if (fu & kFuStart) {
        d.rx.lost = 0;
        const uint8_t nal = static_cast<uint8_t>((p[0] & 0xE0) | (fu & 0x1F));
        return add_piece(d, Piece { true, (fu & kFuEnd) != 0, &nal, 1, p + header, n - header },
            "h264_data_rx", capture);
    }
    if (d.rx.lost) {
        return 0;
    }
    return add_piece(d, Piece { false, (fu & kFuEnd) != 0, nullptr, 0, p + header, n - header }, "h264_data_rx",
        capture);
}

// --- H.265 ----------------------------------------------------------------

void capture_h265(H265Depacketizer& d, const uint8_t* unit, int len)
{
    if (len < 2 || (d.vpsLen != 0 && d.spsLen != 0 && d.ppsLen != 0)) {
        return;
    }
    const ParamStore stores[] = { { 32, d.vpsStore, &d.vpsLen }, { 33, d.spsStore, &d.spsLen },
        { 34, d.ppsStore, &d.ppsLen } };
    capture_params(stores, (unit[0] >> 1) & 0x3F, unit, len);
}

int h265_fragment(H265Depacketizer& d, const uint8_t* p, int n)
{
    const int header = 3 + (d.donlPresent ? kDonLen : 0);
    if (n < header) {
        return 0;
    }
    const uint8_t fu = p[2];
    auto capture = [&](const uint8_t* unit, int len) { capture_h265(d, unit, len); };
    if (fu & kFuStart) {
        d.rx.lost = 0;
        const uint8_t nal[2] = { static_cast<uint8_t>((p[0] & 0x81) | ((fu & 0x3F) << 1)), p[1] };
        return add_piece(d, Piece { true, (fu & kFuEnd) != 0, nal, 2, p + header, n - header }, "h265_data_rx",
            capture);
    }
    if (d.rx.lost) {
        return 0;
    }
    return add_piece(d, Piece { false, (fu & kFuEnd) != 0, nullptr, 0, p + header, n - header }, "h265_data_rx",
        capture);
}

// A fresh record with its buffer. It starts as if after a gap: a stream
// joined mid-fragment must not yield a unit without its start.
template <class Depack>
int open_video(Depack* d, RtpFrameCallback callback, void* userData)
{
    if (d == nullptr) {
        return -1;
    }
    *d = Depack {};
    if (!rtp_depack::open(*d, kRtpDepackVideoAlloc, kRtpDepackMaxFrame, callback, userData)) {
        return -1;
    }
    d->rx.lost = 1;
    return 0;
}

template <class Depack>
void reset(Depack* d)
{
    if (d != nullptr) {
        *d = Depack {};
    }
}

} // namespace

int h264_depacketizer_init(H264Depacketizer* d, RtpFrameCallback callback, void* userData)
{
    return open_video(d, callback, userData);
}

void h264_depacketizer_release(H264Depacketizer* d) { reset(d); }

int h264_data_rx(H264Depacketizer* d, const uint8_t* packet, int length)
{
    if (!begin_packet(d, packet, length)) {
        return 0;
    }
    const uint8_t* p = d->rx.payload;
    const int n = static_cast<int>(d->rx.payloadLen);
    const uint8_t type = p[0] & 0x1F;
    switch (type) {
    case kStapA:
        return h264_aggregated(*d, p + 1, n - 1, type);
    case kStapB:
    case kMtap16:
    case kMtap24:
        return d->rx.lost ? 0 : h264_aggregated(*d, p + 1, n - 1, type);
    case kFuA:
    case kFuB:
        return h264_fragment(*d, p, n, type);
    default:
        d->rx.lost = 0;
        return add_piece(*d, Piece { true, true, nullptr, 0, p, n }, "h264_data_rx",
            [&](const uint8_t* unit, int len) { capture_h264(*d, unit, len); });
    }
}

int h265_depacketizer_init(H265Depacketizer* d, RtpFrameCallback callback, void* userData)
{
    return open_video(d, callback, userData);
}

void h265_depacketizer_release(H265Depacketizer* d) { reset(d); }

int h265_data_rx(H265Depacketizer* d, const uint8_t* packet, int length)
{
    if (!begin_packet(d, packet, length)) {
        return 0;
    }
    const uint8_t* p = d->rx.payload;
    const int n = static_cast<int>(d->rx.payloadLen);
    if (n < 2) {
        return 0;
    }
    const uint8_t type = (p[0] >> 1) & 0x3F;
    if (type == kH265Ap) {
        // The first unit's DONL sits between the payload header and its
        // size; each later one is preceded by a DOND byte.
        const AggregationLayout lay { d->donlPresent ? kDonLen : 0, d->donlPresent ? 1 : 0, 0 };
        return handle_aggregated(*d, p + 2, n - 2, lay, "h265_handle_aggregated_packet",
            [&](const uint8_t* unit, int len) { capture_h265(*d, unit, len); });
    }
    if (type == kH265Fu) {
        return h265_fragment(*d, p, n);
    }
    d->rx.lost = 0;
    return add_piece(*d, Piece { true, true, nullptr, 0, p, n }, "h265_data_rx",
        [&](const uint8_t* unit, int len) { capture_h265(*d, unit, len); });
}
