// The RTMP client session on arbitrary server bytes after a valid
// handshake: the chunk layer, control messages and commands. The first
// byte picks how the bytes are cut, as a socket might deliver them. The
// reader may never hold more than its limits, and every message handed on
// must fit the message limit.
#include "rtmp/rtmp_session.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    RtmpUrl url;
    rtmp_url_parse("rtmp://127.0.0.1/live/cam", url);
    RtmpSession::Options options;
    // Small limits, so that the fuzzer reaches them.
    options.limits.message = 4096;
    options.limits.held = 8192;
    options.limits.streams = 4;
    RtmpSession session(url, options);
    std::vector<uint8_t> out;
    uint64_t now = 0;
    session.start(now, out);
    std::vector<uint8_t> hello(1 + 2 * 1536, 0);
    hello[0] = 3;
    size_t used = 0;
    RtmpMessage media;
    session.feed(hello, used, now, out, media);
    const size_t piece = 1 + data[0] % 64;
    std::vector<uint8_t> pending;
    for (size_t at = 1; at < size;) {
        const size_t n = std::min(piece, size - at);
        pending.insert(pending.end(), data + at, data + at + n);
        at += n;
        size_t off = 0;
        RtmpSession::Result r;
        do {
            r = session.feed(std::span<const uint8_t>(pending).subspan(off), used, ++now, out, media);
            off += used;
            if (r == RtmpSession::Result::kMedia) {
                if (media.body.size() > options.limits.message) {
                    std::abort();
                }
                // The body is the fuzzer's to write, as the FLV tags do.
                std::fill(media.body.begin(), media.body.end(), 0);
            }
        } while (r == RtmpSession::Result::kMedia);
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(off));
        if (r == RtmpSession::Result::kEnded) {
            break;
        }
        // What is kept for a header that is not whole is a few bytes.
        if (pending.size() > 64 + piece) {
            std::abort();
        }
        session.tick(now);
        out.clear();
    }
    return 0;
}
