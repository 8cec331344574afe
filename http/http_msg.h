#pragma once
// HTTP/1.x messages: one pooled record per message, holding its text, the
// decoded first line, the header lines and the body. Answers are parsed in
// two steps (head, then body) and read through the getters below.
//
// A message has no lock: one thread uses it at a time. The message pool, the
// text buffers (net_buf) and the line units (hdrv_buf) have their own locks.

#include "base/hdrv.h"
#include "base/pps.h"
#include "util/msg_head.h"

#include <cstdint>

// Method codes of requests (msg_sub_type of a request).
enum HttpMethod : int {
    HTTP_METHOD_UNKNOWN = 0,
    HTTP_METHOD_GET = 1,
    HTTP_METHOD_POST = 2,
    HTTP_METHOD_HEAD = 3,
    HTTP_METHOD_M_POST = 4,
    HTTP_METHOD_M_SEARCH = 5,
    HTTP_METHOD_NOTIFY = 6,
    HTTP_METHOD_SUBSCRIBE = 7,
    HTTP_METHOD_UNSUBSCRIBE = 8,
};

// msg_type values.
enum : int {
    HTTP_MSG_UNKNOWN = MSG_HEAD_UNKNOWN,
    HTTP_MSG_REQUEST = MSG_HEAD_REQUEST,
    HTTP_MSG_RESPONSE = MSG_HEAD_RESPONSE,
};

// ctt_type values: the first token of Content-Type, compared without case.
enum HttpContentType : int {
    HTTP_CTT_NONE = 0,           // anything else, or no Content-Type
    HTTP_CTT_SDP = 1,            // application/sdp
    HTTP_CTT_TEXT = 2,           // text/plain
    HTTP_CTT_HTML = 3,           // text/html
    HTTP_CTT_XML = 4,            // application/soap+xml, text/xml, application/xml
    HTTP_CTT_OCTET = 5,          // application/octet-stream
    HTTP_CTT_JPEG = 6,           // image/jpeg
    HTTP_CTT_RTSP_TUNNELLED = 7, // application/x-rtsp-tunnelled
    HTTP_CTT_MULTIPART = 8,      // multipart/x-mixed-replace
    HTTP_CTT_FLV = 9,            // video/x-flv
    HTTP_CTT_JSON = 10,          // application/json
};

// Bodies of the text types are NUL-free text (codes 1 to 4 and 10).
bool http_ctt_is_text(int ctt_type);

// Messages up to this size live in a pool buffer; longer ones on the heap.
constexpr int HTTP_MSG_POOL_TEXT = 2048;
// The largest Content-Length accepted: a body is held whole in memory, with
// one byte behind it for the terminating NUL.
constexpr int HTTP_MAX_CTT_LEN = 16 * 1024 * 1024;

// The head (MsgHead): msg_type is HTTP_MSG_*, msg_sub_type of a request an
// HttpMethod, ctt_len 0..HTTP_MAX_CTT_LEN; first_line_value points into
// msg_buf.
struct HTTP_MSG : MsgHead {
    PPSN_CTX ctt_ctx;       // the body: one unit without a name, its value is the body text
    int ctt_type;           // HttpContentType
    char boundary[256];     // multipart boundary without its leading dashes
    int keep_alive;         // 1 when "Connection" begins with "keep-alive"
    char* msg_buf;          // the text, owned; released with net_buf_free (pool or heap)
};

// ---------------------------------------------------------------------------
// Pool and lifetime

// Creates the message pool with `count` records (with a lock); a pool that
// exists is kept.
bool http_msg_buf_init(int count);
void http_msg_buf_deinit();

// A cleared record with a text buffer of at least `size` bytes (a pool buffer
// up to HTTP_MSG_POOL_TEXT, else the heap) and two empty lists, or null.
HTTP_MSG* http_get_msg_buf(int size);
// Gives the line units, the text buffer and the record back. Null is ignored.
void http_free_msg(HTTP_MSG* msg);

// ---------------------------------------------------------------------------
// Parsing. Lengths are in bytes; -1 means failure.

// True when the NUL-terminated bytes begin (case-sensitively) with a method
// name of the table, "HTTP/1.1" or "HTTP/1.0".
bool is_http_msg(const char* bytes);

// Length of the head up to and including the first "\r\n\r\n" or "\n\n",
// whichever comes first; 0 when neither is there. A NUL ends the search.
int http_get_head_len(const char* text);

// Parses the first line and the header lines of a head of `len` bytes at
// `text` (NUL-terminated; line ends are overwritten with NUL bytes and the
// units point into the text). Returns the bytes consumed or -1. A
// Content-Length that is not a plain decimal number up to HTTP_MAX_CTT_LEN,
// or two that disagree, fail the parse.
int http_msg_parse_part1(char* text, int len, HTTP_MSG* msg);

// Adds the body (`len` bytes at `body`, NUL-terminated behind them) as one
// unit of ctt_ctx. Returns the string length of the body for text types (an
// error is logged when it differs from ctt_len), else `len`; -1 on failure.
int http_msg_parse_part2(char* body, int len, HTTP_MSG* msg);

// Splits `len` bytes of `text` into lines "name<sep>value" appended to `list`,
// up to an empty line or the end. Returns the bytes consumed or -1.
int http_line_parse(char* text, int len, char sep, PPSN_CTX* list);

// Content-Length value: decimal digits only (blanks around allowed), at most
// HTTP_MAX_CTT_LEN. False for anything else (sign, empty, overflow, too big).
bool http_parse_content_length(const char* value, int* out);

// Code of a Content-Type value (its first token, case-insensitive); when it
// is multipart/x-mixed-replace and `boundary` is given, the text after
// "boundary=" without leading dashes and quotes is stored there (cut to
// `boundary_size`).
int http_content_type_of(const char* value, char* boundary, int boundary_size);

// ---------------------------------------------------------------------------
// Header getters (names compare case-insensitively).

// The first header named `name`, or null.
HDRV* http_get_header(const HTTP_MSG* msg, const char* name);
// The next header named `name` after `prev` (null: from the first), or null.
HDRV* http_get_next_header(const HTTP_MSG* msg, const char* name, const HDRV* prev);
// The body text (NUL-terminated) or null when the message has none.
const char* http_get_body(const HTTP_MSG* msg);
