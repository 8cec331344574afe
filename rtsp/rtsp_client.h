#pragma once
// The RTSP client: publishes (OPTIONS, ANNOUNCE, SETUP per medium, RECORD)
// for a pusher agent, or plays (OPTIONS, DESCRIBE, SETUP, PLAY) for a relay.
//
// One receive thread per client connects, sends every request after the
// start, handles every answer, keeps the session alive and reads all
// sockets. The owner talks to it through the operations below and hears
// back through a notify callback carrying RTSP_EVT_* numbers.
//
// Ownership of the sockets: the control connection and the UDP sockets stay
// open until rtsp_close(), even after the session ended by itself (they are
// only shut down then), because the owner's send threads may still be
// writing RTP on them; the owner stops those threads before rtsp_close().

#include "base/net_util.h"
#include "http/auth.h"
#include "rtsp/rtsp_rx_demux.h"

#include <srtp2/srtp.h>
#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class RtspTransport;

// Notify events.
enum : int {
    RTSP_EVT_CLOSED = 0,         // the receive loop ended after a successful connect
    RTSP_EVT_STARTED = 1,        // the receive thread started, before connecting
    RTSP_EVT_CONNECT_FAILED = 2, // connecting failed, or the session never got to RECORD/PLAY
    RTSP_EVT_MEDIA_READY = 3,    // RECORD (push) or PLAY (pull) answered with 200
    RTSP_EVT_DATA_RESUMED = 5,   // data arrived again after RTSP_EVT_RX_IDLE
    RTSP_EVT_AUTH_FAILED = 6,    // the server refused the credentials, or none usable
    RTSP_EVT_RX_IDLE = 7,        // nothing arrived for rx_timeout_count seconds
};

// `state`: the request last sent.
enum : unsigned {
    RCUA_STATE_IDLE = 0,
    RCUA_STATE_OPTIONS = 1,
    RCUA_STATE_DESCRIBE = 2,
    RCUA_STATE_ANNOUNCE = 3,
    RCUA_STATE_SETUP = 4, // + entry index (4..7)
    RCUA_STATE_RECORD = 8,
    RCUA_STATE_PLAY = 9,
    RCUA_STATE_PLAYING = 10,
    RCUA_STATE_RECORDING = 11,
};

// Media table entries.
enum : int {
    RCUA_MEDIA_VIDEO = 0,
    RCUA_MEDIA_AUDIO = 1,
    RCUA_MEDIA_META = 2,
    RCUA_MEDIA_AUDIO2 = 3, // never filled by the pusher or the proxy
    RCUA_MEDIA_COUNT = 4,
};

constexpr int RCUA_LINE_COUNT = 8;
constexpr int RCUA_LINE_SIZE = 500;
constexpr int RCUA_SRTP_KEY_SIZE = 100;
// Master key (16 bytes) and salt (14 bytes) of AES-CM-128 with HMAC-SHA1.
constexpr int RCUA_SRTP_KEY_SALT_LEN = 30;

// A request sent before RECORD/PLAY is answered, or a keep-alive, that gets
// no answer within this time ends the session.
constexpr uint32_t kRtspAnswerTimeoutMs = 10000;

// Queued like an event: the play-side video parameters, delivered after
// RTSP_EVT_MEDIA_READY (never passed to the notify callback).
constexpr int kRcuaDeferredVideoParams = -1;

// `auth_mode`.
enum : uint8_t { RCUA_AUTH_BASIC = 0, RCUA_AUTH_DIGEST = 1 };

struct RCUA_MEDIA {
    bool srtp_keyed;  // a key was taken from the server's SDP (pull)
    int rtp_fd;       // UDP or multicast socket, 0 when none
    int rtcp_fd;
    char ctl[128];    // control name; an entry without one is not set up
    short setup_done; // the SETUP of this entry was answered
    uint16_t r_port;  // server port
    uint16_t l_port;  // local port
    uint16_t interleaved; // RTP channel; RTCP uses the next one
    char destination[32]; // multicast group from the Transport answer
    int pt_count;     // 0: the entry is unused
    uint8_t pt[8];
    char lines[RCUA_LINE_COUNT][RCUA_LINE_SIZE]; // push: 0 "a=rtpmap:", 1 "a=fmtp:"
    char crypto_suite[40];
    uint8_t srtp_key[RCUA_SRTP_KEY_SIZE];
    int srtp_key_len; // bytes of srtp_key in use
    srtp_policy_t srtp_policy;
    srtp_t srtp_session; // null until made
};

struct RCUA_FLAGS {
    bool rtp_tcp;   // RTP interleaved on the RTSP connection
    bool rtp_mc;    // multicast wanted
    bool mc_active; // multicast in use
    bool need_auth; // credentials are sent
    uint8_t auth_mode;  // RCUA_AUTH_*
    uint8_t auth_retry; // consecutive 401 answers
    bool gp_cmd;    // the server's "Public" lists GET_PARAMETER
    bool over_http;
    bool over_ws;
    bool push;
    bool srtp;
};

// The server's address as connected: only the family actually used is
// flagged, so UDP sockets and destinations match the control connection.
// The port is also stored, in network order, in the flagged sockaddr.
struct RCUA_SERVER_ADDR : HOST_ADDR {
    uint16_t port;
};

using RtspNotifyCb = void (*)(int event, void* user);
using RtspFrameCb = void (*)(uint8_t* data, int len, uint32_t ts, uint16_t seq, void* user);
using RtspRtcpCb = void (*)(uint8_t* data, int len, int index, void* user);

class CRtspClient final : private RtspRxSink {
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
    void set_answer_timeout_ms(uint32_t ms) { answer_timeout_ms_ = ms; }

