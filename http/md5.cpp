/*
 * Computes 16-byte MD5 digests and turns them into hex text. A streaming caller runs init, any
 * number of updates, then final; between calls the context holds the running state, the byte count
 * and a block still short of 64 bytes. Full blocks go through transform, and final sends its
 * padding through update as well, so the last block takes the same path as the data.
 */
#include "http/md5.h"

#include <cstring>

namespace {

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Left rotation per step; each row of 16 steps cycles through its own four amounts.
constexpr int kShift[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9, 14, 20, 5, 9, 14, 20, 5, 9, 14, 20, 5, 9, 14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
};

uint32_t rotl(uint32_t x, int n)
{
    // Needs n in 1..31, since n = 0 would shift a 32-bit value by 32; kShift stays within 4..23.
    return (x << n) | (x >> (32 - n));
}

void transform(uint32_t state[4], const uint8_t block[64])
{
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) {
        // MD5 reads its message words little-endian, whatever the host order.
        m[i] = static_cast<uint32_t>(block[i * 4]) | static_cast<uint32_t>(block[i * 4 + 1]) << 8
            | static_cast<uint32_t>(block[i * 4 + 2]) << 16 | static_cast<uint32_t>(block[i * 4 + 3]) << 24;
    }
    uint32_t a = state[0];
    uint32_t b = state[1];
    uint32_t c = state[2];
    uint32_t d = state[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f = 0;
        int g = 0;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            // Takes the words in steps of five: i = 16 gives 81 % 16 = 1, i = 17 gives 6.
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        // The old d must be kept until the end: a is still needed to compute b, and only then may
        // it be overwritten.
        const uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + kSine[i] + m[g], kShift[i]);
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

} // namespace

void md5_init(Md5Context* ctx)
{
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->total = 0;
    ctx->block_len = 0;
}

void md5_update(Md5Context* ctx, const void* data, size_t len)
{
    // Returns before `data` is looked at, so an empty input may come with a null pointer.
    if (len == 0) {
        return;
    }
    const auto* p = static_cast<const uint8_t*>(data);
    ctx->total += len;
    if (ctx->block_len > 0) {
        // Tops up the pending block first. With 60 bytes pending and 10 arriving, take is 4; the
        // other 6 become the new pending bytes.
        const size_t take = len < 64 - ctx->block_len ? len : 64 - ctx->block_len;
        std::memcpy(ctx->block + ctx->block_len, p, take);
        ctx->block_len += take;
        p += take;
        len -= take;
        if (ctx->block_len < 64) {
            return;
        }
        transform(ctx->state, ctx->block);
        ctx->block_len = 0;
    }
    for (; len >= 64; p += 64, len -= 64) {
        transform(ctx->state, p);
    }
    if (len > 0) {
        std::memcpy(ctx->block, p, len);
        ctx->block_len = len;
    }
}

void md5_final(Md5Context* ctx, uint8_t digest[MD5_DIGEST_BYTES])
{
    // Read before the padding goes in, because md5_update adds the padding to total too.
    const uint64_t bits = ctx->total * 8;
    // One 0x80 byte, zeros up to 56 bytes into a block, then the bit length.
    uint8_t pad[72] = { 0x80 };
    // 10 pending bytes get 46 of padding (10 + 46 + 8 = 64); 60 get 60, which fills two blocks.
    // The longest case, 56 pending, uses all 72 bytes of pad.
    const size_t pad_len = ctx->block_len < 56 ? 56 - ctx->block_len : 120 - ctx->block_len;
    for (int i = 0; i < 8; ++i) {
        pad[pad_len + i] = static_cast<uint8_t>(bits >> (8 * i));
    }
    md5_update(ctx, pad, pad_len + 8);
    for (int i = 0; i < 4; ++i) {
        for (int k = 0; k < 4; ++k) {
            // Lowest byte of each state word first, matching the order in which transform reads
            // its input.
            digest[i * 4 + k] = static_cast<uint8_t>(ctx->state[i] >> (8 * k));
        }
    }
}

void md5_digest(const void* data, size_t len, uint8_t digest[MD5_DIGEST_BYTES])
{
    Md5Context ctx;
    md5_init(&ctx);
    md5_update(&ctx, data, len);
    md5_final(&ctx, digest);
}

void md5_hex(const uint8_t digest[MD5_DIGEST_BYTES], char out[MD5_HEX_SIZE])
{
    static constexpr char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < MD5_DIGEST_BYTES; ++i) {
        out[i * 2] = kHex[digest[i] >> 4];
        out[i * 2 + 1] = kHex[digest[i] & 0x0F];
    }
    out[MD5_DIGEST_BYTES * 2] = '\0';
}
