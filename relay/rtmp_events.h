#pragma once
// The RTMP client's events under their own numbers, and what each means.
// Apart from the client, since the FLV tag reader reports the stream's
// codecs with them.

#include "relay/relay_event.h"

enum : int {
    RELAY_EVT_RTMP_CLOSED = 40,         // the stream ended after connecting
    RELAY_EVT_RTMP_CONNECTING = 41,     // the receive thread started
    RELAY_EVT_RTMP_CONNECT_FAILED = 42, // the connection could not be made
    RELAY_EVT_RTMP_VIDEO_INFO = 47,     // the video codec is known
    RELAY_EVT_RTMP_AUDIO_INFO = 48,     // the audio codec and parameters are known
};
inline constexpr RelayEventRow kRtmpEvents[] = {
    { RELAY_EVT_RTMP_CLOSED, RelayEventKind::Closed },
    { RELAY_EVT_RTMP_CONNECTING, RelayEventKind::Connecting },
    { RELAY_EVT_RTMP_CONNECT_FAILED, RelayEventKind::Failed },
    { RELAY_EVT_RTMP_VIDEO_INFO, RelayEventKind::MediaKnown, RELAY_KNOWS_VIDEO },
    { RELAY_EVT_RTMP_AUDIO_INFO, RelayEventKind::MediaKnown, RELAY_KNOWS_AUDIO },
};
constexpr RelayEvent rtmp_event(int code) { return relay_event(kRtmpEvents, code); }