    bool rtsp_start(const char* url, const char* user, const char* pass, bool push, bool srtp);
    bool rtsp_teardown();
    bool rtsp_close();

    bool rtp_tcp() const { return flags.rtp_tcp; }
    // Held by every writer of the RTSP connection for a whole request or a
    // whole interleaved packet.
    std::timed_mutex& tcp_lock() { return tcp_lock_; }

    // Session.
    RCUA_FLAGS flags {};
    unsigned state = RCUA_STATE_IDLE;
    int rtsp_fd = 0;
    RCUA_SERVER_ADDR server_addr {};
    int64_t keepalive_time = 0;
    uint32_t cseq = 0;
    char session[64] {};
    char request_url[256] {};
    char user_agent[64] {};
    unsigned session_timeout = 60;
    char url[256] {};
    char host[128] {};
    char path[200] {};
    int port = 554;
    AUTH_INFO auth {};
    int64_t start_pos_ms = 0; // PLAY position; always 0

    RCUA_MEDIA media[RCUA_MEDIA_COUNT] {};

    // Stream description (pull).
    int video_codec = 0;
    int audio_codec = 0;
    int sample_rate = 8000;
    int channels = 1;
    int g726_bits = 0;
    uint8_t* aac_config = nullptr; // malloc'ed, freed by rtsp_close
    int aac_config_len = 0;
    int jpeg_width = 0;
    int jpeg_height = 0;

    int rx_timeout_count = 10;
    int conn_timeout = 5; // seconds

    // Used by the request and answer code (same module).
    // Bytes written within `timeout_ms`, -1 when there is no connection.
    int send_bytes(const char* data, int len, int timeout_ms);
    bool transport_encrypted() const;
    // Wakes the receive thread and makes every later write fail; from then
    // on the connection counts as gone.
    void shutdown_connection();
    bool link_down() const { return link_down_; }
    // Adds a socket to the receive thread's wait set.
    void watch_socket(int fd);
    // Queues an event; events are delivered by the receive thread after it
    // lets go of the session lock, so a callback may call back in.
    void queue_event(int event);
    // Calls the frame callback under the client lock.
    void deliver_frame(int kind, uint8_t* data, int len, uint32_t ts, uint16_t seq);
    void deliver_rtcp(uint8_t* data, int len, int index);

    // Answer handling: one parsed message; false ends the session.
    bool rtsp_handle_answer(RTSP_MSG* msg);
    // Sends the request of `state` (for a SETUP, of the state's entry).
    bool rtsp_send_state_request();
    // Answers a request the server sent (keep-alive probes and the like).
    bool rtsp_answer_request(const RTSP_MSG* msg);
    bool rtsp_setup_channel(int index);

    // Receive side (rtsp_client_rx.cpp).
    int rtsp_epoll_rx();

    // Routes one RTP/RTCP packet of a media entry received over UDP.
    void rtsp_udp_dispatch(int index, uint8_t* pkt, int len);

private:
    bool on_rtsp_message(RTSP_MSG* msg) override;
    void on_interleaved_frame(uint8_t* frame, int len) override;
    bool is_resync_channel(uint8_t channel) const override;

    void reset_record();
    void rx_thread();
    bool rtsp_client_start();
    void flush_events();
    void notify(int event);
    bool check_timers();
    void udp_rx(int fd);
    bool unprotect(int index, uint8_t* pkt, int* len, bool rtcp);
    bool rtsp_setup_res(RTSP_MSG* msg, int index);
    bool rtsp_unauthorized(RTSP_MSG* msg);
    bool rtsp_describe_res(RTSP_MSG* msg);
    bool rtsp_play_res(RTSP_MSG* msg);
    bool prepare_udp_entry(int index);
    bool setup_next_from(int first);
    void arm_answer_timer();

    // Messages composed under session_lock_ are queued with post() and
    // written by flush_outbox() once the lock is let go: a write may block
    // on a server that does not read, and nobody else must wait for that.
    void post(RTSP_MSG* msg);
    void flush_outbox(int timeout_ms);
    // Answers are matched to the requests they belong to by CSeq.
    void expect_answer(uint32_t seq);
    bool take_answer(const RTSP_MSG* msg);

    std::mutex cb_lock_;
    RtspNotifyCb notify_cb_ = nullptr;
    RtspFrameCb video_cb_ = nullptr;
    RtspFrameCb audio_cb_ = nullptr;
    RtspFrameCb meta_cb_ = nullptr;
    RtspRtcpCb rtcp_cb_ = nullptr;
    void* user_ = nullptr;

    // Protocol state (state, cseq, session, auth, media) between the
    // receive thread and the owner's rtsp_start/rtsp_teardown.
    std::mutex session_lock_;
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

    // Guarded by session_lock_.
    std::string outbox_;
    uint32_t awaiting_[4] {}; // CSeqs of the requests not answered yet, oldest first
    int awaiting_count_ = 0;
    // The receive loop ended or a write failed: nothing more goes out.
    std::atomic<bool> link_down_ { false };

    uint32_t answer_timeout_ms_ = kRtspAnswerTimeoutMs;
    uint64_t answer_deadline_ms_ = 0; // 0: no answer awaited
    int end_event_ = RTSP_EVT_CLOSED;
    int idle_count_ = 0;
    bool idle_reported_ = false;
    bool clear_key_warned_ = false;

    friend bool rcua_send_rtsp_msg(CRtspClient* client, RTSP_MSG* msg);
    friend void rcua_build_sdp(CRtspClient* client, RTSP_MSG* msg);
};
