// AAC (RFC 3640 AAC-hbr), MPEG-4 Part 2 (RFC 3016) and the plain
// collector for every other payload.

#include <cstring>

#include "base/byte_util.h"
#include "base/log.h"
#include "base/log_limit.h"
#include "rtp/rtp_depack.h"
#include "rtp/rtp_depack_internal.h"

namespace {

// Widest AU header field the reader takes.
constexpr int kMaxFieldBits = 32;

// Reads the AU header section MSB first. The section's length is checked
// against the payload before any read, and the fields read never exceed
// it, so there is no bound check per read.
class BitCursor {
public:
    explicit BitCursor(const uint8_t* p)
        : p_(p)
    {
    }
    // Walks `pos_` bit by bit, so a field may start in the middle of a byte and successive calls
    // continue where the last one ended. A width of 0 returns 0 and moves nothing, which is how an
    // absent index field is read. Example: bytes 0x0B 0x40 read as 13 then 3 bits give 360 and 0.
    uint32_t read(int bits)
    {
        uint64_t v = 0;
        for (int i = 0; i < bits; ++i, ++pos_) {
            v = (v << 1) | ((p_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1);
        }
        return static_cast<uint32_t>(v);
    }

private:
    const uint8_t* p_;
    size_t pos_ = 0;
};

// Zero passes because the index fields may be absent; `aac_data_rx` separately demands a positive
// size width.
bool valid_width(int bits)
{
    return bits >= 0 && bits <= kMaxFieldBits;
}

template <typename Rec>
bool accept_packet(Rec* d, const uint8_t* packet, int length)
{
    // The order matters: `rx` is touched only once the object and its buffer are known to exist.
    // After true, the callers read payload, marker and loss state from `d->rx`.
    return d != nullptr && d->buf != nullptr && rtp_data_rx(&d->rx, packet, length);
}

// Part of an access unit too large for one packet.
int aac_fragment(AacDepacketizer& d, uint32_t auSize, const uint8_t* data, int len)
{
    // Such a unit could never be gathered whole, so its pieces are refused before anything is
    // copied.
    if (auSize > static_cast<uint32_t>(d.bufLen)) {
        return 0;
    }
    if (d.curLen + len > d.bufLen) {
        LOG_LIMITED(LL_ERROR, "%s, buffer overflow! offset=%d, len=%d, buf_len=%d\r\n", "aac_data_rx", d.curLen, len,
            d.bufLen);
        return 0;
    }
    std::memcpy(d.buf + d.curLen, data, static_cast<size_t>(len));
    d.curLen += len;
    if (!d.rx.marker) {
        return 1;
    }
    // Each fragment's AU header states the size of the whole unit, so the gathered bytes must add
    // up to exactly that at the marker. With a size of 3000, pieces of 1400, 1400 and 200 are
    // delivered; without one of them the sum differs and the unit is discarded.
    const bool whole = static_cast<uint32_t>(d.curLen) == auSize;
    if (whole) {
        rtp_depack::deliver(d, d.curLen);
    }
    d.curLen = 0;
    return whole ? 1 : 0;
}

} // namespace

// --- AAC ------------------------------------------------------------------

int aac_depacketizer_init(AacDepacketizer* d, RtpFrameCallback callback, void* userData)
{
    if (d == nullptr) {
        return 0;
    }
    *d = AacDepacketizer {};
    // The limit equals the first allocation less its headroom, so this buffer has no room to grow
    // and oversized units are refused rather than reserved for.
    return rtp_depack::open(*d, kRtpDepackAudioAlloc, kRtpDepackAudioAlloc - kRtpDepackHeadroom, callback, userData)
        ? 1
        : 0;
}

void aac_depacketizer_release(AacDepacketizer* d)
{
    if (d != nullptr) {
        *d = AacDepacketizer {};
    }
}

int aac_data_rx(AacDepacketizer* d, const uint8_t* packet, int length)
{
    if (!accept_packet(d, packet, length)) {
        return 0;
    }
    // The fragments of an access unit gathered before a gap cannot be
    // completed; without this they would be counted into the next one.
    if (d->rx.lost) {
        d->curLen = 0;
        d->rx.lost = 0;
    }
    const uint8_t* p = d->rx.payload;
    const int n = static_cast<int>(d->rx.payloadLen);
    if (d->sizeLength <= 0 || !valid_width(d->sizeLength) || !valid_width(d->indexLength)
        || !valid_width(d->indexDeltaLength) || n < 2) {
        return 0;
    }
    const int headerBits = rd_be16(p);
    // The section length is given in bits and padded to a whole byte, so 20 bits occupy 3 bytes
    // and the data starts after them.
    const int headerBytes = (headerBits + 7) / 8;
    if (n < 2 + headerBytes) {
        return 0;
    }
    // The first AU header has an index field, the later ones an index delta, so the first is taken
    // off before dividing. With widths 13, 3 and 3, a 48-bit section leaves 32 bits, a step of 16
    // and a count of 3.
    const int rest = headerBits - d->sizeLength - d->indexLength;
    const int step = d->sizeLength + d->indexDeltaLength;
    if (rest < 0 || step <= 0) {
        return 1;
    }
    // The division rounds down: leftover bits too few for another header are not read, which keeps
    // `BitCursor` inside the section.
    const int count = rest / step + 1;

    BitCursor headers(p + 2);
    const uint8_t* data = p + 2 + headerBytes;
    int left = n - 2 - headerBytes;
    uint32_t size = headers.read(d->sizeLength);
    headers.read(d->indexLength);
    // Only a packet with a single AU header can carry a fragment, recognised by a stated size
    // larger than the bytes present.
    if (count == 1 && size > static_cast<uint32_t>(left)) {
        return aac_fragment(*d, size, data, left);
    }
    for (int i = 0; i < count; ++i) {
        if (i > 0) {
            size = headers.read(d->sizeLength);
            headers.read(d->indexDeltaLength);
        }
        // Units ahead of this one in the packet have already been delivered, so 0 here does not
        // mean that no frame came out.
        if (size > static_cast<uint32_t>(left)) {
            return 0;
        }
        if (size > static_cast<uint32_t>(d->bufLen)) {
            LOG_LIMITED(LL_ERROR, "%s, buffer overflow! len=%d, buf_len=%d\r\n", "aac_data_rx", static_cast<int>(size),
                d->bufLen);
            return 0;
        }
        if (size > 0) { // an empty AU is no frame
            std::memcpy(d->buf, data, size);
            rtp_depack::deliver(*d, static_cast<int>(size));
        }
        data += size;
        left -= static_cast<int>(size);
    }
    return 1;
}

// --- MPEG-4 Part 2 --------------------------------------------------------

int mpeg4_depacketizer_init(Mpeg4Depacketizer* d, RtpFrameCallback callback, void* userData)
{
    if (d == nullptr) {
        return 0;
    }
    *d = Mpeg4Depacketizer {};
    if (!rtp_depack::open(*d, kRtpDepackVideoAlloc, kRtpDepackMaxFrame, callback, userData)) {
        return 0;
    }
    // A stream joined in the middle of a frame is picked up at the next
    // frame start.
    d->rx.lost = 1;
    return 1;
}

void mpeg4_depacketizer_release(Mpeg4Depacketizer* d)
{
    if (d != nullptr) {
        *d = Mpeg4Depacketizer {};
    }
}

bool mpeg4_depacketizer_set_config(Mpeg4Depacketizer* d, const char* hex)
{
    if (d == nullptr || d->buf == nullptr) {
        return false;
    }
    // Frame bytes are gathered right behind the configuration in the same buffer, so a new
    // configuration invalidates a partly gathered frame.
    d->curLen = 0;
    d->configLen = rtp_hex_decode(hex, d->buf, d->bufLen / 2);
    return d->configLen > 0;
}

int mpeg4_data_rx(Mpeg4Depacketizer* d, const uint8_t* packet, int length)
{
    if (!accept_packet(d, packet, length) || rtp_depack::skip_dropped(*d)) {
        return 0;
    }
    const uint8_t* p = d->rx.payload;
    const int n = static_cast<int>(d->rx.payloadLen);
    const bool starts = n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 1;
    // A new start code also abandons a frame whose marker packet never arrived; otherwise both
    // would be delivered as one.
    if (starts) {
        d->curLen = 0;
    }
    if (d->rx.lost) {
        d->curLen = 0;
        if (!starts) {
            return 0;
        }
        d->rx.lost = 0;
    }
    const long long need = static_cast<long long>(d->configLen) + d->curLen + n;
    // The kept length covers the configuration as well as the gathered bytes, since both must
    // survive if the buffer grows.
    if (need > kRtpDepackMaxFrame || !rtp_depack::reserve(*d, static_cast<int>(need), d->configLen + d->curLen)) {
        LOG_LIMITED(LL_ERROR, "%s, fragment packet too big %d!!!\r\n", "mpeg4_data_rx", static_cast<int>(need));
        rtp_depack::drop_frame(*d);
        return 0;
    }
    if (n > 0) {
        std::memcpy(d->buf + d->configLen + d->curLen, p, static_cast<size_t>(n));
        d->curLen += n;
    }
    if (d->rx.marker) {
        // Without this check a marker on an empty payload would deliver the configuration alone.
        // Only `curLen` is reset afterwards, so the configuration stays in place for the next
        // frame.
        if (d->curLen > 0) {
            rtp_depack::deliver(*d, d->configLen + d->curLen);
        }
        d->curLen = 0;
    }
    return 1;
}

// --- Plain collector ------------------------------------------------------

int pcm_depacketizer_init(PcmDepacketizer* d, RtpFrameCallback callback, void* userData)
{
    if (d == nullptr) {
        return 0;
    }
    *d = PcmDepacketizer {};
    return rtp_depack::open(*d, kRtpDepackAudioAlloc, kRtpDepackAudioAlloc - kRtpDepackHeadroom, callback, userData)
        ? 1
        : 0;
}

void pcm_depacketizer_release(PcmDepacketizer* d)
{
    if (d != nullptr) {
        *d = PcmDepacketizer {};
    }
}

int pcm_data_rx(PcmDepacketizer* d, const uint8_t* packet, int length)
{
    if (!accept_packet(d, packet, length)) {
        return 0;
    }
    const uint8_t* p = d->rx.payload;
    const int n = static_cast<int>(d->rx.payloadLen);
    auto flush = [d] {
        if (d->curLen > 0) {
            rtp_depack::deliver(*d, d->curLen);
        }
        d->curLen = 0;
    };
    // Unlike the AAC path, which discards its partial unit, what was gathered before the gap is
    // handed on, and collecting restarts with this packet.
    if (d->rx.lost) {
        flush();
        d->rx.lost = 0;
    }
    // An exact fit flushes too: with `bufLen` 4000, 3000 bytes held and 1000 arriving, the 3000 go
    // out first. A payload that fills the empty buffer exactly is still accepted below.
    if (d->curLen + n >= d->bufLen) {
        flush();
    }
    // A payload this large has already forced the flush above, so `curLen` is 0 here and the
    // earlier bytes are not lost with it.
    if (n > d->bufLen) {
        LOG_LIMITED(LL_ERROR, "%s, buffer overflow! offset=%d, len=%d, buf_len=%d\r\n", "pcm_data_rx", d->curLen, n,
            d->bufLen);
        return 0;
    }
    if (n > 0) {
        std::memcpy(d->buf + d->curLen, p, static_cast<size_t>(n));
        d->curLen += n;
    }
    if (d->rx.marker || d->eachPacket) {
        flush();
    }
    return 1;
}
