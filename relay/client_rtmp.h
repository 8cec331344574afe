#pragma once
// The RTMP client as a relay's protocol client: plays a live stream
// (rtmp://, rtmps://, and tunnelled over HTTP rtmpt://, rtmpts://) and hands
// on its H.264 or H.265 units, AAC or G.711 audio and the stream's
// parameters. rtmpe://, rtmpte:// and rtmpfp:// are refused (see
// rtmp_route.h).

#include "relay/protocol_client.h"
#include "relay/rtmp_events.h"

#include <memory>

std::unique_ptr<ProtocolClient> make_rtmp_client(ProtocolListener& listener, const ClientOptions& options);
