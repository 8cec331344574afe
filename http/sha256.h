#pragma once
// SHA-256 message digest (FIPS 180-4), for HTTP Digest authentication
// (RFC 7616).

#include <cstddef>
#include <cstdint>

constexpr size_t SHA256_DIGEST_BYTES = 32;
constexpr size_t SHA256_HEX_SIZE = SHA256_DIGEST_BYTES * 2 + 1; // lowercase hex and its zero

struct Sha256Context {
    uint32_t state[8];
    uint64_t total;     // bytes hashed so far
    uint8_t block[64];  // pending input, `block_len` bytes
    size_t block_len;
};

void sha256_init(Sha256Context* ctx);
void sha256_update(Sha256Context* ctx, const void* data, size_t len);
// Writes the 32-byte digest; the context must be initialised again before reuse.
void sha256_final(Sha256Context* ctx, uint8_t digest[SHA256_DIGEST_BYTES]);

// One call for a whole buffer.
void sha256_digest(const void* data, size_t len, uint8_t digest[SHA256_DIGEST_BYTES]);
// The digest as 64 lowercase hex characters, zero-terminated.
void sha256_hex(const uint8_t digest[SHA256_DIGEST_BYTES], char out[SHA256_HEX_SIZE]);
