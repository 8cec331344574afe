// ADTS splitting of AAC encoder output: every access unit must lie inside
// the input and the units must not overlap.
#include "media/audio_encoder/adts.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> in(data, size);
    bool complete = false;
    const uint8_t* last = data;
    for (const auto unit : adts_split(in, &complete)) {
        if (unit.data() < last || unit.data() + unit.size() > data + size) {
            std::abort();
        }
        last = unit.data() + unit.size();
    }
    AdtsHeader header;
    if (adts_parse_header(in, header) && (header.frameLength < header.headerLength || header.headerLength > size)) {
        std::abort();
    }
    return 0;
}
