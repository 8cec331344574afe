#pragma once
// Cuts the byte stream of an RTSP control connection into RTSP messages and
// interleaved "$" frames. It owns no socket: a transport either reads
// straight into the room the demultiplexer offers (read_ptr/read_room, then
// commit) or hands it decoded bytes (feed). That keeps the stream logic the
// same for plain TCP and for the tunnels, and lets it be driven from a
// buffer alone.

#include <cstdint>
#include <memory>

struct RTSP_MSG;

// Where the demultiplexed units go.
class RtspRxSink {
public:
    virtual ~RtspRxSink() = default;
    // One parsed message (the sink does not keep it). False ends the connection.
    virtual bool on_rtsp_message(RTSP_MSG* msg) = 0;
    // One interleaved frame, its 4-byte header included. The bytes may be
    // changed in place (SRTP unprotection) and are lent for the call only.
    virtual void on_interleaved_frame(uint8_t* frame, int len) = 0;
    // Channels on which the stream resynchronises after bytes that are
    // neither a message nor a frame.
    virtual bool is_resync_channel(uint8_t channel) const = 0;
};

class RtspRxDemux {
public:
    // Bytes of stream held at most; a message whose head and body exceed it
    // can never complete and ends the connection. One more byte is kept for
    // the terminating NUL the parser relies on.
    static constexpr int kBufSize = 2048;

    explicit RtspRxDemux(RtspRxSink& sink);
    RtspRxDemux(const RtspRxDemux&) = delete;
    RtspRxDemux& operator=(const RtspRxDemux&) = delete;

    // Where the next read may write and how much (never 0 while the
    // connection is usable: a full buffer has already ended it).
    char* read_ptr();
    int read_room() const;
    // `n` bytes were read into read_ptr(). Returns 2 (go on) or -1 (end the
    // connection).
    int commit(int n);
    // Copies `len` bytes in and processes them; 2 or -1.
    int feed(const uint8_t* data, int len);

    // Forgets every held byte and any pending frame.
    void reset();

    int held() const { return rcv_len_; }
    bool frame_pending() const { return static_cast<bool>(large_); }

private:
    int process();
    int parse_message();
    bool resync();
    void drop_front(int n);

    RtspRxSink& sink_;
    char buf_[kBufSize + 1] {};
    int rcv_len_ = 0;
    // An interleaved frame longer than what has arrived is completed here.
    std::unique_ptr<uint8_t[]> large_;
    int large_total_ = 0;
    int large_rcv_ = 0;
};
