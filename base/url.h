#pragma once
// URL splitting, percent-decoding and the credential-free form of a URL
// used whenever a URL is printed or logged.

#include <cstddef>

// Splits `url` into its parts. Every output is first set empty and the port
// to -1; each text field is cut to its buffer (size counts the terminating
// zero). A null buffer or a size of 0 skips that field; `port` may be null.
//
//   scheme ":" ["//"] [[user ":" password] "@"] host [":" port] path
//
// Without any ':' the whole URL is the path. The authority runs to the first
// '/' or '?' after the scheme; the path is everything from there on, query
// included. User and password are percent-decoded ('+' becomes a blank) and
// are taken only when the text before the last '@' holds a ':'. A host in
// brackets is an IPv6 literal and is returned without them. The port is the
// decimal number after the host's ':'; it stays -1 when there is no number or
// it does not fit an int.
void url_split(const char* url, char* scheme, size_t scheme_size, char* user, size_t user_size,
    char* pass, size_t pass_size, char* host, size_t host_size, char* path, size_t path_size,
    int* port);

// Percent-decodes the first `length` bytes of `src` into `dst` and returns
// the decoded length. '+' becomes a blank; a '%' followed by at least two
// more bytes is decoded from those two bytes (leading blanks skipped, one or
// two hex digits); otherwise, or when no hex digit follows, the '%' is copied
// as it is. Decoding never lengthens the text, so `dst` must hold at least
// `length + 1` bytes; the output is always zero-terminated. `src` need not be
// zero-terminated: nothing past `length` bytes is read.
size_t url_decode(char* dst, const char* src, size_t length);

// Copies `url` into `out` (cut to `size`, always zero-terminated) with any
// user information (user, password and the '@') removed, so that credentials
// never reach the log or standard output; the value of a "passphrase" query
// option (an SRT source's secret) is shown as "***". The user information is whatever
// precedes the last '@' of the authority, as url_split sees it; a text that is
// not a URL is copied unchanged. Returns `out` (an empty text when `size` is
// 0 or `out` is null), so the call can sit in a printf argument list.
const char* url_strip_userinfo(const char* url, char* out, size_t size);
