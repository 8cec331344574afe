#pragma once
// Local UDP ports for the RTP/RTCP socket pairs of an RTSP session.
//
// The process has one port counter (owned by the pusher); the RTSP client
// must not depend on the pusher, so the pusher installs its allocator here
// at start-up. Until one is installed, a private counter hands out the even
// ports 50000, 50002, ... 65534, 50000, away from the pusher's range.

#include <cstdint>

// Returns an even port; its odd neighbour is the RTCP port.
using RtspPortAllocator = uint16_t (*)();

// Installs the allocator (null restores the private counter).
void rtsp_set_port_allocator(RtspPortAllocator alloc);

// The next even local port for an RTP/RTCP pair.
uint16_t rtsp_alloc_udp_port();
