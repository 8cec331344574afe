#pragma once
// The requests an RTSP client sends, the session description it announces,
// the rendering of a composed message into wire text, the UDP and multicast
// sockets a SETUP needs, and the readers of codec parameters in the SDP
// lines stored per media entry.
//
// Every builder composes from the session values alone and returns a new
// message (null when none could be taken) that the caller renders and frees
// with rtsp_free_msg. Writing the text is the client's business. Builders
// that may add credentials take the session mutable: a Digest response
// counts its nonce uses in the session's AUTH_INFO.

#include <sys/socket.h>

#include <cstddef>
#include <string>

struct RcuaSession;
struct RTSP_MSG;

RTSP_MSG* rcua_build_options(RcuaSession* session);
RTSP_MSG* rcua_build_describe(RcuaSession* session);
RTSP_MSG* rcua_build_announce(RcuaSession* session);
RTSP_MSG* rcua_build_setup(RcuaSession* session, int index);
RTSP_MSG* rcua_build_play(RcuaSession* session);
RTSP_MSG* rcua_build_record(RcuaSession* session);
RTSP_MSG* rcua_build_get_parameter(RcuaSession* session);
RTSP_MSG* rcua_build_teardown(RcuaSession* session);
// The answer to a request the server sent: `status` with the request's CSeq,
// the session when there is one, and for OPTIONS the methods the client
// answers itself.
RTSP_MSG* rcua_build_reply(const RcuaSession* session, const RTSP_MSG* request, int status);

// Adds "Authorization" when credentials are being sent (a Digest response is
// computed for `method` first).
void rcua_add_auth_line(RcuaSession* session, RTSP_MSG* msg, const char* method);
// The ANNOUNCE body.
void rcua_build_sdp(RcuaSession* session, RTSP_MSG* msg);

// Bytes of one serialised request at most.
constexpr int kRtspTxBufSize = 2048;

// The message's wire text. With `for_log` the value of an Authorization
// header is left out and announced keys are replaced by a placeholder.
std::string rcua_serialize_msg(const RTSP_MSG* msg, bool for_log);

// Appends the wire text of `msg` to `out` and traces it. False (nothing
// appended) when it does not fit in kRtspTxBufSize.
bool rcua_render_rtsp_msg(const RTSP_MSG* msg, std::string& out);

// A datagram socket of `family` bound to `port` on the wildcard address,
// with 2 MiB buffers; -1 on failure. Without `log_taken` a port that is in
// use fails without a line (a search through many ports says so once).
int rcua_init_udp_connection(int port, int family, bool log_taken = true);
// A datagram socket that joined the multicast group `addr`, bound to the
// wildcard address at `port`; -1 on failure.
int rcua_init_mc_connection(int port, const char* addr);

// SDP parameter readers over the eight stored lines of the video (entry 0)
// or audio (entry 1) entry. `pt` receives the payload type of the first
// "a=rtpmap:" line whose encoding begins with `encoding` (case-insensitive);
// `params` (may be null) the text after "a=fmtp:<pt> ", empty when there is
// no such line. False when nothing matches.
bool get_video_fmtp(const RcuaSession* session, const char* encoding, int* pt, char* params, int size);
bool get_audio_fmtp(const RcuaSession* session, const char* encoding, int* pt, char* params, int size);
bool get_h264_sprop(const RcuaSession* session, char* out, int size);
bool get_h265_sprop(const RcuaSession* session, bool* donl, char* vps, int vps_size, char* sps, int sps_size, char* pps,
    int pps_size);
bool get_mp4v_config(const RcuaSession* session, char* out, int size);
bool get_mp4v_fmtp(const RcuaSession* session, char* out, int size);
bool get_aac_fmtp_params(const RcuaSession* session, int* size_length, int* index_length, int* index_delta_length,
    char* config, int size);
