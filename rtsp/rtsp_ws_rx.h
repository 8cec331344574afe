#pragma once
// The receive side of RTSP over WebSocket: cuts the connection's bytes into
// WebSocket frames, answers pings, ends the session on a close (and with a
// close of its own, 1002, on a frame that breaks the protocol), and hands
// the payload of data messages (binary or text, whole or in continuation
// frames) to the RTSP demultiplexer. It owns no socket, so it can be driven
// from a buffer alone.

#include "util/ws_frame.h"

#include <cstdint>
#include <memory>

class RtspRxDemux;

// What the receiver needs from its connection.
class RtspWsPeer {
public:
    virtual ~RtspWsPeer() = default;
    // Sends a pong frame carrying `len` (at most kWsMaxControl) bytes.
    virtual void send_pong(const uint8_t* payload, int len) = 0;
    // Sends a close frame with status `code`; the session ends right after.
    virtual void send_close(uint16_t code) = 0;
};

// A control frame (ping, pong, close) carries at most this many bytes.
constexpr int kWsMaxControl = 125;

class RtspWsRx {
public:
    // A whole frame of the largest accepted payload fits; so does any
    // message, reassembled or not.
    static constexpr uint32_t kCapacity = WS_MAXMESSAGE + WS_MAX_HEADER;
    // The payload of one message, all its fragments together.
    static constexpr uint32_t kMaxMessage = 1024 * 1024;

    RtspWsRx(RtspRxDemux& demux, RtspWsPeer& peer);
    RtspWsRx(const RtspWsRx&) = delete;
    RtspWsRx& operator=(const RtspWsRx&) = delete;

    // Where the next read may write, and how much (never 0).
    uint8_t* read_ptr() { return buf_.get() + end_; }
    int read_room() const { return static_cast<int>(kCapacity - end_); }
    // `n` bytes were read into read_ptr(): 2 (go on) or -1 (the session
    // ends: a close frame, a protocol fault, or the demultiplexer gave up).
    int commit(int n);
    // Copies `len` bytes in and processes them; 2 or -1.
    int feed(const uint8_t* data, int len);

    // A close frame came.
    bool closed() const { return closed_; }

private:
    int process();
    bool handle(const WS_INFO& ws, uint8_t* payload);
    bool data_frame(const WS_INFO& ws, uint8_t* payload);
    void compact(uint32_t pending_frame);

    RtspRxDemux& demux_;
    RtspWsPeer& peer_;
    std::unique_ptr<uint8_t[]> buf_;
    // The bytes not yet processed are [start_, end_).
    uint32_t start_ = 0;
    uint32_t end_ = 0;
    // Inside a message whose last fragment has not come yet.
    bool in_message_ = false;
    uint32_t message_len_ = 0;
    bool closed_ = false;
};
