#pragma once
// The frame buffer shared by the depacketizers. Not for use outside rtp/.

#include <cstdint>

#include "rtp/rtp_depack.h"

namespace rtp_depack {

// Resets `d` and allocates `alloc` bytes (kRtpDepackHeadroom of them in
// front of buf); the buffer may later grow until bufLen reaches maxLen.
// False when the allocation fails.
bool open(RtpDepackHead& d, int alloc, int maxLen, RtpFrameCallback callback, void* userData);

// Makes buf hold at least `need` bytes, keeping its first `keep`. False
// when `need` is above maxLen or memory is short.
bool reserve(RtpDepackHead& d, int need, int keep);

// Hands buf[0, len) to the callback with the last packet's timestamp and
// sequence number.
void deliver(RtpDepackHead& d, int len);

// The frame under way cannot be built (logged by the caller): it is
// thrown away, and so is the rest of it when this packet does not end it.
void drop_frame(RtpDepackHead& d);

// True when the packet belongs to a dropped frame and must be refused;
// the frame's packet with the marker bit ends the dropping.
bool skip_dropped(RtpDepackHead& d);

} // namespace rtp_depack
