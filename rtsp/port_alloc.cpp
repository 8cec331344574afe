/*
 * Hands out local ports from an installed function or, when that is null, from a locked counter.
 */
#include "rtsp/port_alloc.h"

#include <atomic>
#include <mutex>

namespace {

constexpr uint16_t kFirstPrivatePort = 50000;

std::atomic<RtspPortAllocator> g_alloc { nullptr };
std::mutex g_lock;
uint16_t g_next = kFirstPrivatePort;

uint16_t private_port()
{
    std::lock_guard<std::mutex> guard(g_lock);
    const uint16_t port = g_next;
    // 65534 is the last even port whose odd neighbour fits 16 bits: 65532 leads to 65534, then
    // 50000.
    g_next = g_next >= 65534 ? kFirstPrivatePort : static_cast<uint16_t>(g_next + 2);
    return port;
}

} // namespace

void rtsp_set_port_allocator(RtspPortAllocator alloc)
{
    g_alloc.store(alloc);
}

uint16_t rtsp_alloc_udp_port()
{
    const RtspPortAllocator alloc = g_alloc.load();
    return alloc ? alloc() : private_port();
}
