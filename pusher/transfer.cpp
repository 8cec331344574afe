#include "pusher/transfer.h"

#include "base/log.h"
#include "base/net_util.h"
#include "base/secure_random.h"
#include "base/sys_os.h"
#include "media/file_demux.h"
#include "pusher/source_file.h"
#include "pusher/transfer_rtsp.h"
#include "rtp/rtp_send.h"

#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kRelayPrefixes[] = { "rtsp://", "http://", "https://", "rtmp://", "rtmpt://", "rtmps://",
    "rtmpe://", "rtmpfp://", "rtmpte://", "rtmpts://", "srt://" };

// Interleave channels of plain TCP transfers.
constexpr uint16_t kVideoChannel = 0;
constexpr uint16_t kAudioChannel = 2;
// A plain TCP destination that does not answer must not hold the source
// thread for minutes.
constexpr int kTcpConnectTimeoutMs = 5000;
constexpr int kSocketBufferBytes = 2097152;

bool starts_with_nocase(const char* text, const char* word, const char** rest)
{
    const size_t n = std::strlen(word);
    if (strncasecmp(text, word, n) != 0) {
        return false;
    }
    *rest = text + n;
    return true;
}

// A device NAME: percent-decoded, then stripped of quote characters, so
// that a name written in quotes, plain or percent-encoded, names the device.
void device_name(const char* raw, size_t len, char* out, size_t size)
{
    char decoded[256];
    url_decode(decoded, raw, len < sizeof(decoded) ? len : sizeof(decoded) - 1);
    size_t n = 0;
    for (const char* p = decoded; *p && n + 1 < size; ++p) {
        if (*p != '\'' && *p != '"') {
            out[n++] = *p;
        }
    }
    if (size > 0) {
        out[n] = '\0';
    }
}

long device_number(const char* suffix) { return std::strtol(suffix, nullptr, 10); }

// Classifies one word; false when it is not a device word.
bool parse_device_word(const char* word, size_t len, SourceDevices* out)
{
    char buf[256];
    if (len >= sizeof(buf)) {
        len = sizeof(buf) - 1;
    }
    std::memcpy(buf, word, len);
    buf[len] = '\0';

    const char* rest = nullptr;
    if (starts_with_nocase(buf, "videodevice", &rest)) {
        out->camera = true;
        if (*rest == '=') {
            device_name(rest + 1, std::strlen(rest + 1), out->camera_name, sizeof(out->camera_name));
        } else {
            out->video_index = static_cast<int>(device_number(rest));
        }
        return true;
    }
    if (starts_with_nocase(buf, "audiodevice", &rest)) {
        out->audio = true;
        if (*rest == '=') {
            device_name(rest + 1, std::strlen(rest + 1), out->audio_name, sizeof(out->audio_name));
        } else {
            out->audio_index = static_cast<int>(device_number(rest));
        }
        return true;
    }
    if (starts_with_nocase(buf, "screenlive", &rest)) {
        out->screen = true;
        if (!out->camera) {
            out->video_index = static_cast<int>(device_number(rest));
        }
        return true;
    }
    if (starts_with_nocase(buf, "window=", &rest) && *rest != '\0') {
        out->window = true;
        device_name(rest, std::strlen(rest), out->window_name, sizeof(out->window_name));
        return true;
    }
    return false;
}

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

int rtsp_video_payload_type(int codec)
{
    switch (codec) {
    case VIDEO_CODEC_H264:
    case VIDEO_CODEC_MP4:
    case VIDEO_CODEC_H265:
        return RTP_PT_DYNAMIC_VIDEO;
    case VIDEO_CODEC_JPEG:
        return RTP_PT_JPEG;
    default:
        return 0;
    }
}

int rtsp_audio_payload_type(int codec)
{
    switch (codec) {
    case AUDIO_CODEC_G711A:
        return RTP_PT_PCMA;
    case AUDIO_CODEC_G711U:
        return RTP_PT_PCMU;
    case AUDIO_CODEC_G726:
    case AUDIO_CODEC_AAC:
    case AUDIO_CODEC_OPUS:
        return RTP_PT_DYNAMIC_AUDIO;
    case AUDIO_CODEC_G722:
        return RTP_PT_G722;
    default:
        return 0;
    }
}

bool rtsp_is_relay_url(const char* src)
{
    for (const char* prefix : kRelayPrefixes) {
        if (std::strncmp(src, prefix, std::strlen(prefix)) == 0) {
            return true;
        }
    }
    return false;
}

bool rtsp_parse_device_words(const char* src, SourceDevices* out)
{
    *out = SourceDevices {};
    const char* plus = std::strchr(src, '+');
    if (plus) {
        return parse_device_word(src, static_cast<size_t>(plus - src), out)
            && parse_device_word(plus + 1, std::strlen(plus + 1), out);
    }
    return parse_device_word(src, std::strlen(src), out);
}

