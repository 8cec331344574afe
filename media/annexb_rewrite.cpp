/*
 * Replaces the length prefix of each unit in a packet with a start code. Four-byte prefixes are
 * overwritten where they stand; shorter ones make the output grow, so it is built in `scratch`,
 * and the returned span then lasts only until that vector is next changed.
 */
#include "media/annexb_rewrite.h"

#include "base/log.h"

#include <algorithm>
#include <iterator>

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

uint32_t read_length(const uint8_t* p, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
        // Big-endian: bytes 01 02 give 0x0102 = 258.
        v = (v << 8) | p[i];
    }
    return v;
}

// The unit length is logged the way a signed reader sees it, so a prefix with
// the top bit set shows up as the negative number it was rejected as.
void log_bad_length(uint32_t len, size_t left)
{
    log_print(LL_DEBUG, "len=%d, pkt->size=%d\r\n", static_cast<int>(len), static_cast<int>(left));
}

} // namespace

std::span<uint8_t> annexb_from_length_prefixed(
    uint8_t* data, size_t size, int lengthSize, std::vector<uint8_t>& scratch)
{
    const std::span<uint8_t> whole(data, size);
    if (lengthSize < 1 || lengthSize > 4 || size < static_cast<size_t>(lengthSize)) {
        return whole;
    }
    const size_t n = static_cast<size_t>(lengthSize);

    if (n == 4) {
        size_t pos = 0;
        // The length check below keeps pos at or under size, so this subtraction cannot wrap.
        while (size - pos >= n) {
            const uint32_t len = read_length(data + pos, 4);
            const size_t left = size - pos - n;
            if (len == 0 || len > left || len > 0x7FFFFFFFu) {
                log_bad_length(len, left);
                break;
            }
            std::copy(std::begin(kStartCode), std::end(kStartCode), data + pos);
            pos += n + len;
        }
        return whole;
    }

    // Drops the previous packet's bytes but keeps the capacity.
    scratch.clear();
    size_t pos = 0;
    while (size - pos >= n) {
        const uint32_t len = read_length(data + pos, static_cast<int>(n));
        const size_t left = size - pos - n;
        if (len == 0 || len > left) {
            log_bad_length(len, left);
            break;
        }
        scratch.insert(scratch.end(), std::begin(kStartCode), std::end(kStartCode));
        scratch.insert(scratch.end(), data + pos + n, data + pos + n + len);
        // Skips by input size: with n = 2, a 3-byte unit advances pos by 5 while scratch grows by
        // 7.
        pos += n + len;
    }
    // Appends what was not converted, from a rejected prefix onwards or a tail shorter than n;
    // often nothing.
    scratch.insert(scratch.end(), data + pos, data + size);
    return std::span<uint8_t>(scratch.data(), scratch.size());
}
