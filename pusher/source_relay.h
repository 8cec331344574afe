#pragma once
// A relayed stream (RTSP, HTTP, RTMP, SRT URLs), taken from the media proxy
// shared by the agents that relay the same source alike.

#include "pusher/media_source.h"

#include <memory>

std::unique_ptr<MediaSource> make_relay_source();

// Lets go at once of the sources kept for agents being rebuilt (when all
// pushers stop).
void release_kept_relay_sources();
