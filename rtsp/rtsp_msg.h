#pragma once
// RTSP messages: one pooled record per message, holding its text, the decoded
// first line and two ordered lists of name/value units (header lines and body
// lines). Requests are composed line by line into the record; answers are
// parsed in two steps (head, then body) and read through the getters below.
//
// A message has no lock: one thread uses it at a time. The message pool, the
// text buffers (net_buf) and the line units (hdrv_buf) have their own locks.

#include "base/hdrv.h"
#include "base/pps.h"
#include "util/msg_head.h"

#include <cstdint>

// Method codes of requests (msg_sub_type of a request).
enum RtspMethod : int {
    RTSP_METHOD_UNKNOWN = 0, // a method not in the table (still a request)
    RTSP_METHOD_DESCRIBE = 1,
    RTSP_METHOD_ANNOUNCE = 2,
    RTSP_METHOD_OPTIONS = 3,
    RTSP_METHOD_PAUSE = 4,
    RTSP_METHOD_PLAY = 5,
    RTSP_METHOD_RECORD = 6,
    RTSP_METHOD_REDIRECT = 7,
    RTSP_METHOD_SETUP = 8,
    RTSP_METHOD_SET_PARAMETER = 9,
    RTSP_METHOD_GET_PARAMETER = 10,
    RTSP_METHOD_TEARDOWN = 11,
};

// msg_type values.
enum : int {
    RTSP_MSG_UNKNOWN = MSG_HEAD_UNKNOWN,
    RTSP_MSG_REQUEST = MSG_HEAD_REQUEST,
    RTSP_MSG_RESPONSE = MSG_HEAD_RESPONSE,
};

// ctt_type of a message whose Content-Type is "application/sdp".
constexpr int RTSP_CTT_SDP = 2;

// Composed text (first line, header values, body lines, each with its NUL)
// stays within this many bytes of the 2048-byte text buffer.
constexpr int RTSP_MSG_TEXT_MAX = 1600;

// Media lines copied out of a DESCRIBE answer per medium, and their size.
constexpr int RTSP_MEDIA_LINES = 8;
constexpr int RTSP_MEDIA_LINE_SIZE = 500;
// Payload types read from one "m=" line.
constexpr int RTSP_MAX_PAYLOAD_TYPES = 8;

// The head (MsgHead): msg_type is RTSP_MSG_*, msg_sub_type of a request an
// RtspMethod, ctt_len never negative; first_line_value points into msg_buf.
struct RTSP_MSG : MsgHead {
    PPSN_CTX sdp_ctx;       // body lines (HDRV units), in order
    int sdp_len;            // bytes of the body lines
    int ctt_type;           // RTSP_CTT_SDP or 0
    char* msg_buf;          // the text: a net_buf buffer, or a larger heap one; owned by the record
    int buf_size;           // bytes of msg_buf
    int buf_offset;         // bytes of msg_buf used while composing
};

// ---------------------------------------------------------------------------
// Pool and lifetime

// Creates the message pool with `count` records; a pool that exists is kept.
bool rtsp_msg_buf_init(int count);
void rtsp_msg_buf_deinit();

// A cleared record with its text buffer and two empty lists, or null when no
// record or no buffer is free.
RTSP_MSG* rtsp_get_msg_buf();
// Gives the line units, the text buffer and the record back. Null is ignored.
void rtsp_free_msg(RTSP_MSG* msg);
// Makes the record's text buffer hold at least `size` bytes: a message that
// does not fit a pool buffer gets a heap buffer of its own, so the pool
// stays small and only a long message costs more. Only for a record whose
// text nothing points into yet (before parsing). False when `size` is not
// positive or the memory is not there; the record is unchanged then.
bool rtsp_msg_reserve_text(RTSP_MSG* msg, int size);

// ---------------------------------------------------------------------------
// Parsing. Lengths are in bytes; -1 means failure.

// True when the NUL-terminated bytes begin with a method name of the table or
// with "RTSP/1.0" (case-sensitive).
bool rtsp_is_rtsp_msg(const char* bytes);

// Parses the first line and the header lines of a head of `len` bytes at
// `text` (inside msg->msg_buf, NUL-terminated). Returns the bytes consumed
// (first line, headers and the empty line) or -1. A Content-Length that is
// not a plain decimal number fitting an int fails the parse.
int rtsp_msg_parse_part1(char* text, int len, RTSP_MSG* msg);

// Parses `len` bytes of body (lines "x=value", or "Name: value" when not all
// lines have an "=") into sdp_ctx. Returns the bytes consumed or -1.
int rtsp_msg_parse_part2(char* body, int len, RTSP_MSG* msg);

