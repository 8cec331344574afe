#pragma once
// The client side of the plain RTMP handshake, without I/O: C0 and C1 to
// send, then S0, S1 and S2 as they arrive, then C2 (S1 echoed). The same
// for playing and publishing. Only version 3 is spoken.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

class RtmpHandshake {
public:
    static constexpr size_t kPacket = 1536;
    static constexpr uint8_t kVersion = 3;

    enum class Result { kNeedMore, kDone, kFailed };

    // Appends C0 and C1 to `out`.
    void hello(std::vector<uint8_t>& out);
    // Takes server bytes from `in` (`used` says how many); when it returns
    // kDone, C2 has been appended to `out` (it may be earlier) and the bytes after `used` are
    // the first chunks.
    Result feed(std::span<const uint8_t> in, size_t& used, std::vector<uint8_t>& out);
    const char* error() const { return error_; }

private:
    // S0 and S1; S2 is only counted: a server's echo of C1 is not checked,
    // as servers differ in what they put there.
    std::array<uint8_t, 1 + kPacket> s0s1_ {};
    size_t have_ = 0;
    bool c2_sent_ = false;
    const char* error_ = "";
};
