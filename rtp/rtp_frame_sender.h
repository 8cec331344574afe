#pragma once
// Sends the RTP packets of one frame of one medium. A packet is an optional
// payload header of a few bytes (fragmentation or AU headers) followed by a
// piece of the frame.
//
// Normally the RTP headers and payload headers go into small buffers of
// this object and the packets are handed to the kernel in batches (one
// sendmmsg on UDP, one sendmsg of all iovecs on an interleaved TCP stream,
// under the stream's write lock), with the payload read straight from the
// frame, which is left untouched. With SRTP (which needs a copy of each
// packet anyway) or when the agent asks for single packets, every packet
// goes through `rtp_build` in place instead: the payload header is written
// into the bytes in front of the piece, which are then the frame's headroom
// or bytes of the frame already sent. Either way the bytes on the wire are
// the same, including sender reports due in the middle of a frame.

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cstdint>

#include "rtp/rtp_agent.h"

class RtpFrameSender {
public:
    static constexpr int kMaxPayloadHeader = 4;

    RtpFrameSender(RtpAgent* agent, int index, uint32_t timestamp);
    RtpFrameSender(const RtpFrameSender&) = delete;
    RtpFrameSender& operator=(const RtpFrameSender&) = delete;
    // Whatever is still queued is dropped: call finish().
    ~RtpFrameSender() = default;

    // Timestamp of the packets that follow.
    void set_timestamp(uint32_t timestamp) { timestamp_ = timestamp; }

    // Sends (or queues) one packet: `header_len` bytes of `header` (at most
    // kMaxPayloadHeader) then `data[0, length)`. In single-packet mode the
    // `header_len` + 16 bytes in front of `data` are overwritten. False once
    // any packet of the frame failed; nothing more is sent then.
    bool send(const uint8_t* header, int header_len, uint8_t* data, int length, bool marker);

    // Sends what is queued. Returns the byte count of the last packet, 0 when
    // none was sent, or -1 when a packet failed.
    int finish();

private:
    static constexpr int kBatch = 64;
    // Interleave prefix, RTP header and payload header.
    static constexpr int kHeaderRoom = 4 + 12 + kMaxPayloadHeader;

    struct Slot {
        uint8_t header[kHeaderRoom];
        int header_len;
        uint8_t* data;
        int length;
    };

    bool send_single(const uint8_t* header, int header_len, uint8_t* data, int length, bool marker);
    bool flush();

    RtpAgent* agent_;
    int index_;
    uint32_t timestamp_;
    bool tcp_;
    bool single_;
    bool failed_ = false;
    int last_ = 0;
    int count_ = 0;
    std::array<Slot, kBatch> slots_;
    std::array<iovec, 2 * kBatch> iov_;
    std::array<mmsghdr, kBatch> msgs_;
};
