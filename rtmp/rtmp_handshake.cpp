// The client side of the plain RTMP handshake; see rtmp_handshake.h.
#include "rtmp/rtmp_handshake.h"

#include "base/secure_random.h"

#include <algorithm>

void RtmpHandshake::hello(std::vector<uint8_t>& out)
{
    out.push_back(kVersion);
    const size_t at = out.size();
    out.resize(at + kPacket);
    // Time and version zero: the simple handshake, which every server takes.
    std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(at), 8, 0);
    if (!sys_random_bytes(out.data() + at + 8, kPacket - 8)) {
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(at) + 8, out.end(), 0x5A);
    }
}

RtmpHandshake::Result RtmpHandshake::feed(std::span<const uint8_t> in, size_t& used, std::vector<uint8_t>& out)
{
    constexpr size_t kAll = 1 + 2 * kPacket;
    used = std::min(in.size(), kAll - have_);
    for (size_t i = 0; i < used; ++i, ++have_) {
        if (have_ < s0s1_.size()) {
            s0s1_[have_] = in[i];
        }
    }
    if (have_ >= 1 && s0s1_[0] != kVersion) {
        error_ = "the server's RTMP version is not 3";
        return Result::kFailed;
    }
    // C2 goes as soon as S1 is known: a server may wait for it before S2.
    if (have_ >= s0s1_.size() && !c2_sent_) {
        out.insert(out.end(), s0s1_.begin() + 1, s0s1_.end());
        c2_sent_ = true;
    }
    return have_ < kAll ? Result::kNeedMore : Result::kDone;
}
