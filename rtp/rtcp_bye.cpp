/*
 * Steps through a compound RTCP packet by its length fields until a BYE turns up.
 */
#include "rtp/rtcp_bye.h"

namespace {

constexpr int kHeader = 4;
constexpr uint8_t kTypeBye = 203;

} // namespace

bool rtcp_has_bye(const uint8_t* data, int len)
{
    if (!data) {
        return false;
    }
    int pos = 0;
    while (len - pos >= kHeader) {
        const uint8_t* p = data + pos;
        if ((p[0] >> 6) != 2) {
            return false;
        }
        // The length field counts 32-bit words after the first one.
        const int size = (((p[2] << 8) | p[3]) + 1) * 4;
        // Tested before the type, so a truncated BYE does not count.
        if (size > len - pos) {
            return false;
        }
        if (p[1] == kTypeBye) {
            return true;
        }
        // A length field of 0 still advances 4 bytes, so the loop ends.
        pos += size;
    }
    return false;
}
