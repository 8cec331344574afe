/*
 * Sends the RTP packets of one frame, one at a time or gathered into batches. send() checks each
 * packet, then hands it to send_single() or writes its headers into a slot that points at the
 * payload; flush() turns the slots into iovecs for one tcp_writev or udp_send_batch call. A
 * failure sticks in failed_ and stops further sending. Queued payloads are read only at flush
 * time, so the frame must stay in place until finish().
 */
#include "rtp/rtp_frame_sender.h"

#include <cstring>

#include "base/sys_os.h"
#include "rtp/rtp_send.h"
#include "rtp/rtp_tx_internal.h"

using namespace rtp_detail;

// agent is tested before it is read, so a null agent gives tcp_ false and single_ true.
RtpFrameSender::RtpFrameSender(RtpAgent* agent, int index, uint32_t timestamp)
    : agent_(agent)
    , index_(index)
    , timestamp_(timestamp)
    , tcp_(agent != nullptr && agent->rtp_tcp)
    , single_(agent == nullptr || agent->rtp_srtp || agent->rtp_per_packet)
{
}

bool RtpFrameSender::send_single(const uint8_t* header, int header_len, uint8_t* data, int length, bool marker)
{
    uint8_t* payload = data - header_len;
    if (header_len > 0) {
        std::memcpy(payload, header, static_cast<size_t>(header_len));
    }
    const int r = rtp_build(agent_, index_, payload, header_len + length, timestamp_, marker ? 1 : 0);
    if (r < 0) {
        failed_ = true;
        return false;
    }
    last_ = r;
    return true;
}

bool RtpFrameSender::send(const uint8_t* header, int header_len, uint8_t* data, int length, bool marker)
{
    if (failed_) {
        return false;
    }
    // The bound on header_len keeps the copy below inside slot.header, whose 20 bytes hold a
    // 4-byte prefix, the 12-byte RTP header and up to 4 payload header bytes.
    if (!valid_medium(agent_, index_) || header_len < 0 || header_len > kMaxPayloadHeader || length < 0) {
        failed_ = true;
        return false;
    }
    RtpStream& m = agent_->media[index_];
    // Packets that cannot be batched take the single-packet path, which
    // also reports their failure (no socket, no destination, too long).
    const int rtp_len = kRtpHeaderLen + header_len + length;
    if (single_ || m.fd <= 0 || (tcp_ && rtp_len > kInterleaveMaxPacket) || (!tcp_ && m.rtp_addr_len == 0)) {
        // Queued packets leave first so that this one cannot overtake them.
        if (!flush()) {
            return false;
        }
        return send_single(header, header_len, data, length, marker);
    }

    // The sender report goes out before this packet and after the ones
    // already queued, exactly where rtp_build would put it.
    if (agent_->rtp_mode == kRtpModeRtsp) {
        const uint64_t now = sys_os_get_ntp_us();
        if (rtp_sr_due(m, now)) {
            if (!flush()) {
                return false;
            }
            send_sender_report(agent_, index_, timestamp_, now);
        }
    }

    m.ts = timestamp_;
    Slot& slot = slots_[static_cast<size_t>(count_)];
    put_interleave(slot.header, m.channel, rtp_len);
    put_rtp_header(slot.header + kInterleaveLen, m, timestamp_, marker ? 1 : 0);
    if (header_len > 0) {
        std::memcpy(slot.header + kInterleaveLen + kRtpHeaderLen, header, static_cast<size_t>(header_len));
    }
    slot.header_len = kInterleaveLen + kRtpHeaderLen + header_len;
    slot.data = data;
    slot.length = length;
    last_ = tcp_ ? rtp_len + kInterleaveLen : rtp_len;
    note_packet(m, header_len + length);

    if (++count_ == kBatch) {
        return flush();
    }
    return true;
}

bool RtpFrameSender::flush()
{
    if (count_ == 0 || failed_) {
        count_ = 0;
        return !failed_;
    }
    const int count = count_;
    // Cleared before sending, so a batch that fails is not sent again by a later flush.
    count_ = 0;
    // Slots start with the interleave prefix, which UDP skips: a slot with a 2-byte payload header
    // contributes 14 header bytes there and 18 on TCP.
    const int skip = tcp_ ? 0 : kInterleaveLen;
    long total = 0;
    for (int i = 0; i < count; ++i) {
        Slot& slot = slots_[static_cast<size_t>(i)];
        iovec* iov = &iov_[static_cast<size_t>(2 * i)];
        iov[0].iov_base = slot.header + skip;
        iov[0].iov_len = static_cast<size_t>(slot.header_len - skip);
        iov[1].iov_base = slot.data;
        iov[1].iov_len = static_cast<size_t>(slot.length);
        total += slot.header_len - skip + slot.length;
    }
    if (tcp_) {
        const int n = tcp_writev(agent_, index_, iov_.data(), 2 * count);
        // A short write counts as a failure too, since total covers the whole batch.
        failed_ = n != total;
    } else {
        RtpStream& m = agent_->media[index_];
        for (int i = 0; i < count; ++i) {
            msghdr& h = msgs_[static_cast<size_t>(i)].msg_hdr;
            h = msghdr {};
            h.msg_name = &m.rtp_addr;
            h.msg_namelen = m.rtp_addr_len;
            h.msg_iov = &iov_[static_cast<size_t>(2 * i)];
            h.msg_iovlen = 2;
        }
        const int n = udp_send_batch(agent_, index_, msgs_.data(), count);
        failed_ = n != count;
    }
    return !failed_;
}

int RtpFrameSender::finish()
{
    // last_ was set when the packet was queued, so it is reported only once the flush has
    // succeeded.
    if (!flush()) {
        return -1;
    }
    return last_;
}
