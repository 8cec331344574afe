#pragma once
// The byte pipe an RTMP session speaks through: a TCP socket (or the
// plain end of our TLS bridge), or an HTTP tunnel. The session above is the
// same whatever carries its bytes.

#include <cstdint>
#include <span>

class RtmpLink {
public:
    virtual ~RtmpLink() = default;

    // Reads what has come. Positive: the bytes read. 0: nothing came in a
    // short wait (the caller looks at its deadlines), or the wait reached
    // `deadline_ms` (steady clock). Negative: the connection is lost.
    virtual long read(std::span<uint8_t> buf, uint64_t deadline_ms) = 0;
    // Writes all of `bytes`; false when the connection failed.
    virtual bool write(std::span<const uint8_t> bytes) = 0;
};
