// The Motion-JPEG body parser on arbitrary bytes: the first byte picks the
// transfer framing and the read size, the rest is the stream, read as
// multipart parts (with pauses that hand out a held part) and as bare JPEG
// pictures; its first bytes are also sniffed as those of an unlabelled
// stream. Every picture handed out must lie inside what was fed and be no
// larger than the bound.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "relay/client_mjpeg_parser.h"

namespace {

void check(bool ok)
{
    if (!ok) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const bool chunked = data[0] & 1;
    const size_t piece = (data[0] >> 1) + 1;
    const std::span<const uint8_t> stream(data + 1, size - 1);

    // The boundary is taken from a Content-Type line at the head of the
    // stream when there is one, so the fuzzer can pick it.
    const std::string head(reinterpret_cast<const char*>(stream.data()), std::min<size_t>(stream.size(), 300));
    std::string boundary = mjpeg_boundary_of(head.substr(0, head.find('\n')));
    if (boundary.empty()) {
        boundary = "b";
    }
    std::string sniffed;
    const MjpegBodyStart start
        = mjpeg_body_start(stream.subspan(0, std::min(stream.size(), kMjpegSniffBytes)), chunked, sniffed);
    check(start != MjpegBodyStart::Multipart || (!sniffed.empty() && sniffed.size() < kMjpegSniffBytes));
    check(start != MjpegBodyStart::NeedMore || stream.size() < kMjpegSniffBytes);

    for (const bool bare : { false, true }) {
        size_t delivered = 0;
        const auto sink = [&](std::span<const uint8_t> jpeg) {
            check(!jpeg.empty() && jpeg.size() <= MjpegPartParser::kMaxPicture);
            delivered += jpeg.size();
            volatile uint8_t touch = jpeg.front() ^ jpeg.back();
            (void)touch;
        };
        MjpegPartParser parser = bare ? MjpegPartParser(MjpegPartParser::BareJpeg {}, chunked, sink)
                                      : MjpegPartParser(boundary, chunked, sink);
        size_t count = 0;
        for (size_t at = 0; at < stream.size() && parser.state() == MjpegPartParser::State::More; at += piece) {
            // Half of the pieces go through the zero-copy path.
            const size_t n = std::min(piece, stream.size() - at);
            if (at & 1) {
                const std::span<uint8_t> room = parser.writable(n);
                check(room.size() >= n);
                std::memcpy(room.data(), stream.data() + at, n);
                parser.commit(n);
            } else {
                parser.feed(stream.subspan(at, n));
            }
            if (++count % 5 == 0) {
                parser.idle();
                check(!parser.holding());
            }
        }
        check(delivered <= stream.size());
        check(parser.state() != MjpegPartParser::State::Failed || std::strlen(parser.error()) > 0);
    }
    return 0;
}
