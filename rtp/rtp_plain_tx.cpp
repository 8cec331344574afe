// Packetizers that cut a frame into plain pieces (MPEG-4 video, audio,
// metadata) and the AAC packetizer, which adds an AU header section.

#include "base/log.h"
#include "base/log_limit.h"
#include "rtp/rtp_frame_sender.h"
#include "rtp/rtp_packetizers.h"

namespace {

// Largest piece of a frame in one packet; with the 4-byte AU header section
// of AAC the payload stays at or below 1422 bytes.
constexpr int kMaxPiece = 1418;

// ADTS: 12-bit sync word, then a header of 7 bytes, or 9 when it carries a
// CRC (protection_absent clear). Every raw data block codes 1024 samples.
constexpr int kAdtsHeaderNoCrc = 7;
constexpr int kAdtsHeaderCrc = 9;
constexpr uint32_t kSamplesPerAacBlock = 1024;

bool send_pieces(RtpFrameSender& out, const uint8_t* header, int header_len, uint8_t* data, int length)
{
    int pos = 0;
    while (pos < length) {
        const int take = length - pos > kMaxPiece ? kMaxPiece : length - pos;
        const bool last = pos + take == length;
        if (!out.send(header, header_len, data + pos, take, last)) {
            return false;
        }
        pos += take;
    }
    return true;
}

int send_plain(RtpAgent* agent, int index, uint8_t* frame, int length, uint32_t timestamp)
{
    if (frame == nullptr || length <= 0) {
        return 0;
    }
    RtpFrameSender out(agent, index, timestamp);
    if (!send_pieces(out, nullptr, 0, frame, length)) {
        return -1;
    }
    return out.finish();
}

bool send_access_unit(RtpFrameSender& out, uint8_t* au, int length)
{
    // AU-headers-length of 16 bits, then one AU header: 13-bit size of the
    // whole access unit and a 3-bit index of 0.
    const uint16_t au_header = static_cast<uint16_t>(length * 8);
    const uint8_t section[4] = { 0x00, 0x10, static_cast<uint8_t>(au_header >> 8), static_cast<uint8_t>(au_header) };
    return send_pieces(out, section, 4, au, length);
}

bool has_adts_sync(const uint8_t* p, int length)
{
    return length >= 2 && p[0] == 0xFF && (p[1] & 0xF0) == 0xF0;
}

} // namespace

int rtp_mp4_video_tx(RtpAgent* agent, uint8_t* frame, int length, uint32_t timestamp)
{
    return send_plain(agent, MEDIA_KIND_VIDEO, frame, length, timestamp);
}

int rtp_audio_tx(RtpAgent* agent, uint8_t* frame, int length, uint32_t timestamp)
{
    return send_plain(agent, MEDIA_KIND_AUDIO, frame, length, timestamp);
}

int rtp_metadata_tx(RtpAgent* agent, uint8_t* frame, int length, uint32_t timestamp)
{
    return send_plain(agent, MEDIA_KIND_META, frame, length, timestamp);
}

int rtp_aac_audio_tx(RtpAgent* agent, uint8_t* frame, int length, uint32_t timestamp)
{
    if (frame == nullptr || length <= 0) {
        return 0;
    }
    RtpFrameSender out(agent, MEDIA_KIND_AUDIO, timestamp);
    if (!has_adts_sync(frame, length)) {
        return send_access_unit(out, frame, length) ? out.finish() : -1;
    }
    int pos = 0;
    while (pos < length) {
        uint8_t* p = frame + pos;
        const int left = length - pos;
        if (!has_adts_sync(p, left) || left < kAdtsHeaderNoCrc) {
            LOG_LIMITED(LL_WARN, "%s, bad ADTS header at %d of %d, rest dropped\r\n", "rtp_aac_audio_tx", pos, length);
            break;
        }
        const int header_len = (p[1] & 0x01) ? kAdtsHeaderNoCrc : kAdtsHeaderCrc;
        const int frame_len = ((p[3] & 0x03) << 11) | (p[4] << 3) | (p[5] >> 5);
        if (left < header_len || frame_len < header_len || frame_len > left) {
            LOG_LIMITED(LL_WARN, "%s, bad ADTS frame at %d, frame_length[%d], header[%d], left[%d], rest dropped\r\n",
                "rtp_aac_audio_tx", pos, frame_len, header_len, left);
            break;
        }
        // Read before sending: single packets overwrite the header in place.
        const uint32_t blocks = (p[6] & 0x03) + 1u;
        const int au_len = frame_len - header_len;
        if (au_len > 0 && !send_access_unit(out, p + header_len, au_len)) {
            return -1;
        }
        timestamp += blocks * kSamplesPerAacBlock;
        out.set_timestamp(timestamp);
        pos += frame_len;
    }
    return out.finish();
}
