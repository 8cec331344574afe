#include "util/ws_frame.h"

#include <openssl/rand.h>

#include <cstring>

#include "base/byte_util.h"
#include "base/log.h"
#include "base/log_limit.h"
#include "base/secure_random.h"

namespace {

void apply_mask(uint8_t* data, uint32_t len, const uint8_t mask[4])
{
    for (uint32_t i = 0; i < len; ++i) {
        data[i] ^= mask[i & 3];
    }
}

// A fresh masking key per frame from the system's secure source: a key an
// intermediary could predict would defeat the point of masking.
void random_mask(uint8_t mask[4])
{
    if (sys_random_bytes(mask, 4)) {
        return;
    }
    RAND_bytes(mask, 4);
}

} // namespace

int ws_decode_data(WS_INFO* ws)
{
    if (!ws || !ws->data || ws->rcv_len < 2) {
        return 0;
    }
    const uint8_t* p = ws->data;
    const bool masked = (p[1] & 0x80) != 0;
    if (masked) {
        // RFC 6455 5.1: a client closes the connection on a masked frame.
        // The caller logs why the connection ends.
        return WS_DECODE_PROTOCOL_ERROR;
    }
    const uint32_t len7 = p[1] & 0x7F;
    uint32_t len_size = 0; // bytes of the extended length
    if (len7 == 126) {
        len_size = 2;
    } else if (len7 == 127) {
        len_size = 8;
    }
    // Only the header itself must be there: a short control frame that the
    // server sends last (a close of 4 bytes, an empty ping) has no more
    // bytes behind it to wait for.
    if (ws->rcv_len < 2 + len_size) {
        return 0;
    }

    uint64_t length = len7;
    if (len_size == 2) {
        length = rd_be16(p + 2);
    } else if (len_size == 8) {
        // The whole 64-bit value counts: a huge length must not pass as the
        // small number its low bits happen to form.
        length = rd_be64(p + 2);
    }
    // RFC 6455 5.2: the length is written in the fewest bytes that hold it;
    // any other encoding is a protocol error.
    if ((len_size == 2 && length < 126) || (len_size == 8 && length <= 0xFFFF)) {
        return WS_DECODE_PROTOCOL_ERROR;
    }
    if (length > WS_MAXMESSAGE) {
        LOG_LIMITED(LL_ERROR, "%s, Message received was bigger than WS_MAXMESSAGE\r\n", "ws_decode_data");
        return -1;
    }
    const uint32_t header = 2 + len_size;
    const uint64_t frame = header + length; // both small: no overflow
    if (ws->buf_len != 0 && frame > ws->buf_len) {
        LOG_LIMITED(LL_ERROR, "%s, frame of %llu bytes does not fit the %u byte buffer\r\n", "ws_decode_data",
            static_cast<unsigned long long>(frame), ws->buf_len);
        return -1;
    }

    ws->finbit = static_cast<uint8_t>(p[0] >> 7);
    ws->opcode = static_cast<uint8_t>(p[0] & 0x0F);
    ws->header_len = header;
    ws->msg_len = static_cast<uint32_t>(length);
    std::memset(ws->mask, 0, sizeof(ws->mask));
    return ws->rcv_len < frame ? 0 : 1;
}

int ws_encode_data(uint8_t* payload, uint32_t len, uint8_t opcode, bool mask)
{
    uint8_t header[WS_MAX_HEADER];
    int n = 0;
    header[n++] = static_cast<uint8_t>(0x80 | (opcode & 0x0F));
    const uint8_t mask_bit = mask ? 0x80 : 0x00;
    if (len < 126) {
        header[n++] = static_cast<uint8_t>(mask_bit | len);
    } else if (len <= 0xFFFF) {
        header[n++] = static_cast<uint8_t>(mask_bit | 126);
        n += wr_be16(header + n, static_cast<uint16_t>(len));
    } else {
        header[n++] = static_cast<uint8_t>(mask_bit | 127);
        n += wr_be32(header + n, 0);
        n += wr_be32(header + n, len);
    }
    if (mask) {
        uint8_t key[4];
        random_mask(key);
        std::memcpy(header + n, key, 4);
        n += 4;
        apply_mask(payload, len, key);
    }
    std::memcpy(payload - n, header, static_cast<size_t>(n));
    return n;
}
