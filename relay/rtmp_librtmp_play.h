#pragma once
// The RTMP variants our own protocol code does not speak yet (tunnelled over
// HTTP: rtmpt, rtmpts, rtmpte; encrypted: rtmpe; rtmpfp), and URLs with
// librtmp's connection options (a SOCKS proxy), played with librtmp.
// Plain rtmp:// and rtmps:// never come here.

#include "relay/rtmp_connect.h"

#include <atomic>
#include <cstdint>
#include <span>
#include <string>

// Where the stream's audio, video and script data messages go; a negative
// result ends the stream.
class RtmpMessageSink {
public:
    virtual int rtmp_message(uint8_t type, std::span<uint8_t> body, uint32_t time_ms) = 0;

protected:
    ~RtmpMessageSink() = default;
};

// Connects and plays `url` until `running` clears or the stream ends;
// `logged` is the URL as it may be logged. False when the connection could
// not be made (logged), true when it played.
bool librtmp_play(const std::string& url, const std::string& logged, const std::atomic<bool>& running,
    RtmpSocket& socket, RtmpMessageSink& sink);
