#pragma once
// An RTMP message as the chunk layer carries it, and the message types the
// protocol defines.

#include <cstdint>
#include <span>

enum : uint8_t {
    RTMP_MSG_SET_CHUNK_SIZE = 1,
    RTMP_MSG_ABORT = 2,
    RTMP_MSG_ACK = 3,
    RTMP_MSG_USER_CONTROL = 4,
    RTMP_MSG_WINDOW_ACK_SIZE = 5,
    RTMP_MSG_SET_PEER_BANDWIDTH = 6,
    RTMP_MSG_AUDIO = 8,
    RTMP_MSG_VIDEO = 9,
    RTMP_MSG_DATA_AMF3 = 15,
    RTMP_MSG_COMMAND_AMF3 = 17,
    RTMP_MSG_DATA = 18,
    RTMP_MSG_COMMAND = 20,
    RTMP_MSG_AGGREGATE = 22,
};

struct RtmpMessageHeader {
    uint32_t chunk_stream = 0;
    uint32_t timestamp = 0; // milliseconds, wrapping
    uint32_t length = 0;
    uint8_t type = 0;
    uint32_t stream_id = 0;
};

// A whole message; the body is lent until the next read of the reader that
// made it, and may be written to (the FLV tag handling does so in place).
struct RtmpMessage {
    RtmpMessageHeader header;
    std::span<uint8_t> body;
};
