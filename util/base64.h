#pragma once
// Base64 of RFC 4648 (standard alphabet, '=' padding). No allocation.

#include <cstdint>

// Encodes `len` bytes into `out` and zero-terminates it. Returns the text
// length, or 0 (nothing written) when the text and its terminating zero do
// not fit in `out_size`.
int base64_encode(const uint8_t* in, int len, char* out, int out_size);

// Decodes at most `len` characters of `in` (a NUL also ends the text). '='
// ends the current group of four; characters outside the alphabet (blanks,
// line ends, ',') are skipped. Returns the number of bytes written, or -1
// when a decoded byte does not fit in `out_size`.
int base64_decode(const char* in, int len, uint8_t* out, int out_size);
