// Plain RTP over UDP to ip:vport and ip:aport.

#include "pusher/media_output.h"

#include "base/log.h"
#include "base/sys_os.h"
#include "pusher/rspua.h"
#include "rtp/rtp_send.h"

namespace {

// The destination is set first because it fills in rtp_addr, whose address family decides whether
// an IPv4 or IPv6 socket is created.
bool open_udp_output(RSPUA* rua, int index, int port)
{
    if (!rtp_set_udp_dest(rua, index, rua->transfer.ip, static_cast<uint16_t>(port))) {
        log_print(LL_ERROR, "%s, invliad ip, %s\r\n", "rtsp_udp_open", rua->transfer.ip);
        return false;
    }
    const int fd = rtp_udp_socket(rua->media[index].rtp_addr.ss_family);
    if (fd <= 0) {
        log_print(LL_ERROR, "%s, socket failed, %s\r\n", "rtsp_udp_open", sys_os_get_err_str());
        return false;
    }
    rua->media[index].fd = fd;
    return true;
}

class UdpTransfer final : public Transfer {
public:
    bool open(RSPUA& rua) override
    {
        // Metadata has no port of its own on a plain destination.
        rua.clear_flag(RUA_HAS_METADATA);
        rua.rtp_tcp = false;
        // The call stands left of && so that video is still opened after audio failed: with ok
        // false, the second call runs and the result stays false.
        bool ok = true;
        if (rua.sends_audio()) {
            ok = open_udp_output(&rua, MEDIA_KIND_AUDIO, rua.transfer.aport) && ok;
        }
        if (rua.has(RUA_HAS_VIDEO)) {
            ok = open_udp_output(&rua, MEDIA_KIND_VIDEO, rua.transfer.vport) && ok;
        }
        // On false, a socket that did open remains in its media slot until close() releases it
        // through close_media_sockets.
        return ok;
    }
    void close(RSPUA& rua) override { close_media_sockets(rua); }
};

} // namespace

std::unique_ptr<Transfer> make_udp_transfer() { return std::make_unique<UdpTransfer>(); }
