#pragma once
// Finding a BYE in a received RTCP packet: a source that ends or restarts
// its stream says so with BYE (RFC 3550 6.6), and a receiver that notices
// can start again at once instead of waiting for its no-data time-out.

#include <cstdint>

// True when the (compound) RTCP packet of `len` bytes holds a BYE packet.
// The walk stops at the first header that is not RTCP version 2 or whose
// length runs past the end, so a damaged packet is never read beyond `len`.
bool rtcp_has_bye(const uint8_t* data, int len);
