#pragma once
// MD5 message digest (RFC 1321). Used for HTTP Digest authentication only;
// it is not a safe hash for anything that needs collision resistance.

#include <cstddef>
#include <cstdint>

constexpr size_t MD5_DIGEST_BYTES = 16;
constexpr size_t MD5_HEX_SIZE = MD5_DIGEST_BYTES * 2 + 1; // lowercase hex and its zero

struct Md5Context {
    uint32_t state[4];
    uint64_t total;     // bytes hashed so far
    uint8_t block[64];  // pending input, `block_len` bytes
    size_t block_len;
};

void md5_init(Md5Context* ctx);
void md5_update(Md5Context* ctx, const void* data, size_t len);
// Writes the 16-byte digest; the context must be initialised again before reuse.
void md5_final(Md5Context* ctx, uint8_t digest[MD5_DIGEST_BYTES]);

// One call for a whole buffer.
void md5_digest(const void* data, size_t len, uint8_t digest[MD5_DIGEST_BYTES]);
// The digest as 32 lowercase hex characters, zero-terminated.
void md5_hex(const uint8_t digest[MD5_DIGEST_BYTES], char out[MD5_HEX_SIZE]);
