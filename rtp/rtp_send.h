#pragma once
// Every RTP and RTCP packet of the daemon leaves through these functions:
// they write the RTP header (and, on a TCP stream, the 4-byte interleave
// prefix) in front of the payload, protect the packet with SRTP when the
// agent is keyed, send it and keep the sender statistics. On RTSP transfers
// an RTCP sender report goes out first whenever one is due.
//
// Headroom: `rtp_build` writes the 16 bytes in front of `payload` (4
// interleave + 12 RTP header bytes), and `rtcp_build` the 4 bytes in front
// of `packet`; those bytes must be writable and are overwritten.
//
// TCP streams: every write of a packet (interleave prefix + RTP or RTCP)
// happens whole under `*agent->tcp_write_lock`, so the callers must not
// hold that lock themselves.

#include <sys/socket.h>

#include <cstdint>

#include "rtp/rtp_agent.h"

// Bytes `rtp_build` writes in front of the payload.
constexpr int kRtpBuildHeadroom = 16;
// Largest payload `rtp_build` protects with SRTP (the copy lives on the stack).
constexpr int kRtpSrtpMaxPayload = 4096;
// Length of the sender report with its SDES CNAME chunk.
constexpr int kRtcpSrLength = 60;

// Builds and sends one RTP packet of medium `index` (0 video, 1 audio, 2
// metadata). Returns the bytes written on the socket (interleave prefix and
// RTP header included), or -1. The sequence number and the statistics
// advance even when the send fails.
int rtp_build(RtpAgent* agent, int index, uint8_t* payload, int length, uint32_t timestamp, int marker);

// Frames (interleave prefix on channel + 1), protects and sends one RTCP
// packet of medium `index`. Returns the bytes sent or -1.
int rtcp_build(RtpAgent* agent, int index, uint8_t* packet, int length);

// A write on a TCP stream that makes no progress at all for this long is
// given up (ERROR line, -1): the receiver has stopped reading or the path is
// gone, and TCP itself would keep retrying for many minutes. A live receiver
// drains even a congested stream far sooner, while the RTSP keep-alive that
// would otherwise notice comes only every session time-out less 5 s.
constexpr int kRtpTcpStallMs = 3000;

// Writes `data` whole on the medium's TCP stream under the stream's write
// lock, retrying short writes; gives up when the agent stops running or the
// stream stalls for kRtpTcpStallMs. Returns `length`, a shorter count when
// the agent stopped first, or -1.
int rtp_tcp_tx(RtpAgent* agent, int index, const uint8_t* data, int length);

// Sends one datagram on the medium's UDP socket to its RTP destination.
// Returns `length` or -1.
int rtp_udp_tx(RtpAgent* agent, int index, const uint8_t* data, int length);

// Resolves `host` once (the IPv6 address when the name has one, else the
// IPv4 one) and stores the medium's RTP destination (`port`) and RTCP
// destination (`port` + 1); also sets the medium's `port`. False when the
// name does not resolve (the destinations are then cleared).
bool rtp_set_udp_dest(RtpAgent* agent, int index, const char* host, uint16_t port);

// A datagram socket of `family` (AF_INET or AF_INET6, matching the
// destination) with 2 MiB send and receive buffers; never descriptor 0,
// which the media records read as "no socket". Returns the socket or -1.
int rtp_udp_socket(int family);

// Sender reports.

// True when medium `m` owes a sender report at `now_us` (microseconds since
// 1900): always before its first packet, then when at least 5600 payload
// octets and more than 5 s have passed since the last report.
bool rtp_sr_due(const RtpStream& m, uint64_t now_us);

// Writes the 60-byte sender report (SR + SDES CNAME) of medium `m` for the
// wall-clock time `now_us` and the RTP timestamp `timestamp` into `out`.
void rtp_sr_fill(const RtpStream& m, uint64_t now_us, uint32_t timestamp, uint8_t* out);

// The check run before every RTP packet: on RTSP transfers, sends the
// medium's sender report when one is due. True when a report was sent
// (or attempted; its result does not stop the RTP packet that follows).
bool rtp_sr_check(RtpAgent* agent, int index, uint32_t timestamp);

// The CNAME text of the sender reports: a fixed 21-character host name.
extern const char kRtcpCname[];
