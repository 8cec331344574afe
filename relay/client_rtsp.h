#pragma once
// The RTSP client as a relay's protocol client: plays rtsp:// sources (and,
// once tunnels exist, ws:// and wss://).

#include "relay/protocol_client.h"

#include <memory>

std::unique_ptr<ProtocolClient> make_rtsp_play_client(ProtocolListener& listener, const ClientOptions& options);
