/*
 * Fills buffers and 32-bit values from the kernel's random source through getrandom.
 */
#include "base/secure_random.h"

#include <sys/random.h>

#include <cerrno>

bool sys_random_bytes(void* buf, size_t len)
{
    auto* p = static_cast<uint8_t*>(buf);
    while (len > 0) {
        // A call may return fewer bytes than asked, so the loop advances by n.
        const ssize_t n = getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

uint32_t sys_random_u32()
{
    uint32_t v = 0;
    sys_random_bytes(&v, sizeof(v));
    return v;
}
