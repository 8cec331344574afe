// The video decoder fed with arbitrary packets: first byte picks the codec
// (system video codec number, 1..4), then packets as 16-bit big-endian
// length + bytes; a short tail is one last packet. Each packet is handed
// over in an exact-size heap block, so reads past its end are caught.

#include "media/video_decoder.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

extern "C" {
#include <libavutil/log.h>
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    av_log_set_level(AV_LOG_QUIET);
    if (size < 1) {
        return 0;
    }
    const int codec = 1 + data[0] % 4;
    CVideoDecoder decoder;
    if (!decoder.init(codec, nullptr, 0, HW_DECODE_NONE)) {
        return 0;
    }
    decoder.callback = [](AVFrame*, void*) {};
    size_t pos = 1;
    for (int n = 0; n < 64 && pos < size; ++n) {
        size_t len = size - pos;
        if (len >= 2) {
            const size_t want = static_cast<size_t>(data[pos]) << 8 | data[pos + 1];
            pos += 2;
            len = want < size - pos ? want : size - pos;
        } else {
            pos = size - len;
        }
        if (len == 0) {
            continue;
        }
        const auto block = std::make_unique<uint8_t[]>(len);
        std::memcpy(block.get(), data + pos, len);
        decoder.decode(block.get(), static_cast<int>(len), n);
        pos += len;
    }
    decoder.close();
    return 0;
}