bool rtsp_parse_src(RSPUA* rua, const PusherConfig* config)
{
    if (rtsp_is_relay_url(rua->src)) {
        rua->set_flag(RUA_SRC_RELAY | RUA_HAS_VIDEO | RUA_HAS_AUDIO);
        return true;
    }

    SourceDevices dev;
    if (rtsp_parse_device_words(rua->src, &dev)) {
        if (dev.camera) {
            rua->set_flag(RUA_HAS_VIDEO);
            rua->video_index = static_cast<uint8_t>(dev.video_index);
        } else if (dev.screen) {
            rua->set_flag(RUA_HAS_VIDEO | RUA_DEV_SCREEN);
            rua->video_index = static_cast<uint8_t>(dev.video_index);
        } else if (dev.window) {
            rua->set_flag(RUA_HAS_VIDEO | RUA_DEV_WINDOW);
            std::snprintf(rua->window_name, sizeof(rua->window_name), "%s", dev.window_name);
        }
        if (dev.audio) {
            rua->set_flag(RUA_HAS_AUDIO);
            rua->audio_index = static_cast<uint8_t>(dev.audio_index);
        }
        rua->set_flag(RUA_SRC_DEVICE);
        return true;
    }

    (void)config;
    auto* demux = new CFileDemux(rua->src, static_cast<unsigned>(rtsp_settings().loop_nums));
    const bool video = demux->hasVideo();
    const bool audio = demux->hasAudio();
    if (!video && !audio) {
        delete demux;
        char safe[256];
        url_strip_userinfo(rua->src, safe, sizeof(safe));
        console_print("%s open failed!!!\r\n", safe);
        log_print(LL_ERROR, "%s, %s open failed\r\n", "rtsp_parse_file_url", safe);
        return false;
    }
    rua->demux = demux;
    rua->set_flag(RUA_SRC_FILE);
    if (video) {
        rua->set_flag(RUA_HAS_VIDEO);
    }
    if (audio) {
        rua->set_flag(RUA_HAS_AUDIO);
    }
    return true;
}

bool rtsp_media_init(RSPUA* rua)
{
    if (rua->has(RUA_SRC_FILE)) {
        return rtsp_media_file_init(rua);
    }
    if (rua->has(RUA_SRC_RELAY)) {
        log_print(LL_ERROR, "%s, relay sources are not supported by this build\r\n", "rtsp_media_init");
        return false;
    }
    if (rua->has(RUA_SRC_DEVICE)) {
        log_print(LL_ERROR, "%s, capture devices are not supported by this build\r\n", "rtsp_media_init");
        return false;
    }
    return false;
}

bool rtsp_media_audio_default(RSPUA* rua, int codec, int rate, int channels)
{
    static constexpr int kRates[] = { 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 96000 };
    PusherAudio& a = rua->audio;
    if (a.codec == 0) {
        a.codec = codec ? codec : AUDIO_CODEC_G711U;
    }
    if (a.samplerate == 0) {
        a.samplerate = rate;
    }
    if (a.channels == 0) {
        a.channels = (a.codec == AUDIO_CODEC_G711A || a.codec == AUDIO_CODEC_G711U) ? 1 : channels;
    }
    if (a.channels > 2) {
        a.channels = 2;
    }
    switch (a.codec) {
    case AUDIO_CODEC_G726:
        a.channels = 1;
        a.samplerate = 8000;
        if (a.bitrate == 0) {
            a.bitrate = 16;
        }
        break;
    case AUDIO_CODEC_G722:
        a.channels = 1;
        a.samplerate = 16000;
        break;
    case AUDIO_CODEC_OPUS:
        a.channels = 2;
        a.samplerate = 48000;
        break;
    default: {
        int rounded = 48000;
        for (const int r : kRates) {
            if (a.samplerate <= r) {
                rounded = r;
                break;
            }
        }
        a.samplerate = rounded;
        break;
    }
    }
    return true;
}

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

size_t rtsp_gen_aac_fmtp(int pt, int samplerate, int channels, char* buf, size_t size)
{
    static constexpr struct {
        int rate;
        int index;
    } kFreqIndex[] = { { 96000, 0 }, { 88200, 1 }, { 64000, 2 }, { 48000, 3 }, { 32000, 5 }, { 24000, 6 },
        { 22050, 7 }, { 16000, 8 }, { 12000, 9 }, { 11025, 10 }, { 8000, 11 }, { 7350, 12 } };
    constexpr size_t kMaxLine = 116;
    int freq = 4;
    for (const auto& f : kFreqIndex) {
        if (f.rate == samplerate) {
            freq = f.index;
            break;
        }
    }
    constexpr int kAacLc = 2;
    const unsigned config = (kAacLc << 11) | (static_cast<unsigned>(freq) << 7) | ((static_cast<unsigned>(channels) & 0xF) << 3);
    const size_t limit = size < kMaxLine + 1 ? size : kMaxLine + 1;
    const int n = std::snprintf(buf, limit,
        "a=fmtp:%d streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;"
        "config=%02X%02X",
        pt, (config >> 8) & 0xFF, config & 0xFF);
    if (n < 0) {
        return 0;
    }
    return static_cast<size_t>(n) < limit ? static_cast<size_t>(n) : limit - 1;
}
