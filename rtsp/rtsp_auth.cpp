/*
 * Gathers the WWW-Authenticate headers of a message, then either passes their values to
 * auth_read_challenges or condenses them into a text for the log. Both walks hand the last header
 * found back to rtsp_get_next_header to get the next one, and both stop at kMaxChallenges.
 */
#include "rtsp/rtsp_auth.h"

#include "http/auth.h"
#include "rtsp/rtsp_msg.h"
#include "util/text_words.h"

#include <strings.h>

#include <cctype>
#include <cstring>

namespace {

constexpr const char* kChallengeHeader = "WWW-Authenticate";
// Challenges looked at per answer; more are ignored.
constexpr int kMaxChallenges = 16;

} // namespace

bool rtsp_read_challenges(RTSP_MSG* msg, AUTH_INFO* auth, bool* basic_offered)
{
    const char* values[kMaxChallenges];
    int count = 0;
    for (HDRV* h = rtsp_get_next_header(msg, kChallengeHeader, nullptr); h && count < kMaxChallenges;
         h = rtsp_get_next_header(msg, kChallengeHeader, h)) {
        // A header without a value takes no slot. The array only borrows the strings, so the
        // message must outlive the call below.
        if (h->value_string) {
            values[count++] = h->value_string;
        }
    }
    return auth_read_challenges(values, count, auth, basic_offered);
}

bool rtsp_get_digest_info(RTSP_MSG* msg, AUTH_INFO* auth)
{
    return rtsp_read_challenges(msg, auth, nullptr);
}

std::string rtsp_offered_schemes(RTSP_MSG* msg)
{
    std::string out;
    int count = 0;
    // Here a header without a value does count towards the limit; it shows up as "(empty)".
    for (HDRV* h = rtsp_get_next_header(msg, kChallengeHeader, nullptr); h && count < kMaxChallenges;
         h = rtsp_get_next_header(msg, kChallengeHeader, h), ++count) {
        const char* v = h->value_string ? h->value_string : "";
        while (*v == ' ' || *v == '\t') {
            ++v;
        }
        size_t n = 0;
        // The scheme is the leading run of letters and digits, 32 at most: "Digest realm=..."
        // stops at the space with n = 6.
        while (v[n] && std::isalnum(static_cast<unsigned char>(v[n])) != 0 && n < 32) {
            ++n;
        }
        if (!out.empty()) {
            out.append(", ");
        }
        out.append(n ? std::string(v, n) : std::string("(empty)"));
        if (n == 6 && strncasecmp(v, "Digest", 6) == 0) {
            char algorithm[32];
            const int len = static_cast<int>(std::strlen(v + n));
            if (get_param_value(v + n, len, "algorithm", algorithm, sizeof algorithm) && algorithm[0]) {
                // Only the algorithm's name characters, nothing else of the challenge.
                std::string name;
                for (const char* a = algorithm; *a && name.size() < 31; ++a) {
                    if (std::isalnum(static_cast<unsigned char>(*a)) != 0 || *a == '-' || *a == '_') {
                        name.push_back(*a);
                    }
                }
                out.append("(algorithm=").append(name).append(")");
            }
        }
    }
    return out.empty() ? std::string("none") : out;
}
