#pragma once
// The requests an RTSP client sends, the session description it announces,
// the serialisation of a composed message onto the control connection, the
// UDP and multicast sockets a SETUP needs, and the readers of codec
// parameters in the SDP lines stored per media entry.
//
// Every builder returns a new message (null when none could be taken) that
// the caller sends with rcua_send_rtsp_msg and frees with rtsp_free_msg. The
// caller holds the client's protocol state steady while building (the
// receive thread does, and so do rtsp_start/rtsp_teardown).

#include <sys/socket.h>

#include <cstddef>
#include <string>

class CRtspClient;
struct RTSP_MSG;

RTSP_MSG* rcua_build_options(CRtspClient* client);
RTSP_MSG* rcua_build_describe(CRtspClient* client);
RTSP_MSG* rcua_build_announce(CRtspClient* client);
RTSP_MSG* rcua_build_setup(CRtspClient* client, int index);
RTSP_MSG* rcua_build_play(CRtspClient* client);
RTSP_MSG* rcua_build_record(CRtspClient* client);
RTSP_MSG* rcua_build_get_parameter(CRtspClient* client);
RTSP_MSG* rcua_build_teardown(CRtspClient* client);
// The answer to a request the server sent: `status` with the request's CSeq,
// the session when there is one, and for OPTIONS the methods the client
// answers itself.
RTSP_MSG* rcua_build_reply(CRtspClient* client, const RTSP_MSG* request, int status);

// Adds "Authorization" when credentials are being sent (a Digest response is
// computed for `method` first).
void rcua_add_auth_line(CRtspClient* client, RTSP_MSG* msg, const char* method);
// The ANNOUNCE body.
void rcua_build_sdp(CRtspClient* client, RTSP_MSG* msg);

// Bytes of one serialised request at most.
constexpr int kRtspTxBufSize = 2048;

// The message's wire text. With `for_log` the value of an Authorization
// header is left out and announced keys are replaced by a placeholder.
std::string rcua_serialize_msg(const RTSP_MSG* msg, bool for_log);

// Appends the wire text of `msg` to `out` and traces it. False (nothing
// appended) when it does not fit in kRtspTxBufSize.
bool rcua_render_rtsp_msg(const RTSP_MSG* msg, std::string& out);

// Writes rendered messages whole on the client's control connection within
// `timeout_ms`. A write that fails ends the connection (the stream is
// broken); it is logged as an error unless the connection was already gone.
bool rcua_send_rtsp_text(CRtspClient* client, const std::string& text, int timeout_ms);

// Serialises and sends a request whole on the client's control connection.
// A request that does not fit or cannot be written whole is logged; one
// that was only partly written ends the connection (the stream is broken).
bool rcua_send_rtsp_msg(CRtspClient* client, RTSP_MSG* msg);

// A datagram socket of `family` bound to `port` on the wildcard address,
// with 2 MiB buffers; -1 on failure.
int rcua_init_udp_connection(int port, int family);
// A datagram socket that joined the multicast group `addr`, bound to the
// wildcard address at `port`; -1 on failure.
int rcua_init_mc_connection(int port, const char* addr);

// SDP parameter readers over the eight stored lines of the video (entry 0)
// or audio (entry 1) entry. `pt` receives the payload type of the first
// "a=rtpmap:" line whose encoding begins with `encoding` (case-insensitive);
// `params` (may be null) the text after "a=fmtp:<pt> ", empty when there is
// no such line. False when nothing matches.
bool get_video_fmtp(CRtspClient* client, const char* encoding, int* pt, char* params, int size);
bool get_audio_fmtp(CRtspClient* client, const char* encoding, int* pt, char* params, int size);
bool get_h264_sprop(CRtspClient* client, char* out, int size);
bool get_h265_sprop(CRtspClient* client, bool* donl, char* vps, int vps_size, char* sps, int sps_size, char* pps,
    int pps_size);
bool get_mp4v_config(CRtspClient* client, char* out, int size);
bool get_mp4v_fmtp(CRtspClient* client, char* out, int size);
bool get_aac_fmtp_params(CRtspClient* client, int* size_length, int* index_length, int* index_delta_length,
    char* config, int size);
