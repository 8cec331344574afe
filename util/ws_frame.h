#pragma once
// RFC 6455 WebSocket frames as RTSP over WebSocket uses them: decoding the
// frame at the start of a receive buffer, and framing (and masking) a
// payload in place. No allocation, no lock.

#include <cstdint>

// The largest payload accepted from the peer.
constexpr uint32_t WS_MAXMESSAGE = 0xFFFFF;

// The room a caller leaves before a payload for ws_encode_data's header.
constexpr int WS_MAX_HEADER = 14;

// Receive state of one WebSocket connection. The caller owns the buffer and
// keeps `rcv_len`; ws_decode_data fills the fields of the frame found at the
// start of the buffer.
struct WS_INFO {
    uint8_t* data;       // receive buffer
    uint32_t buf_len;    // its capacity (0: unknown, not checked)
    uint32_t rcv_len;    // bytes buffered from data[0]
    uint8_t finbit;      // FIN bit of the frame
    uint8_t opcode;      // 4-bit opcode
    uint8_t mask[4];     // masking key: always zero, a server's frames are unmasked
    uint32_t header_len; // frame header length
    uint32_t msg_len;    // payload length
};

// ws_decode_data result for a frame that breaks the protocol: the
// connection is to be closed with status WS_CLOSE_PROTOCOL_ERROR.
constexpr int WS_DECODE_PROTOCOL_ERROR = -2;
// Close status "protocol error".
constexpr uint16_t WS_CLOSE_PROTOCOL_ERROR = 1002;

// Looks at the frame a server sent at the start of the buffer. 1: the whole
// frame is buffered and its payload (data + header_len, msg_len bytes) is in
// place; 0: not complete yet; -1: the payload is larger than WS_MAXMESSAGE or
// the frame can never fit the buffer; WS_DECODE_PROTOCOL_ERROR: the frame is
// masked (a server never masks) or its length is not written in the fewest
// bytes (a 16-bit length under 126, a 64-bit one under 65536).
int ws_decode_data(WS_INFO* ws);

// Frames `len` payload bytes in place with FIN set: writes the header into
// the bytes just before `payload` (the caller leaves WS_MAX_HEADER bytes of
// room) and, when `mask` is set, masks the payload with a fresh random key.
// Returns the header length; the frame starts at payload - result.
int ws_encode_data(uint8_t* payload, uint32_t len, uint8_t opcode, bool mask);
