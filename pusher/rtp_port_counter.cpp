// The counter the local RTP/RTCP port pairs of RTSP sessions come from.

#include "pusher/pusher_manager.h"

#include "base/sys_os.h"

namespace {

constexpr uint16_t kFirstRtpPort = 40000;
uint16_t g_next_port = kFirstRtpPort;

} // namespace

uint16_t rtsp_get_udp_port()
{
    SysSemGuard guard(sys_os_global_mutex(SysGlobalLock::RtpPort));
    const uint16_t port = g_next_port;
    g_next_port = (port >= 65534) ? kFirstRtpPort : static_cast<uint16_t>(port + 2);
    return port;
}
