#pragma once
// The protocol state of one RTSP client session as plain values: what the
// answer handling reads and changes, and what the request builders put on
// the wire. No sockets, threads or callbacks live here; the descriptors in
// the media entries are written by the I/O side and only carried along.
// A played session also owns its media receivers (frame buffers, no I/O),
// so they go with it when it is reset.

#include "base/media_kind.h"
#include "base/net_util.h"
#include "http/auth.h"
#include "rtsp/rtsp_receiver.h"

#include <srtp2/srtp.h>

#include <cstdint>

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
// Indexed by MediaKind, plus a second audio entry that is never filled by
// the pusher or the proxy.
constexpr int RCUA_MEDIA_AUDIO2 = 3;
constexpr int RCUA_MEDIA_COUNT = kMediaTableSize;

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
    bool rtp_tcp = true; // RTP interleaved on the RTSP connection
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

// Requests that may wait for their answers at the same time: the one the
// session is at, plus keep-alives a slow server has not answered yet.
constexpr int kRcuaAwaitSlots = 4;

struct RcuaSession {
    RCUA_FLAGS flags {};
    unsigned state = RCUA_STATE_IDLE;
    RCUA_SERVER_ADDR server_addr {};
    bool transport_encrypted = false; // the control connection is encrypted on the wire
    int64_t keepalive_time = 0;       // uptime seconds of the last keep-alive
    uint32_t cseq = 0;
    char session[64] {};
    // `session` is one the client made up (the server gave none yet); the
    // first one a server gives replaces it.
    bool session_made_up = false;
    char request_url[256] {};
    char user_agent[64] = "wrenfield rtsp client";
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
    uint8_t* aac_config = nullptr; // malloc'ed, freed by the owner's reset
    int aac_config_len = 0;
    int jpeg_width = 0;
    int jpeg_height = 0;
    RtspReceivers receivers; // one per set-up entry while playing

    int rx_timeout_count = 10;
    int conn_timeout = 5; // seconds

    // CSeqs of the requests not answered yet, oldest first.
    uint32_t awaiting[kRcuaAwaitSlots] {};
    int awaiting_count = 0;
    uint64_t answer_deadline_ms = 0; // monotonic; 0: no answer awaited
    int end_event = RTSP_EVT_CLOSED; // reported when the session ends
    int idle_count = 0;              // seconds without input
    bool idle_reported = false;
    bool clear_key_warned = false;
    // Media entries (bit = index) whose source said BYE in RTCP.
    unsigned bye_mask = 0;
};
