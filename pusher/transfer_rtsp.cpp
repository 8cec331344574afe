// Publishing to an RTSP server: the client, the media it announces, and the
// events that turn into agent state or a reconnect.

#include "pusher/media_output.h"

#include "base/log.h"
#include "base/net_util.h"
#include "base/sys_os.h"
#include "pusher/media_params.h"
#include "pusher/rspua.h"
#include "rtp/codec_table.h"
#include "rtp/rtp_send.h"
#include "rtsp/rtsp_client.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Interleaved channels of the three media on the RTSP connection.
constexpr uint16_t kVideoChannel = 0;
// Channels advance by two because an RTSP interleaved stream conventionally uses an even channel
// for RTP and the next odd one for its RTCP.
constexpr uint16_t kAudioChannel = 2;
constexpr uint16_t kMetaChannel = 4;
// The longest that rtsp_transfer_rtsp_open takes to notice an accepted session or a stopped agent.
constexpr uint32_t kConnectPollMs = 200;

// Bounded copy into the client's fixed arrays: a null source becomes an empty string, and text
// that is too long is cut but still terminated.
void copy_line(char* dst, size_t size, const char* src)
{
    std::snprintf(dst, size, "%s", src ? src : "");
}

void describe_media(RSPUA* rua, CRtspClient* client)
{
    if (rua->has(RUA_HAS_VIDEO)) {
        auto& m = client->media[MEDIA_KIND_VIDEO];
        const int pt = video_payload_type(rua->video.codec);
        copy_line(m.ctl, sizeof(m.ctl), "realvideo");
        m.interleaved = kVideoChannel;
        m.pt_count = 1;
        m.pt[0] = static_cast<uint8_t>(pt);
        codec_rtpmap(codec_info(MEDIA_KIND_VIDEO, rua->video.codec), pt, {}, m.lines[0], sizeof(m.lines[0]));
        copy_line(m.lines[1], sizeof(m.lines[1]), rua->video_fmtp.c_str());
    }
    if (rua->has(RUA_HAS_AUDIO) || rua->has(RUA_GEN_AUDIO)) {
        auto& m = client->media[MEDIA_KIND_AUDIO];
        const int pt = audio_payload_type(rua->audio.codec);
        copy_line(m.ctl, sizeof(m.ctl), "realaudio");
        m.interleaved = kAudioChannel;
        m.pt_count = 1;
        m.pt[0] = static_cast<uint8_t>(pt);
        const PusherAudio& a = rua->audio;
        const CodecInfo* codec = codec_info(MEDIA_KIND_AUDIO, a.codec);
        const CodecFormat format { a.samplerate, a.channels, a.bitrate };
        codec_rtpmap(codec, pt, format, m.lines[0], sizeof(m.lines[0]));
        if (codec && codec->silence_fmtp) {
            if (rua->has(RUA_GEN_AUDIO)) {
                codec_silence_fmtp(codec, pt, format, m.lines[1], sizeof(m.lines[1]));
            } else {
                copy_line(m.lines[1], sizeof(m.lines[1]), rua->audio_fmtp.c_str());
            }
        }
    }
    if (rua->has(RUA_HAS_METADATA)) {
        auto& m = client->media[MEDIA_KIND_META];
        copy_line(m.ctl, sizeof(m.ctl), "metadata");
        m.interleaved = kMetaChannel;
        m.pt_count = 1;
        m.pt[0] = RTP_PT_METADATA;
        std::snprintf(m.lines[0], sizeof(m.lines[0]), "a=rtpmap:%d vnd.onvif.metadata/90000", RTP_PT_METADATA);
    }
}

