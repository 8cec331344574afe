// RTP header check of received packets, the depacketizers' frame buffer
// and the hex decoder of SDP configuration values.

#include <cstring>
#include <new>

#include "base/byte_util.h"
#include "base/log.h"
#include "base/log_limit.h"
#include "rtp/rtp_depack.h"
#include "rtp/rtp_depack_internal.h"

namespace {

constexpr int kRtpHeader = 12;
constexpr int kRtpVersion = 2;

} // namespace

bool rtp_data_rx(RtpRxState* s, const uint8_t* p, int length)
{
    if (s == nullptr || p == nullptr || length <= kRtpHeader) {
        return false;
    }
    const uint32_t w0 = rd_be32(p);
    if ((w0 >> 30) != kRtpVersion) {
        return false;
    }
    const bool padding = (w0 >> 29) & 1;
    const bool extension = (w0 >> 28) & 1;
    const int csrcs = (w0 >> 24) & 0x0F;
    const bool marker = (w0 >> 23) & 1;
    const uint8_t pt = (w0 >> 16) & 0x7F;
    const uint16_t seq = w0 & 0xFFFF;
    const uint32_t timestamp = rd_be32(p + 4);
    const uint32_t ssrc = rd_be32(p + 8);

    int pos = kRtpHeader + 4 * csrcs;
    if (pos > length) {
        return false;
    }
    if (extension) {
        if (length - pos < 4) {
            return false;
        }
        const int words = rd_be16(p + pos + 2);
        pos += 4;
        if (length - pos < 4 * words) {
            return false;
        }
        pos += 4 * words;
    }
    int payload_len = length - pos;
    if (padding) {
        if (payload_len <= 0 || p[length - 1] > payload_len) {
            return false;
        }
        payload_len -= p[length - 1];
    }

    if (!s->ptKnown) {
        s->payloadType = pt;
        s->ptKnown = 1;
    } else if (s->payloadType != pt) {
        return false;
    }
    if (s->prevSsrc != 0 && s->prevSsrc != ssrc) {
        LOG_LIMITED(LL_WARN, "%s, prev ssrc[%u], cur ssrc[%u]!!!\r\n", "rtp_data_rx", s->prevSsrc, ssrc);
    }
    s->prevSsrc = ssrc;
    if (s->seqKnown && seq != static_cast<uint16_t>(s->prevSeq + 1)) {
        s->lost = 1;
        LOG_LIMITED(LL_WARN, "%s, prev seq[%u], cur seq[%u]!!!\r\n", "rtp_data_rx", s->prevSeq, seq);
    }
    s->prevSeq = seq;
    s->seqKnown = 1;
    s->timestamp = timestamp;
    s->payload = p + pos;
    s->payloadLen = static_cast<uint32_t>(payload_len);
    s->marker = marker ? 1 : 0;
    return true;
}

namespace rtp_depack {

// `alloc` includes the headroom kept free in front of `buf`, so `bufLen` is smaller by that
// amount. Assigning a fresh head first discards all earlier state.
bool open(RtpDepackHead& d, int alloc, int maxLen, RtpFrameCallback callback, void* userData)
{
    d = RtpDepackHead {};
    d.allocation.reset(new (std::nothrow) uint8_t[static_cast<size_t>(alloc)]);
    if (!d.allocation) {
        return false;
    }
    d.buf = d.allocation.get() + kRtpDepackHeadroom;
    d.bufLen = alloc - kRtpDepackHeadroom;
    d.maxLen = maxLen;
    d.callback = callback;
    d.userData = userData;
    return true;
}

// `need` and `keep` count from `buf`, without the headroom. On failure the old buffer and its
// contents stay valid; on success pointers into the old buffer are dead.
bool reserve(RtpDepackHead& d, int need, int keep)
{
    if (need <= d.bufLen) {
        return true;
    }
    if (need > d.maxLen || d.allocation == nullptr) {
        return false;
    }
    // Doubling keeps the number of growths per stream small (three from
    // 2 MiB to 16 MiB); the buffer is kept for the stream's life.
    int len = d.bufLen;
    while (len < need) {
        len = len > d.maxLen / 2 ? d.maxLen : 2 * len;
    }
    std::unique_ptr<uint8_t[]> bigger(new (std::nothrow) uint8_t[static_cast<size_t>(len) + kRtpDepackHeadroom]);
    if (!bigger) {
        return false;
    }
    if (keep > 0) {
        std::memcpy(bigger.get() + kRtpDepackHeadroom, d.buf, static_cast<size_t>(keep));
    }
    d.allocation = std::move(bigger);
    d.buf = d.allocation.get() + kRtpDepackHeadroom;
    d.bufLen = len;
    return true;
}

// `rtp_data_rx` has already stored the current packet's values, so the callback gets the timestamp
// and sequence number of the packet accepted last.
void deliver(RtpDepackHead& d, int len)
{
    if (d.callback != nullptr) {
        d.callback(d.buf, len, d.rx.timestamp, d.rx.prevSeq, d.userData);
    }
}

// If the current packet carries the marker, the frame ends with it and nothing is left to skip;
// otherwise `skip_dropped` discards the rest by timestamp.
void drop_frame(RtpDepackHead& d)
{
    d.curLen = 0;
    d.dropping = !d.rx.marker;
    d.droppedTimestamp = d.rx.timestamp;
}

bool skip_dropped(RtpDepackHead& d)
{
    if (!d.dropping) {
        return false;
    }
    if (d.rx.timestamp != d.droppedTimestamp) {
        d.dropping = false; // the next frame began
        return false;
    }
    // The marker packet still belongs to the dropped frame, so it is skipped too, but it ends the
    // dropping.
    if (d.rx.marker) {
        d.dropping = false;
    }
    return true;
}

} // namespace rtp_depack

int rtp_hex_decode(const char* text, uint8_t* out, int size)
{
    if (text == nullptr || out == nullptr) {
        return 0;
    }
    const size_t digits = std::strlen(text);
    const size_t len = (digits + 1) / 2;
    if (len > static_cast<size_t>(size > 0 ? size : 0)) {
        return 0;
    }
    for (size_t i = 0; i < digits; ++i) {
        if (hex_digit_value(text[i]) < 0) {
            return 0;
        }
    }
    for (size_t i = 0; i < len; ++i) {
        const int hi = hex_digit_value(text[2 * i]);
        const int lo = 2 * i + 1 < digits ? hex_digit_value(text[2 * i + 1]) : 0;
        out[i] = static_cast<uint8_t>((hi << 4) | lo);
    }
    return static_cast<int>(len);
}
