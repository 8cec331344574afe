#pragma once
// The part of a pusher agent that the RTP output works on: per-medium RTP
// identity, sockets and sender statistics, plus the transport flags.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include <srtp2/srtp.h>

#include "base/media_kind.h"

// One record per medium, indexed by MediaKind; the fourth entry mirrors the
// RTSP client's table and is never sent on.
constexpr int RTP_MEDIA_COUNT = kMediaTableSize;

// Bytes kept free in front of every frame handed to a packetizer: the
// 4-byte interleave prefix and the 12-byte RTP header (plus room for the
// fragmentation headers that are written there).
constexpr int kRtpFrameHeadroom = 32;

// Transfer mode on which sender reports are sent (RTSP publishing).
constexpr int kRtpModeRtsp = 2;

// One RTP stream of an agent (its medium): socket, destination, identity and
// the counters of its sender reports.
struct RtpStream {
    int fd;             // RTP socket (TCP stream or UDP socket); <= 0: none
    uint16_t port;      // UDP destination port; RTCP goes to port + 1
    uint16_t channel;   // interleave channel of RTP; RTCP uses channel + 1
    uint32_t seq;       // next sequence number, 0..65535
    uint32_t ssrc;
    uint32_t ts;        // timestamp of the last packet sent
    uint8_t pt;         // payload type
    int rtcp_fd;        // UDP socket for RTCP (RTSP over UDP only)
    uint64_t sr_time;   // last sender report, microseconds since 1900
    uint32_t packet_count;
    uint32_t octet_count;
    uint32_t sr_octets; // octet_count at the last sender report
    int sr_sent;
    // UDP destinations, resolved once when the transfer opens.
    sockaddr_storage rtp_addr;
    socklen_t rtp_addr_len;
    sockaddr_storage rtcp_addr;
    socklen_t rtcp_addr_len;
};

// A TCP stream that is not written as a plain socket: an RTSP connection
// carried in a tunnel, which frames or encodes what goes out.
class RtpStreamWriter {
public:
    virtual ~RtpStreamWriter() = default;
    // Writes the pieces of `iov` as one unit; the caller holds the stream's
    // write lock. Returns the bytes written (less than the total when the
    // stream broke).
    virtual int write_locked(const iovec* iov, int iovcnt) = 0;
};

struct RtpAgent {
    // Cleared to tell every thread of the agent to end; a pending TCP write
    // gives up when it sees it cleared.
    std::atomic<bool> running { false };
    // RTP goes over a TCP stream with 4-byte interleave framing.
    std::atomic<bool> rtp_tcp { false };
    int rtp_mode = 0;     // transfer mode of the agent (0 TCP, 1 UDP, 2 RTSP)
    bool rtp_srtp = false; // protect packets with the sessions below
    // Send every packet of a frame by itself instead of handing the frame's
    // packets to the kernel in batches. The bytes on the wire are the same;
    // batching only saves system calls. Zero (the default) batches.
    bool rtp_per_packet = false;
    RtpStream media[RTP_MEDIA_COUNT] {};
    srtp_t srtp_session[RTP_MEDIA_COUNT] {};
    // Every writer of a TCP stream holds this lock for a whole packet, so
    // packets of different media (and requests of an RTSP client sharing the
    // connection) never interleave. It points at `own_tcp_lock` unless the
    // stream belongs to someone else. Timed, so that a writer waiting behind
    // a stuck one still notices a cleared `running`.
    std::timed_mutex own_tcp_lock;
    std::timed_mutex* tcp_write_lock = &own_tcp_lock;
    // Set when the TCP stream is a tunnel: interleaved packets go through
    // it instead of straight onto `fd`. Owned by whoever owns the stream.
    RtpStreamWriter* tcp_writer = nullptr;
};
