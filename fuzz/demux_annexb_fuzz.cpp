// Packet rewrite and fmtp lines of the file demuxer on arbitrary bytes: a
// packet (or extradata) comes straight from the file. The first byte picks
// the NAL length width; the rest is the packet.

#include "media/annexb_rewrite.h"
#include "media/demux_fmtp.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const int lengthSize = data[0] % 5; // 0 exercises the "leave alone" path
    const size_t n = size - 1;
    // A buffer of exactly the packet's size, so any overrun is caught.
    std::unique_ptr<uint8_t[]> packet(new uint8_t[n ? n : 1]);
    std::memcpy(packet.get(), data + 1, n);

    static std::vector<uint8_t> scratch; // kept across packets, as the demuxer does
    const std::span<uint8_t> out = annexb_from_length_prefixed(packet.get(), n, lengthSize, scratch);
    if (lengthSize == 4 && out.size() != n) {
        std::abort();
    }

    const std::span<const uint8_t> ex(data + 1, n);
    (void)fmtp_h264_line(96, ex);
    (void)fmtp_h265_line(96, ex);
    (void)fmtp_mpeg4_line(96, ex);
    (void)fmtp_aac_line(96, ex);
    // The converted packet is Annex B again: the line builders see it too.
    (void)fmtp_h264_line(96, out);
    (void)fmtp_h265_line(96, out);
    return 0;
}
