/*
 * Recognises ADTS headers and cuts a buffer of back-to-back frames into header-free spans:
 * adts_split walks the buffer, while adts_parse_header checks each header and computes the step to
 * the next.
 */
#include "media/audio_encoder/adts.h"

namespace {
constexpr size_t kAdtsFixedHeader = 7;
constexpr size_t kAdtsCrcLength = 2;
} // namespace

bool adts_parse_header(std::span<const uint8_t> data, AdtsHeader& header)
{
    if (data.size() < kAdtsFixedHeader) {
        return false;
    }
    // 12-bit syncword, then ID, layer (always 0) and protection_absent.
    if (data[0] != 0xFF || (data[1] & 0xF6) != 0xF0) {
        return false;
    }
    const bool protectionAbsent = (data[1] & 0x01) != 0;
    const size_t headerLength = kAdtsFixedHeader + (protectionAbsent ? 0 : kAdtsCrcLength);
    // The 13-bit length is spread over three bytes: the two low bits of byte 3, all of byte 4 and
    // the three high bits of byte 5. With 0, 0x20 and 0xE0 that is 256 + 7 = 263 bytes, header
    // included.
    const size_t frameLength = (static_cast<size_t>(data[3] & 0x03) << 11) | (static_cast<size_t>(data[4]) << 3)
        | (static_cast<size_t>(data[5]) >> 5);
    if (frameLength < headerLength || data.size() < headerLength) {
        return false;
    }
    header.headerLength = headerLength;
    header.frameLength = frameLength;
    return true;
}

bool adts_has_header(std::span<const uint8_t> data)
{
    AdtsHeader header;
    return adts_parse_header(data, header);
}

std::vector<std::span<const uint8_t>> adts_split(std::span<const uint8_t> data, bool* complete)
{
    std::vector<std::span<const uint8_t>> units;
    size_t pos = 0;
    while (pos < data.size()) {
        AdtsHeader header;
        const auto rest = data.subspan(pos);
        if (!adts_parse_header(rest, header) || header.frameLength > rest.size()) {
            break;
        }
        units.push_back(rest.subspan(header.headerLength, header.frameLength - header.headerLength));
        // A parsed frameLength is at least the header's 7 bytes, so pos moves on and the loop
        // ends.
        pos += header.frameLength;
    }
    if (complete != nullptr) {
        *complete = pos == data.size();
    }
    return units;
}
