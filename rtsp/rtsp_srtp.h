#pragma once
// SDES keying of SRTP sessions for the RTSP client: fresh outbound keys for
// a push (announced in the ANNOUNCE body), and inbound sessions from the
// "a=crypto:" lines of a played stream's SDP.

struct RcuaSession;

// Reads the first "a=crypto:" line of entry `index` (0..3): the suite into
// `crypto_suite`, the decoded inline key into `srtp_key`. True when the
// entry is keyed (also when it already was and has no crypto line).
bool rcua_parse_crypto(RcuaSession* session, int index);

// Makes the inbound session of a keyed entry from its suite and key. False
// for an unknown suite, a key too short for it, or a failed create.
bool rcua_srtp_inbound_init(RcuaSession* session, int index);

// For each entry with a control and no session yet: 30 fresh key and salt
// bytes and an outbound AES-CM-128/HMAC-SHA1-80 session. Failures are
// logged; the entry is then left without a session.
void rcua_srtp_outbound_init(RcuaSession* session);

// Frees every session of the client.
void rcua_srtp_free(RcuaSession* session);

// Bytes of master key and salt a suite needs; 0 for a suite not accepted.
int rcua_srtp_suite_key_len(const char* suite);
