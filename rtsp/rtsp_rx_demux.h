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
    // An RTSP message (head and body) longer than this can never complete
    // and ends the connection. Cameras and encoders put long parameter sets
    // and SEI into their SDP (several KB); the bound keeps what one peer can
    // make the client hold small all the same.
    static constexpr int kMaxMessage = 64 * 1024;
    // The largest interleaved frame: a 16-bit length plus its header.
    static constexpr int kMaxFrame = 65535 + 4;
    // Bytes of stream held at most. Larger than any unit, so that a unit
    // is always completed in place, and large enough that one read takes
    // whatever a burst of packets left in the socket.
    static constexpr int kCapacity = 2 * kMaxFrame;

    explicit RtspRxDemux(RtspRxSink& sink);
    RtspRxDemux(const RtspRxDemux&) = delete;
    RtspRxDemux& operator=(const RtspRxDemux&) = delete;

    // Where the next read may write and how much (never 0 while the
    // connection is usable: what is held is always less than one unit).
    char* read_ptr();
    int read_room() const;
    // `n` bytes were read into read_ptr(). Returns 2 (go on) or -1 (end the
    // connection).
    int commit(int n);
    // Copies `len` bytes in and processes them; 2 or -1.
    int feed(const uint8_t* data, int len);

    // Forgets every held byte.
    void reset();

    // Bytes held that do not yet form a whole unit.
    int held() const { return end_ - start_; }

private:
    int process();
    int parse_message();
    // Parses the message at the front into `msg` (whose record it frees),
    // its text in a buffer of at least *text_size bytes: 1 handed on, 0 not
    // whole yet, -1 refused, kReparse with the size it needs in *text_size.
    static constexpr int kReparse = 3;
    int parse_into(RTSP_MSG* msg, int head_len, int* text_size);
    bool resync();
    const char* front() const { return buf_.get() + start_; }
    char* front() { return buf_.get() + start_; }
    void drop_front(int n);

    RtspRxSink& sink_;
    // kCapacity bytes, plus one for the NUL the message parser relies on.
    std::unique_ptr<char[]> buf_;
    // The bytes not yet handed on are [start_, end_).
    int start_ = 0;
    int end_ = 0;
};