// RECORD was accepted: the media go where the session says.
void on_recording(RSPUA* rua, CRtspClient* client)
{
    // The address comes from the connected client and replaces transfer.ip, which is also the
    // address the end-of-pusher log line prints.
    const auto& addr = client->server_addr;
    if (addr.ipv6) {
        get_addr_str(reinterpret_cast<const sockaddr*>(&addr.addr6), rua->transfer.ip, sizeof(rua->transfer.ip));
    } else {
        get_addr_str(reinterpret_cast<const sockaddr*>(&addr.addr4), rua->transfer.ip, sizeof(rua->transfer.ip));
    }
    const bool tcp = client->rtp_tcp();
    for (int i = 0; i < RTP_MEDIA_COUNT; ++i) {
        RSPUA_MEDIA& m = rua->media[i];
        const auto& entry = client->media[i];
        rua->srtp_session[i] = entry.srtp_session;
        if (tcp) {
            // Over TCP all media share the one RTSP socket and differ only by channel, so no
            // medium may close it for itself.
            m.fd = client->rtsp_fd;
            m.channel = entry.interleaved;
        } else {
            m.fd = entry.rtp_fd;
            m.rtcp_fd = entry.rtcp_fd;
            m.port = entry.r_port;
            // A medium that was not announced or got no server port has nowhere to send, so its
            // destination stays unset.
            if (entry.ctl[0] && entry.r_port) {
                rtp_set_udp_dest(rua, i, rua->transfer.ip, entry.r_port);
            }
        }
    }
    rua->rtp_srtp = rua->has(RUA_SRTP);
    // RTP and the client's own requests share the connection: one lock.
    rua->tcp_write_lock = tcp ? &client->tcp_lock() : &rua->own_tcp_lock;
    // A tunnelled connection frames or encodes the packets itself.
    rua->tcp_writer = tcp ? client->rtp_writer() : nullptr;
    rua->rtp_tcp = tcp;
    // Set last: the opening thread polls this flag, and once it returns the send threads start and
    // use the sockets, lock and writer assigned above.
    rua->connected = true;
}

// The publication of one agent: owns the RTSP client while the transfer is
// open; the client's events come here.
class RtspPublishTransfer final : public Transfer {
public:
    ~RtspPublishTransfer() override { end_session(); }

    bool open(RSPUA& rua) override
    {
        rua.rtp_tcp = false;
        rua_ = &rua;
        client_ = std::make_unique<CRtspClient>();
        client_->set_notify_cb(on_event, this);
        rua.connected = false;
        describe_media(&rua, client_.get());

        const bool started = client_->rtsp_start(rua.transfer.rtspurl, rua.transfer.user, rua.transfer.pass, true,
            rua.has(RUA_SRTP));
        if (!started) {
            char safe[256];
            log_print(LL_ERROR, "%s, rtsp start failed. %s\r\n", "rtsp_transfer_rtsp_open",
                url_strip_userinfo(rua.transfer.rtspurl, safe, sizeof(safe)));
            // The caller asks for a reconnect: a URL that fails now is tried
            // again after the interval.
            return false;
        }
        while (rua.running && !rua.connected) {
            sys_os_sleep_ms(kConnectPollMs);
        }
        return rua.connected && rua.running;
    }

    // The sockets belong to the client.
    void close(RSPUA& rua) override
    {
        for (auto& m : rua.media) {
            m.fd = 0;
            m.rtcp_fd = 0;
        }
        for (auto& s : rua.srtp_session) {
            s = nullptr;
        }
        rua.tcp_write_lock = &rua.own_tcp_lock;
        rua.tcp_writer = nullptr;
        end_session();
    }

private:
    // Tears the session down and releases the client (once).
    void end_session()
    {
        if (client_) {
            client_->rtsp_teardown();
            client_->rtsp_close();
            client_.reset();
        }
    }

    static void on_event(int event, void* user)
    {
        auto& self = *static_cast<RtspPublishTransfer*>(user);
        RSPUA* rua = self.rua_;
        switch (event) {
        case RTSP_EVT_MEDIA_READY:
            on_recording(rua, self.client_.get());
            break;
        case RTSP_EVT_CLOSED:
            rua->report_failure(nullptr, "the RTSP session ended");
            break;
        case RTSP_EVT_CONNECT_FAILED:
            rua->report_failure(nullptr, "connecting to the RTSP server failed");
            break;
        default:
            break;
        }
    }

    RSPUA* rua_ = nullptr;
    std::unique_ptr<CRtspClient> client_;
};

} // namespace

std::unique_ptr<Transfer> make_rtsp_transfer() { return std::make_unique<RtspPublishTransfer>(); }
