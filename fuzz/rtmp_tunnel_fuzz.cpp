// The answers of an RTMP-over-HTTP tunnel server on arbitrary bytes, read
// as the tunnel reads them: the first byte picks the kind of answer and the
// size of the reads; several answers follow one another on the same parser,
// as on a kept connection. Checked: the parser never asks for or hands out
// more than there is, and what it accepts keeps its bounds.
#include "base/net_buf.h"
#include "http/http_msg.h"
#include "relay/rtmp_tunnel_answer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

using State = RtmpTunnelAnswer::State;

void check(bool holds)
{
    if (!holds) {
        std::abort();
    }
}

bool id_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_'
        || c == '-';
}

// One answer from `data`; returns the bytes it took.
size_t one_answer(RtmpTunnelAnswer& answer, RtmpTunnelAnswer::Kind kind, const uint8_t* data, size_t size,
    size_t piece)
{
    answer.begin(kind);
    size_t at = 0;
    size_t rtmp = 0;
    uint8_t out[333];
    for (;;) {
        const State s = answer.state();
        if (s == State::kDone) {
            check(answer.rtmp_left() == 0 && answer.held().empty());
            check(answer.had_rtmp() == (rtmp > 0));
            if (kind == RtmpTunnelAnswer::Kind::kOpen) {
                const std::string_view id = answer.client_id();
                check(!id.empty() && id.size() <= RtmpTunnelAnswer::kIdMax);
                check(std::all_of(id.begin(), id.end(), id_char));
            }
            return at;
        }
        if (s == State::kFailed) {
            check(answer.why() != nullptr && answer.why()[0] != '\0');
            return at;
        }
        if (s == State::kRtmp) {
            check(kind == RtmpTunnelAnswer::Kind::kData);
            check(answer.rtmp_left() <= RtmpTunnelAnswer::kBodyMax);
            if (!answer.held().empty()) {
                const size_t before = answer.rtmp_left();
                const size_t n = answer.take_held({ out, std::min(piece, sizeof out) });
                check(n > 0 && answer.rtmp_left() == before - n);
                rtmp += n;
                continue;
            }
            if (at == size) {
                return at;
            }
            const size_t n = std::min({ piece, size - at, answer.rtmp_left() });
            answer.rtmp_read(n);
            rtmp += n;
            at += n;
            continue;
        }
        const std::span<uint8_t> room = answer.room();
        check(!room.empty() && room.size() <= RtmpTunnelAnswer::kHeadMax);
        if (at == size) {
            return at;
        }
        const size_t n = std::min({ piece, size - at, room.size() });
        std::memcpy(room.data(), data + at, n);
        at += n;
        answer.received(n);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = sys_buf_init(16, 16 * 512) && http_msg_buf_init(8);
    if (!ready || size < 1 || size > 1 << 20) {
        return 0;
    }
    const uint8_t mode = data[0];
    // 1 to 64 bytes a read, or as much as there is room for.
    const size_t piece = (mode & 0x3f) == 0x3f ? size : (mode & 0x3f) + 1;
    RtmpTunnelAnswer answer;
    size_t at = 1;
    bool open = (mode & 0x40) != 0;
    for (int n = 0; n < 64 && at < size; ++n) {
        const size_t took = one_answer(
            answer, open ? RtmpTunnelAnswer::Kind::kOpen : RtmpTunnelAnswer::Kind::kData, data + at, size - at, piece);
        if (answer.state() != State::kDone) {
            break;
        }
        check(took > 0);
        at += took;
        open = false;
    }
    return 0;
}
