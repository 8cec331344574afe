#pragma once
// The RTSP client as a relay's protocol client: plays rtsp:// sources (and,
// once tunnels exist, ws:// and wss://).

#include "relay/protocol_client.h"

#include <memory>
#include <span>

// The RTSP client's events are its own notify numbers (RTSP_EVT_*); what
// each means, and the event of one of them.
std::span<const RelayEventRow> rtsp_relay_events();
RelayEvent rtsp_relay_event(int code);

std::unique_ptr<ProtocolClient> make_rtsp_play_client(ProtocolListener& listener, const ClientOptions& options);
