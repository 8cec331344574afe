// The HTTP side of authentication: the challenges of an answer and the
// Authorization line of the next request.

#include "http/http_cln.h"

#include "http/auth.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kChallengeHeader = "WWW-Authenticate";
// Challenges looked at per answer; more are ignored.
constexpr int kMaxChallenges = 16;

void copy_text(char* dst, size_t size, const char* src)
{
    std::snprintf(dst, size, "%s", src);
}

} // namespace

namespace {

// Collects the challenge values in message order and hands the set to auth_read_challenges. The
// array holds pointers into the message's header units, not copies, so msg must stay alive during
// the call.
bool read_challenges(HTTP_MSG* msg, AUTH_INFO* auth, bool* basic_offered)
{
    if (!auth) {
        return false;
    }
    const char* values[kMaxChallenges];
    int count = 0;
    for (HDRV* h = http_get_next_header(msg, kChallengeHeader, nullptr); h && count < kMaxChallenges;
         h = http_get_next_header(msg, kChallengeHeader, h)) {
        // A header without a value takes no slot, so it does not use up the limit of
        // kMaxChallenges.
        if (h->value_string) {
            values[count++] = h->value_string;
        }
    }
    return auth_read_challenges(values, count, auth, basic_offered);
}

} // namespace

bool http_get_digest_info(HTTP_MSG* msg, AUTH_INFO* auth) { return read_challenges(msg, auth, nullptr); }

bool http_cln_auth_set(HTTP_CLN* cln, const char* user, const char* pass)
{
    if (!cln) {
        return false;
    }
    AUTH_INFO& auth = cln->auth_info;
    // A null user or pass keeps the one stored earlier.
    if (user) {
        copy_text(auth.auth_name, sizeof auth.auth_name, user);
    }
    if (pass) {
        copy_text(auth.auth_pwd, sizeof auth.auth_pwd, pass);
    }
    bool basic_offered = false;
    // Without a received answer nothing is read and basic_offered stays false, so the flag below
    // is cleared.
    const bool digest = cln->rx_msg && read_challenges(cln->rx_msg, &auth, &basic_offered);
    if (digest) {
        cln->auth_mode = HTTP_AUTH_DIGEST;
        copy_text(auth.auth_uri, sizeof auth.auth_uri, cln->url);
    } else {
        cln->auth_mode = HTTP_AUTH_BASIC;
    }
    // The password travels readable in Basic: only to a server that asked
    // for it. Otherwise the next request goes without, and is refused again.
    if (digest || basic_offered) {
        cln->flags |= HTTP_CLN_FLAG_AUTH;
    } else {
        cln->flags &= ~HTTP_CLN_FLAG_AUTH;
    }
    // False does not mean that no credentials follow: with Basic offered, the flag is set all the
    // same.
    return digest;
}

int http_build_auth_line(HTTP_CLN* cln, const char* method, char* buf, int size)
{
    if (!buf || size <= 0) {
        return 0;
    }
    buf[0] = '\0';
    if (!cln || !method || !(cln->flags & HTTP_CLN_FLAG_AUTH)) {
        return 0;
    }
    constexpr char kPrefix[] = "Authorization: ";
    constexpr int kPrefixLen = sizeof kPrefix - 1;
    constexpr int kEndLen = 2; // "\r\n"
    if (size <= kPrefixLen + kEndLen + 1) {
        return 0;
    }
    std::memcpy(buf, kPrefix, kPrefixLen);
    char* value = buf + kPrefixLen;
    const int room = size - kPrefixLen - kEndLen;
    int n = 0;
    if (cln->auth_mode == HTTP_AUTH_DIGEST) {
        if (make_digest_response(&cln->auth_info, method)) {
            n = auth_build_digest_value(&cln->auth_info, value, room);
        }
    } else {
        constexpr char kBasic[] = "Basic ";
        constexpr int kBasicLen = sizeof kBasic - 1;
        if (room > kBasicLen) {
            const int b = auth_build_basic(cln->auth_info.auth_name, cln->auth_info.auth_pwd, value + kBasicLen,
                room - kBasicLen);
            if (b > 0) {
                // Copied after the encoded part and without its NUL, which would overwrite the
                // first encoded character.
                std::memcpy(value, kBasic, kBasicLen);
                n = kBasicLen + b;
            }
        }
    }
    if (n <= 0) {
        // The prefix is already in buf, so it is cut off again to leave an empty string.
        buf[0] = '\0';
        return 0;
    }
    std::memcpy(value + n, "\r\n", kEndLen + 1);
    return kPrefixLen + n + kEndLen;
}
