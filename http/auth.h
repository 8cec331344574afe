#pragma once
// HTTP authentication for the RTSP and HTTP clients: the credential record,
// the reading of "WWW-Authenticate" challenges, Digest responses with MD5
// (RFC 2617) or SHA-256 (RFC 7616) including the "-sess" variants, and the
// texts that follow "Authorization: ".
//
// Nothing here logs a password, a Digest response or an Authorization value.

#include <cstdint>

struct AUTH_INFO {
    char auth_name[256];      // user name
    char auth_pwd[256];       // password
    char auth_uri[256];       // "uri" of the Digest computation
    char auth_qop[32];        // "auth" or empty
    char auth_nonce[128];     // from the challenge
    char auth_cnonce[128];    // client nonce, "%08X%08X"
    char auth_realm[128];     // from the challenge
    char auth_algorithm[32];  // from the challenge, or empty
    int auth_opaque_flag;     // 1 when the challenge had "opaque"
    char auth_opaque[128];    // from the challenge
    uint32_t auth_nc;         // request counter
    char auth_ncstr[12];      // the counter as "%08X"
    char auth_response[100];  // the response in lowercase hex
};

// Reads the parameters of one Digest challenge (the text after "Digest").
// Every value is cut to its field. False when realm or nonce is missing.
bool parse_digest_params(const char* text, int len, AUTH_INFO* auth);

// Reads every "WWW-Authenticate" value of an answer, in order. Values whose
// first token is not "Digest" are skipped; the first Digest challenge that
// parses and names no algorithm, or one beginning with "MD5" or "SHA-256",
// makes the result true (later Digest challenges are then left alone). A
// Digest challenge that parsed but was refused leaves its values in the
// record. `*basic_offered` (may be null) tells whether any value's first
// token was "Basic": Basic credentials go only to a server that asked for
// them. The comparisons ignore case. `auth_response` is cleared.
bool auth_read_challenges(const char* const* values, int count, AUTH_INFO* auth, bool* basic_offered);

// Advances the request counter, draws a new client nonce from the system's
// secure random source and computes `auth_response` for `method`. False
// (response left empty) for an algorithm other than MD5/SHA-256 (and their
// "-sess" forms), or when no random bytes could be had.
bool make_digest_response(AUTH_INFO* auth, const char* method);

// The same with a given client nonce instead of a random one, so that
// published worked examples can be reproduced.
bool make_digest_response_cnonce(AUTH_INFO* auth, const char* method, const char* cnonce);

// Writes the Base64 of "user:pass" (the text after "Basic ") into `out` and
// zero-terminates it. Returns its length, or 0 when it does not fit (nothing
// is cut).
int auth_build_basic(const char* user, const char* pass, char* out, int size);

// Writes the text after "Authorization: " for Digest:
//   Digest username="..", realm="..", nonce="..", uri="..", response=".."
// then `, opaque=".."` when the challenge had one, `, qop="..", cnonce="..",
// nc=..` when a qop is in use and `, algorithm=..` when the server named one.
// Returns its length, or 0 (with `out` emptied) when it does not fit, when no
// response was computed, or when a field holds a character that would break
// the header (a control character, or a quotation mark inside a quoted
// value). Nothing is ever cut.
int auth_build_digest_value(const AUTH_INFO* auth, char* out, int size);
