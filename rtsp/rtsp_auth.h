#pragma once
// The authentication challenges of an RTSP answer.

#include <string>

struct AUTH_INFO;
struct RTSP_MSG;

// Reads every "WWW-Authenticate" header of the answer: true when one offers
// a usable Digest challenge (its values are then in `auth`).
bool rtsp_get_digest_info(RTSP_MSG* msg, AUTH_INFO* auth);

// The same, also telling whether Basic was offered.
bool rtsp_read_challenges(RTSP_MSG* msg, AUTH_INFO* auth, bool* basic_offered);

// A short description of the offered schemes for the log, e.g.
// "Digest(algorithm=SHA-512), NTLM", or "none". It holds scheme names and
// Digest algorithms only, never a nonce or any other value.
std::string rtsp_offered_schemes(RTSP_MSG* msg);