// Splits `len` bytes of `text` into lines "name<sep>value" appended to `list`,
// up to an empty line or the end. Returns the bytes consumed or -1. The
// text's line ends are overwritten with NUL bytes; the units point into it.
int rtsp_line_parse(char* text, int len, char sep, PPSN_CTX* list);

// True when the message's Content-Length can be held in `room` bytes. The
// receive path passes the room its message limit leaves for the body behind
// the head; a body that does not fit can never complete.
bool rtsp_msg_body_fits(const RTSP_MSG* msg, int room);

// ---------------------------------------------------------------------------
// Composing. Each line is formatted into msg_buf at buf_offset. A line that
// does not fit into what is left of the RTSP_MSG_TEXT_MAX bytes is refused
// (logged) and nothing is added; a null message or buffer is ignored.

void rtsp_add_tx_msg_fline(RTSP_MSG* msg, const char* method, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void rtsp_add_tx_msg_line(RTSP_MSG* msg, const char* name, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
// `name` is the SDP type letter ("v", "o", "m", "a", ...) or "" for a line
// whose whole text is the value.
void rtsp_add_tx_msg_sdp_line(RTSP_MSG* msg, const char* name, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// ---------------------------------------------------------------------------
// Header getters. Header names compare case-insensitively (ASCII); the first
// header of the name counts.

// The first header named `name`, or null.
HDRV* rtsp_get_header(const RTSP_MSG* msg, const char* name);
// The next header named `name` after `prev` (null: from the first header), or
// null. Visits every header of that name in order:
//   for (HDRV* h = rtsp_get_next_header(msg, "WWW-Authenticate", nullptr); h;
//        h = rtsp_get_next_header(msg, "WWW-Authenticate", h)) { ... }
HDRV* rtsp_get_next_header(const RTSP_MSG* msg, const char* name, const HDRV* prev);

// Copies the value of header `name` into `value` when it is shorter than
// `size` bytes; a longer value is refused (logged) and the result is false.
bool rtsp_get_headline_string(const RTSP_MSG* msg, const char* name, char* value, int size);

// Session id up to the first ';', at most `size` characters (`session` holds
// size + 1 bytes). With `timeout`, a "timeout=" parameter is stored: 60 for
// 0 or less, 10 for 1 to 9, else the number.
bool rtsp_get_session(const RTSP_MSG* msg, char* session, int size, int* timeout);
// Transport "interleaved=a-b": a.
bool rtsp_get_tcp_transport_info(const RTSP_MSG* msg, uint16_t* channel);
// Transport "client_port" and "server_port" (first number of each range).
// True when server_port is there, else when client_port is.
bool rtsp_get_udp_transport_info(const RTSP_MSG* msg, uint16_t* client_port, uint16_t* server_port);
// Transport "destination" (at most 31 characters; `dest` holds 32 bytes) and
// "port" (first number). True when port is there, else when destination is.
bool rtsp_get_mc_transport_info(const RTSP_MSG* msg, char* dest, uint16_t* port);
// Content-Base, at most `size` characters (`url` holds size + 1 bytes).
bool rtsp_get_content_base(const RTSP_MSG* msg, char* url, int size);
// True when the value of header `name` contains `text`, both lowercased.
bool rtsp_msg_has_value(const RTSP_MSG* msg, const char* name, const char* text);

// ---------------------------------------------------------------------------
// SDP getters. A media section is a unit "m" whose first token is the media
// type ("video", "audio", "application"; case-insensitive) and the units
// after it up to the next "m".

bool rtsp_has_sdp(const RTSP_MSG* msg);
// Payload types (at most 8) and port of the section's "m=" line; the profile
// must be "RTP/" followed by capitals from "APFVS".
bool rtsp_get_remote_cap(const RTSP_MSG* msg, const char* media, int* pt_count,
    uint8_t pt[RTSP_MAX_PAYLOAD_TYPES], uint16_t* port);
// The section's lines after "m=", as "name=value", at most 8 of 499 characters.
bool rtsp_get_remote_media_lines(const RTSP_MSG* msg, const char* media,
    char lines[RTSP_MEDIA_LINES][RTSP_MEDIA_LINE_SIZE]);
// The section's "a=control:" value. `ctl_size` is the size of `ctl` in bytes
// (NUL included); a longer control is cut to it.
bool rtsp_get_remote_media_ctl(const RTSP_MSG* msg, char* ctl, int ctl_size, const char* media);
// True when an "a=" line before the first "m=" contains "type:broadcast".
bool rtsp_is_broadcast(const RTSP_MSG* msg);
