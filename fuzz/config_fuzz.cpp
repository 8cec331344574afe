// Arbitrary bytes as configuration text: parse, check the invariants of the
// result, reset.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20)) {
        return 0;
    }
    std::vector<char> buf(data, data + size);
    buf.push_back('\0');
    rtsp_config_reset();
    rtsp_parse_config(buf.data(), static_cast<int>(size));

    int count = 0;
    for (const PusherConfig* p = rtsp_settings().pushers; p; p = p->next) {
        if (++count > kMaxPushers || std::strlen(p->src) == 0 || std::strlen(p->src) >= sizeof(p->src)
            || std::strlen(p->transfer.user) >= sizeof(p->transfer.user)
            || std::strlen(p->transfer.ip) >= sizeof(p->transfer.ip) || p->audio.channels < 0
            || p->audio.channels > 2 || p->video.width < 0 || !(p->video.framerate >= 0)) {
            std::abort();
        }
    }
    rtsp_config_reset();
    return 0;
}
