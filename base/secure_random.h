#pragma once
// Random numbers from the operating system's secure source, for SSRCs,
// sequence numbers, nonces and keys.

#include <cstddef>
#include <cstdint>

// Fills `buf` with `len` random bytes; false when the source failed.
bool sys_random_bytes(void* buf, size_t len);
uint32_t sys_random_u32();
