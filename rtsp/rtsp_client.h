#pragma once
// The RTSP client: publishes (OPTIONS, ANNOUNCE, SETUP per medium, RECORD)
// for a pusher agent, or plays (OPTIONS, DESCRIBE, SETUP, PLAY) for a relay.
//
// One receive thread per client connects, reads all sockets and feeds what
// arrives, and a tick after every wait, to the protocol machine
// (rtsp_machine.h); it writes the requests the machine composes, opens the
// sockets it asks for and reports its events. The owner talks to it through
// the operations below and hears back through a notify callback carrying
// RTSP_EVT_* numbers.
//
// Ownership of the sockets: the control connection and the UDP sockets stay
// open until rtsp_close(), even after the session ended by itself (they are
// only shut down then), because the owner's send threads may still be
// writing RTP on them; the owner stops those threads before rtsp_close().

#include "rtp/rtp_agent.h"
#include "rtsp/rtsp_machine.h"
#include "rtsp/rtsp_pull.h"
#include "rtsp/rtsp_rx_demux.h"

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class RtspTransport;

using RtspNotifyCb = void (*)(int event, void* user);
using RtspFrameCb = void (*)(uint8_t* data, int len, uint32_t ts, uint16_t seq, void* user);
using RtspRtcpCb = void (*)(uint8_t* data, int len, int index, void* user);

class CRtspClient final : private RtspRxSink, private RtspFrameSink, private RtpStreamWriter {
    // The protocol state, between the receive thread and the owner's
    // rtsp_start/rtsp_teardown; guarded by session_lock_. First, so that the
    // views below refer to a constructed object.
    RtspMachine machine_;

public:
    CRtspClient();
    ~CRtspClient() override;
    CRtspClient(const CRtspClient&) = delete;
    CRtspClient& operator=(const CRtspClient&) = delete;

    void set_notify_cb(RtspNotifyCb cb, void* user);
    void set_video_cb(RtspFrameCb cb);
    void set_audio_cb(RtspFrameCb cb);
    void set_metadata_cb(RtspFrameCb cb);
    void set_rtcp_cb(RtspRtcpCb cb);
    // Both before rtsp_start.
    void set_rtp_over_udp(bool udp);
    void set_rtp_multicast(bool mc);
    // Overrides kRtspAnswerTimeoutMs (before rtsp_start).
    void set_answer_timeout_ms(uint32_t ms) { machine_.set_answer_timeout_ms(ms); }

    bool rtsp_start(const char* url, const char* user, const char* pass, bool push, bool srtp);
    bool rtsp_teardown();
    bool rtsp_close();

    bool rtp_tcp() const { return machine_.s.flags.rtp_tcp; }
    // Held by every writer of the RTSP connection for a whole request or a
    // whole interleaved packet.
    std::timed_mutex& tcp_lock() { return tcp_lock_; }

    // What the owner's RTP senders write interleaved packets through when
    // the connection is a tunnel (it frames or encodes them); null over
    // plain TCP, where they write on rtsp_fd themselves. Valid until
    // rtsp_close.
    RtpStreamWriter* rtp_writer();

    // Serialises and sends a message whole on the control connection. One
    // that does not fit or cannot be written whole is logged; one that was
    // only partly written ends the connection (the stream is broken).
    bool rcua_send_rtsp_msg(RTSP_MSG* msg);

    // The session values. The owner fills the media entries before
    // rtsp_start and reads them, and the server's address, once
    // RTSP_EVT_MEDIA_READY came.
    const RcuaSession& values() const { return machine_.s; }
    RCUA_MEDIA (&media)[RCUA_MEDIA_COUNT];
    const RCUA_SERVER_ADDR& server_addr;
    const unsigned& session_timeout;

    int rtsp_fd = 0; // the control connection, 0 when none

    // The stream description of a played stream, read once
    // RTSP_EVT_MEDIA_READY came (until rtsp_close).
    const int& video_codec; // VIDEO_CODEC_*, 0 unknown
    const int& audio_codec; // AUDIO_CODEC_*, 0 unknown
    const int& sample_rate;
    const int& channels;
    const int& g726_bits;
    uint8_t* const& aac_config; // AudioSpecificConfig, aac_config_len bytes
    const int& aac_config_len;

