#pragma once
// Pieces of the RTP output shared by the single-packet functions and the
// frame sender that batches a frame's packets. Not for use outside rtp/.

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>

#include "rtp/rtp_agent.h"

namespace rtp_detail {

constexpr uint8_t kInterleaveMagic = 0x24; // '$'
constexpr int kInterleaveLen = 4;
constexpr int kRtpHeaderLen = 12;
// Largest RTP or RTCP packet an interleave prefix can describe.
constexpr int kInterleaveMaxPacket = 0xFFFF;

inline bool valid_medium(const RtpAgent* agent, int index)
{
    return agent != nullptr && index >= 0 && index < RTP_MEDIA_COUNT;
}

inline void put_interleave(uint8_t* p, uint16_t channel, int packet_len)
{
    p[0] = kInterleaveMagic;
    p[1] = static_cast<uint8_t>(channel);
    p[2] = static_cast<uint8_t>(packet_len >> 8);
    p[3] = static_cast<uint8_t>(packet_len);
}

inline void put_u32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

inline void put_rtp_header(uint8_t* p, const RtpStream& m, uint32_t timestamp, int marker)
{
    p[0] = 0x80; // version 2, no padding, no extension, no CSRC
    p[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (m.pt & 0x7F));
    p[2] = static_cast<uint8_t>(m.seq >> 8);
    p[3] = static_cast<uint8_t>(m.seq);
    put_u32(p + 4, timestamp);
    put_u32(p + 8, m.ssrc);
}

// Statistics and sequence number after a packet, whatever its outcome.
inline void note_packet(RtpStream& m, int payload_len)
{
    m.octet_count += static_cast<uint32_t>(payload_len);
    m.packet_count += 1;
    m.seq = (m.seq + 1) & 0xFFFF;
}

// Writes the iovecs whole on the medium's TCP stream, holding the stream's
// write lock throughout. The iovecs are consumed (advanced in place).
// Returns the bytes written (short when the agent stopped running) or -1
// (a send error, or no progress for kRtpTcpStallMs).
int tcp_writev(RtpAgent* agent, int index, iovec* iov, int iovcnt);

// Sends the datagrams on the medium's UDP socket; each message names its
// destination. Returns how many went out (short when the agent stopped
// running) or -1.
int udp_send_batch(RtpAgent* agent, int index, mmsghdr* msgs, int count);

// Sends the medium's sender report for the time `now_us` and updates the
// report state.
void send_sender_report(RtpAgent* agent, int index, uint32_t timestamp, uint64_t now_us);

} // namespace rtp_detail
