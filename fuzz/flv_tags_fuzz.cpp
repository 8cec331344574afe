// FLV tag bodies on arbitrary bytes. The input is a run of records: one byte
// for the kind (8 audio, 9 video, 18 script data, as RTMP message types),
// a 16-bit length and the body. Each body is copied into a block of its own
// size, so that a read or write past it shows. Every unit handed on must
// start with a start code and fit its bound.
#include "relay/flv_tags.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

struct Checker : FlvTagSink {
    const uint8_t* begin = nullptr;
    const uint8_t* end = nullptr;

    void touch(const uint8_t* data, size_t size)
    {
        volatile uint8_t sum = 0;
        for (size_t i = 0; i < size; ++i) {
            sum = static_cast<uint8_t>(sum + data[i]);
        }
    }
    void flv_event(int) override {}
    void flv_video(const uint8_t* data, size_t size, uint32_t time_ms) override
    {
        static constexpr uint8_t kStart[4] = { 0, 0, 0, 1 };
        const bool in_body = data >= begin && data + size <= end;
        if (size < 5 || std::memcmp(data, kStart, 4) != 0 || (!in_body && (time_ms != 0 || size > 260))) {
            std::abort();
        }
        touch(data, size);
    }
    void flv_audio(const uint8_t* data, size_t size, uint32_t) override
    {
        if (data < begin || data + size > end || size == 0) {
            std::abort();
        }
        touch(data, size);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Checker checker;
    FlvTags tags(checker);
    size_t pos = 0;
    uint32_t time_ms = 1;
    while (size - pos >= 3) {
        const uint8_t kind = data[pos];
        const size_t len = std::min<size_t>(static_cast<size_t>(data[pos + 1]) << 8 | data[pos + 2], size - pos - 3);
        auto body = std::make_unique<uint8_t[]>(len);
        std::memcpy(body.get(), data + pos + 3, len);
        checker.begin = body.get();
        checker.end = body.get() + len;
        const std::span<uint8_t> span(body.get(), len);
        switch (kind % 3) {
        case 0:
            tags.video(span, time_ms++);
            break;
        case 1:
            tags.audio(span, time_ms++);
            break;
        default:
            tags.script(span);
            break;
        }
        pos += 3 + len;
        uint8_t out[600];
        if (tags.parameter_sets(out) > sizeof out) {
            std::abort();
        }
        if (tags.aac_config().size() > FlvTags::kMaxAacConfig) {
            std::abort();
        }
    }
    tags.send_parameter_sets();
    return 0;
}