    // Parameter sets (each behind the start code 00 00 00 01). The sends
    // deliver the SDP's sets through the video callback; the gets copy them
    // (or, without them in the SDP, the ones the stream carried) into the
    // caller's buffers: in, the room; out, the length. None of these may be
    // called from a callback of this client.
    void send_h264_params();
    void send_h265_params();
    bool get_h264_params(uint8_t* sps, int* sps_len, uint8_t* pps, int* pps_len);
    bool get_h265_params(uint8_t* sps, int* sps_len, uint8_t* pps, int* pps_len, uint8_t* vps, int* vps_len);
    // The whole fmtp parameters of the MPEG-4 video entry.
    bool get_mp4_params(char* text, int size);

private:
    bool on_rtsp_message(RTSP_MSG* msg) override;
    void on_interleaved_frame(uint8_t* frame, int len) override;
    bool is_resync_channel(uint8_t channel) const override;
    void deliver_frame(int kind, uint8_t* data, int len, uint32_t ts, uint16_t seq) override;

    int write_locked(const iovec* iov, int iovcnt) override;

    static RtspClock clock();
    void rx_thread();
    bool rtsp_client_start();
    // Over HTTP or WebSocket instead of rtsp_client_start.
    bool rtsp_tunnel_start(bool ws);
    // The connection is up: the session starts on it.
    void use_transport(std::unique_ptr<RtspTransport> transport, const RCUA_SERVER_ADDR& used);
    // Connects and runs one session until it ends; false when connecting
    // failed.
    bool run_session();
    // The session ended on a redirect to follow: the old connection is
    // released and the session values point at the new place. False when
    // there is none (or it cannot be used: logged).
    bool take_redirect();
    int rtsp_epoll_rx();
    void udp_rx(int fd);
    // Reads and routes one datagram; false when the socket has nothing more.
    bool udp_rx_one(int fd);
    bool unprotect(int index, uint8_t* pkt, int* len, bool rtcp);
    // Routes one RTP/RTCP packet of a media entry received over UDP.
    void rtsp_udp_dispatch(int index, uint8_t* pkt, int len);
    void deliver_rtcp(uint8_t* data, int len, int index);
    // An RTCP packet of media entry `index` arrived: handed to the owner,
    // and to the machine (a BYE on every medium ends a played session).
    void rtcp_rx(uint8_t* data, int len, int index);
    // Writes the TEARDOWN an ended session left, with the short wait of a
    // stop, unless the connection is gone.
    void send_farewell();
    void flush_events();
    void notify(int event);

    // Carries out a step of the machine under session_lock_: opens the
    // sockets it asks for (feeding the outcome back), queues its text and
    // its events. False when the session is over.
    bool apply(RtspStep step);
    bool open_sockets(const RtspSocketOpen& open);
    void close_entry_sockets(RCUA_MEDIA& m);
    void watch_socket(int fd);
    void queue_event(int event);
    // Messages composed under session_lock_ are queued in the outbox and
    // written by flush_outbox() once the lock is let go: a write may block
    // on a server that does not read, and nobody else must wait for that.
    void flush_outbox(int timeout_ms);
    // Writes rendered messages whole within `timeout_ms`. A write that fails
    // ends the connection (the stream is broken); it is logged as an error
    // unless the connection was already gone.
    bool send_text(const std::string& text, int timeout_ms);
    // Bytes written within `timeout_ms`, -1 when there is no connection.
    int send_bytes(const char* data, int len, int timeout_ms);
    bool transport_encrypted() const;
    // Wakes the receive thread and makes every later write fail; from then
    // on the connection counts as gone.
    void shutdown_connection();

    std::mutex cb_lock_;
    RtspNotifyCb notify_cb_ = nullptr;
    RtspFrameCb video_cb_ = nullptr;
    RtspFrameCb audio_cb_ = nullptr;
    RtspFrameCb meta_cb_ = nullptr;
    RtspRtcpCb rtcp_cb_ = nullptr;
    void* user_ = nullptr;

    std::mutex session_lock_;
    // Held while a packet is fed to the receivers, and by the getters that
    // read what they captured.
    std::mutex rx_lock_;
    std::string outbox_; // guarded by session_lock_
    std::string farewell_; // guarded by session_lock_
    std::timed_mutex tcp_lock_;
    // Guards the transport pointer while the receive thread sets it up.
    mutable std::mutex transport_lock_;
    std::shared_ptr<RtspTransport> transport_;

    RtspRxDemux demux_ { *this };

    int epoll_fd_ = -1;
    epoll_event* events_ = nullptr;
    std::atomic<bool> running_ { false };
    std::atomic<bool> thread_active_ { false };
    std::thread thread_;

    std::mutex event_lock_;
    int pending_events_[8] {};
    int pending_count_ = 0;

    // The receive loop ended or a write failed: nothing more goes out.
    std::atomic<bool> link_down_ { false };
    // The machine ended the session outside an answer (RTCP BYE): the
    // receive loop stops.
    std::atomic<bool> session_over_ { false };
};
