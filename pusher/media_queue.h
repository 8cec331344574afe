#pragma once
// The frames queued between an agent's source and its RTP output, and the
// send threads that drain them.

#include "base/media_kind.h"
#include "pusher/media_lane.h"

#include <cstddef>
#include <cstdint>

// Writes the ONVIF digital-input event notification for the local time `now`
// into buf; returns its length (at most size - 1), or 0 when it does not fit.
size_t build_event_notification(char* buf, size_t size, long now);
