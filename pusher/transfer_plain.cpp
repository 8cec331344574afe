// Plain RTP outputs to ip:vport and ip:aport: over UDP, or over TCP with
// one connection per medium and every packet framed with the 4-byte
// interleave header.

#include "pusher/media_output.h"

#include "base/log.h"
#include "base/net_util.h"
#include "base/sys_os.h"
#include "pusher/rspua.h"
#include "rtp/rtp_send.h"

#include <sys/socket.h>
#include <unistd.h>

namespace {

// Closes the per-medium sockets a plain output opened.
void close_media_sockets(RSPUA& rua)
{
    for (auto& m : rua.media) {
        if (m.fd > 0) {
            ::close(m.fd);
        }
        m.fd = 0;
    }
}

// Over TCP.

// Interleave channels of plain TCP transfers.
constexpr uint16_t kVideoChannel = 0;
constexpr uint16_t kAudioChannel = 2;
// A plain TCP destination that does not answer must not hold the source
// thread for minutes.
constexpr int kTcpConnectTimeoutMs = 5000;
constexpr int kSocketBufferBytes = 2097152;

void set_buffers(int fd, const char* who)
{
    const int size = kSocketBufferBytes;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) != 0) {
        log_print(LL_WARN, "%s, setsockopt SO_SNDBUF error!!!\r\n", who);
    }
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0) {
        log_print(LL_WARN, "%s, setsockopt SO_RCVBUF error!!!\r\n", who);
    }
}

void open_tcp_output(RSPUA* rua, int index, int port)
{
    HOST_ADDR addr {};
    if (!get_sock_addr(rua->transfer.ip, SOCK_KIND_STREAM, &addr)) {
        log_print(LL_ERROR, "%s, invliad ip, %s\r\n", "rtsp_tcp_open", rua->transfer.ip);
        return;
    }
    sockaddr_storage ss {};
    if (addr.ipv6) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
        *a6 = addr.addr6;
        a6->sin6_port = htons(static_cast<uint16_t>(port));
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
        *a4 = addr.addr4;
        a4->sin_port = htons(static_cast<uint16_t>(port));
    }
    const int fd = tcp_connect_timeout(reinterpret_cast<const sockaddr*>(&ss), kTcpConnectTimeoutMs);
    if (fd <= 0) {
        if (fd == 0) {
            log_print(LL_ERROR, "%s, socket failed, %s\r\n", "rtsp_tcp_open", sys_os_get_err_str());
        } else {
            log_print(LL_ERROR, "%s, connect failed. %s %d\r\n", "rtsp_tcp_open", rua->transfer.ip, port);
        }
        return;
    }
    set_buffers(fd, "rtsp_tcp_open");
    rua->media[index].fd = fd;
}

class TcpTransfer final : public Transfer {
public:
    bool open(RSPUA& rua) override
    {
        // Metadata has no port of its own on a plain destination.
        rua.clear_flag(RUA_HAS_METADATA);
        rua.rtp_tcp = true;
        rua.media[MEDIA_KIND_VIDEO].channel = kVideoChannel;
        rua.media[MEDIA_KIND_AUDIO].channel = kAudioChannel;
        rua.media[MEDIA_KIND_VIDEO].port = static_cast<uint16_t>(rua.transfer.vport);
        rua.media[MEDIA_KIND_AUDIO].port = static_cast<uint16_t>(rua.transfer.aport);
        // A connection that fails here makes the first send fail, which
        // rebuilds the agent.
        if (rua.sends_audio()) {
            open_tcp_output(&rua, MEDIA_KIND_AUDIO, rua.transfer.aport);
        }
        if (rua.has(RUA_HAS_VIDEO)) {
            open_tcp_output(&rua, MEDIA_KIND_VIDEO, rua.transfer.vport);
        }
        return true;
    }
    void close(RSPUA& rua) override { close_media_sockets(rua); }
};

// Over UDP.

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
        bool ok = true;
        if (rua.sends_audio()) {
            ok = open_udp_output(&rua, MEDIA_KIND_AUDIO, rua.transfer.aport) && ok;
        }
        if (rua.has(RUA_HAS_VIDEO)) {
            ok = open_udp_output(&rua, MEDIA_KIND_VIDEO, rua.transfer.vport) && ok;
        }
        return ok;
    }
    void close(RSPUA& rua) override { close_media_sockets(rua); }
};

} // namespace

std::unique_ptr<Transfer> make_tcp_transfer() { return std::make_unique<TcpTransfer>(); }

std::unique_ptr<Transfer> make_udp_transfer() { return std::make_unique<UdpTransfer>(); }
