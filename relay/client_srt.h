#pragma once
// The SRT client as a relay's protocol client: calls an SRT server
// (srt://host:port?streamid=...), receives the MPEG transport stream it
// sends and hands on its H.264, H.265, MPEG-4 video and AAC audio.

#include "relay/protocol_client.h"

#include <memory>

// The SRT client's events under their own numbers, and what each means.
enum : int {
    RELAY_EVT_SRT_CLOSED = 60,         // the stream ended after connecting
    RELAY_EVT_SRT_CONNECTING = 61,     // the receive thread started
    RELAY_EVT_SRT_CONNECT_FAILED = 62, // the connection could not be made
    RELAY_EVT_SRT_RESUMED = 64,        // data flows again after a time-out
    RELAY_EVT_SRT_NODATA = 66,         // no data for the idle limit
    RELAY_EVT_SRT_VIDEO_INFO = 67,     // the video codec is known
    RELAY_EVT_SRT_AUDIO_INFO = 68,     // the audio codec and parameters are known
};
inline constexpr RelayEventRow kSrtEvents[] = {
    { RELAY_EVT_SRT_CLOSED, RelayEventKind::Closed },
    { RELAY_EVT_SRT_CONNECTING, RelayEventKind::Connecting },
    { RELAY_EVT_SRT_CONNECT_FAILED, RelayEventKind::Failed },
    { RELAY_EVT_SRT_RESUMED, RelayEventKind::Resumed },
    { RELAY_EVT_SRT_NODATA, RelayEventKind::NoData },
    { RELAY_EVT_SRT_VIDEO_INFO, RelayEventKind::MediaKnown, RELAY_KNOWS_VIDEO },
    { RELAY_EVT_SRT_AUDIO_INFO, RelayEventKind::MediaKnown, RELAY_KNOWS_AUDIO },
};
constexpr RelayEvent srt_event(int code) { return relay_event(kSrtEvents, code); }

std::unique_ptr<ProtocolClient> make_srt_client(ProtocolListener& listener, const ClientOptions& options);

// The stream id as it may be logged: control characters dropped and cut to
// `size` - 1 characters.
void srt_loggable_stream_id(const char* id, char* out, size_t size);
