#pragma once
// The head of a received text-protocol message, as HTTP and RTSP write it:
// the first line (a status line "PROTO CODE ..." or a request line "METHOD
// ..."), the header lines up to the empty line, and the Content-Length that
// sizes the body. The message records of both protocols begin with a
// MsgHead; each protocol gives MsgRules for what differs (its protocol
// tokens, which first words start a request, how it writes header lines and
// the largest body it takes) and reads its own headers (Content-Type, ...)
// after this part.

#include "base/hdrv.h"
#include "base/pps.h"
#include "util/msg_lines.h"

#include <cstdint>
#include <span>
#include <string_view>

// msg_type values, the same in every protocol.
enum : int {
    MSG_HEAD_UNKNOWN = -1,
    MSG_HEAD_REQUEST = 0,
    MSG_HEAD_RESPONSE = 1,
};

// A first word longer than this is no method and no protocol token.
constexpr int kMsgMaxFirstWord = 30;

struct MsgHead {
    int msg_type;           // MSG_HEAD_UNKNOWN, MSG_HEAD_REQUEST or MSG_HEAD_RESPONSE
    int msg_sub_type;       // request: the protocol's method code; response: the status code
    char first_word[32];    // method name or protocol token
    char* first_line_value; // rest of the first line, in the message's text
    PPSN_CTX hdr_ctx;       // header lines (HDRV units), in order
    int hdr_len;            // bytes of the header lines, the empty line included
    int ctt_len;            // Content-Length, 0 when absent; 0..MsgRules::max_content_length
};

struct MsgRules {
    // Tokens that make the first line a status line, compared without case.
    std::span<const std::string_view> protocols;
    // Stores the method code of a request's first word; false when the word
    // starts no request of the protocol.
    bool (*method_of)(std::string_view word, int* code);
    // How the protocol writes its header lines.
    msg_lines::LineRules lines;
    // The largest Content-Length taken.
    uint32_t max_content_length;
};

// Parses the first line and the header lines of a head of `len` bytes at
// `text` (NUL-terminated; line ends are overwritten with NUL bytes and the
// units point into the text) into `msg`, and reads its Content-Length.
// Returns the bytes consumed or -1. A Content-Length that is not a plain
// decimal number up to rules.max_content_length, or two that disagree, fail
// the parse with ctt_len 0 and `*bad_length` pointing at the refused header
// (for the caller's log line); it is null otherwise. msg_type stays
// MSG_HEAD_UNKNOWN unless the first line was read.
int msg_head_parse(char* text, int len, const MsgRules& rules, MsgHead* msg, const HDRV** bad_length);

// A Content-Length value: decimal digits only (blanks around allowed, and
// line ends behind), at most `max`. False for anything else (sign, empty,
// overflow, too big); `*out` is then unchanged.
bool msg_head_content_length(std::string_view value, uint32_t max, int* out);

// The next header named `name` (case-insensitive) after `prev` (null: from
// the first), or null.
HDRV* msg_head_next_header(const MsgHead* msg, const char* name, const HDRV* prev);
