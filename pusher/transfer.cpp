#include "pusher/transfer.h"

#include "base/log.h"
#include "base/net_util.h"
#include "base/secure_random.h"
#include "base/sys_os.h"
#include "pusher/media_params.h"
#include "pusher/transfer_rtsp.h"
#include "rtp/rtp_send.h"

#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Interleave channels of plain TCP transfers.
constexpr uint16_t kVideoChannel = 0;
constexpr uint16_t kAudioChannel = 2;
// A plain TCP destination that does not answer must not hold the source
// thread for minutes.
constexpr int kTcpConnectTimeoutMs = 5000;
constexpr int kSocketBufferBytes = 2097152;

void init_rtp_identity(RSPUA* rua, int index, int pt)
{
    RSPUA_MEDIA& m = rua->media[index];
    m.ts = 0;
    m.seq = sys_random_u32() & 0xFFFF;
    m.ssrc = sys_random_u32();
    m.pt = static_cast<uint8_t>(pt);
}

bool wants_audio(const RSPUA* rua) { return rua->has(RUA_HAS_AUDIO) || rua->has(RUA_GEN_AUDIO); }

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

void rtsp_tcp_open(RSPUA* rua, int index, int port)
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

bool rtsp_udp_open(RSPUA* rua, int index, int port)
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

} // namespace

bool rtsp_transfer_open(RSPUA* rua)
{
    if (wants_audio(rua)) {
        init_rtp_identity(rua, RTP_MEDIA_AUDIO, rtsp_audio_payload_type(rua->audio.codec));
    }
    if (rua->has(RUA_HAS_VIDEO)) {
        init_rtp_identity(rua, RTP_MEDIA_VIDEO, rtsp_video_payload_type(rua->video.codec));
    }
    if (rua->has(RUA_HAS_METADATA)) {
        init_rtp_identity(rua, RTP_MEDIA_META, RTP_PT_METADATA);
    }
    rua->rtp_mode = rua->transfer.mode;
    rua->rtp_srtp = false;

    switch (rua->transfer.mode) {
    case TRANSFER_TCP:
        // Metadata has no port of its own on a plain destination.
        rua->clear_flag(RUA_HAS_METADATA);
        rua->rtp_tcp = true;
        rua->media[RTP_MEDIA_VIDEO].channel = kVideoChannel;
        rua->media[RTP_MEDIA_AUDIO].channel = kAudioChannel;
        rua->media[RTP_MEDIA_VIDEO].port = static_cast<uint16_t>(rua->transfer.vport);
        rua->media[RTP_MEDIA_AUDIO].port = static_cast<uint16_t>(rua->transfer.aport);
        // A connection that fails here makes the first send fail, which
        // rebuilds the agent.
        if (wants_audio(rua)) {
            rtsp_tcp_open(rua, RTP_MEDIA_AUDIO, rua->transfer.aport);
        }
        if (rua->has(RUA_HAS_VIDEO)) {
            rtsp_tcp_open(rua, RTP_MEDIA_VIDEO, rua->transfer.vport);
        }
        return true;
    case TRANSFER_UDP: {
        rua->clear_flag(RUA_HAS_METADATA);
        rua->rtp_tcp = false;
        bool ok = true;
        if (wants_audio(rua)) {
            ok = rtsp_udp_open(rua, RTP_MEDIA_AUDIO, rua->transfer.aport) && ok;
        }
        if (rua->has(RUA_HAS_VIDEO)) {
            ok = rtsp_udp_open(rua, RTP_MEDIA_VIDEO, rua->transfer.vport) && ok;
        }
        return ok;
    }
    case TRANSFER_RTSP:
        return rtsp_transfer_rtsp_open(rua);
    default:
        return false;
    }
}

void rtsp_transfer_close(RSPUA* rua)
{
    if (rua->transfer.mode == TRANSFER_RTSP) {
        // The sockets belong to the client.
        rtsp_transfer_rtsp_close(rua);
        return;
    }
    for (auto& m : rua->media) {
        if (m.fd > 0) {
            ::close(m.fd);
        }
        m.fd = 0;
    }
}

