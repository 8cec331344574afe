#pragma once
// The SRT client as a relay's protocol client: calls an SRT server
// (srt://host:port?streamid=...), receives the MPEG transport stream it
// sends and hands on its H.264, H.265, MPEG-4 video and AAC audio.

#include "relay/protocol_client.h"

#include <memory>

std::unique_ptr<ProtocolClient> make_srt_client(ProtocolListener& listener, const ClientOptions& options);

// The stream id as it may be logged: control characters dropped and cut to
// `size` - 1 characters.
void srt_loggable_stream_id(const char* id, char* out, size_t size);
