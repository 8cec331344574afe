/*
 * Sets up SRTP for an RTSP client session, keeping keys, policies and library handles in the
 * session's media entries. For a played stream, rcua_parse_crypto takes suite and key from the SDP
 * lines, and rcua_srtp_inbound_init must come after it because it builds the session from those
 * fields. For a push, rcua_srtp_outbound_init draws a random key and builds the session in one
 * step. Either way a null `srtp_session` means there is none, and rcua_srtp_free releases the
 * rest.
 */
#include "rtsp/rtsp_srtp.h"

#include "base/log.h"
#include "base/secure_random.h"
#include "rtp/srtp_library.h"
#include "rtsp/rtsp_session.h"
#include "util/base64.h"
#include "util/text_words.h"

#include <strings.h>

#include <cstring>
#include <string_view>

namespace {

using PolicySetter = void (*)(srtp_crypto_policy_t*);

// One accepted suite under two names, with the libsrtp function that fills in its policy.
struct Suite {
    const char* sdes;
    const char* alias;
    PolicySetter setter;
    // The salt is 14 bytes in each case: 16 + 14 = 30, 24 + 14 = 38 and 32 + 14 = 46.
    int key_len; // master key + salt
};

constexpr Suite kSuites[] = {
    { "AES_CM_128_HMAC_SHA1_80", "SRTP_AES128_CM_HMAC_SHA1_80", srtp_crypto_policy_set_rtp_default, 30 },
    { "AES_CM_128_HMAC_SHA1_32", "SRTP_AES128_CM_HMAC_SHA1_32", srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32, 30 },
    { "AES_CM_256_HMAC_SHA1_80", "SRTP_AES256_CM_HMAC_SHA1_80", srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80, 46 },
    { "AES_CM_256_HMAC_SHA1_32", "SRTP_AES256_CM_HMAC_SHA1_32", srtp_crypto_policy_set_aes_cm_256_hmac_sha1_32, 46 },
    { "AES_CM_192_HMAC_SHA1_80", "SRTP_AES192_CM_HMAC_SHA1_80", srtp_crypto_policy_set_aes_cm_192_hmac_sha1_80, 38 },
    { "AES_CM_192_HMAC_SHA1_32", "SRTP_AES192_CM_HMAC_SHA1_32", srtp_crypto_policy_set_aes_cm_192_hmac_sha1_32, 38 },
};

// Ignores case and accepts either name. `name` must not be null; the result points into the static
// table and is never freed.
const Suite* find_suite(const char* name)
{
    for (const Suite& s : kSuites) {
        if (strcasecmp(name, s.sdes) == 0 || strcasecmp(name, s.alias) == 0) {
            return &s;
        }
    }
    return nullptr;
}

} // namespace

int rcua_srtp_suite_key_len(const char* suite)
{
    const Suite* s = suite ? find_suite(suite) : nullptr;
    return s ? s->key_len : 0;
}

// Expects tag, suite and "inline:" key in that order. A failure part way can leave a new
// `crypto_suite` beside the old key, so the entry should be used only after a true result.
bool rcua_parse_crypto(RcuaSession* c, int index)
{
    static constexpr std::string_view kCrypto = "a=crypto:";
    static constexpr std::string_view kInline = "inline:";
    if (index < 0 || index >= RCUA_MEDIA_COUNT) {
        return false;
    }
    RCUA_MEDIA& m = c->media[index];
    const char* line = nullptr;
    for (const auto& l : m.lines) {
        if (std::strncmp(l, kCrypto.data(), kCrypto.size()) == 0) {
            line = l;
            break;
        }
    }
    // Without a crypto line the earlier outcome stands, so an entry keyed before stays keyed.
    if (!line) {
        return m.srtp_keyed;
    }
    const int len = static_cast<int>(strnlen(line, RCUA_LINE_SIZE));
    char tag[100];
    int next = 0;
    // The tag is read only to step past it; its value is not used.
    if (!get_word(line, static_cast<int>(kCrypto.size()), len, tag, sizeof tag, &next, WORD_MODE_DIGITS)) {
        return false;
    }
    // The suite name is stored as it came. Whether it is supported is decided in
    // rcua_srtp_inbound_init.
    if (!get_word(line, next, len, m.crypto_suite, sizeof m.crypto_suite, &next, WORD_MODE_WORD)) {
        return false;
    }
    while (next < len && (line[next] == ' ' || line[next] == '\t')) {
        ++next;
    }
    if (std::strncmp(line + next, kInline.data(), kInline.size()) != 0) {
        return false;
    }
    // The longest key, 46 bytes, takes 64 base64 characters, so it fits with room for a lifetime
    // after it.
    char key_param[100];
    get_word(line, next + static_cast<int>(kInline.size()), len, key_param, sizeof key_param, &next, WORD_MODE_WORD);
    // The lifetime and key index ("|2^31|1:1") are not key material.
    const size_t key_chars = std::strcspn(key_param, "|");
    const int n = base64_decode(key_param, static_cast<int>(key_chars), m.srtp_key, sizeof m.srtp_key);
    if (n <= 0) {
        return false;
    }
    // Set only after a successful decode. The length is not compared with the suite here; the
    // inbound setup does that.
    m.srtp_key_len = n;
    m.srtp_keyed = true;
    return true;
}

bool rcua_srtp_inbound_init(RcuaSession* c, int index)
{
    if (index < 0 || index >= RCUA_MEDIA_COUNT) {
        return false;
    }
    RCUA_MEDIA& m = c->media[index];
    const Suite* suite = find_suite(m.crypto_suite);
    if (!suite) {
        log_print(LL_ERROR, "unsupport crypto suite : %s\r\n", m.crypto_suite);
        return false;
    }
    // libsrtp gets a bare pointer without a length. A 30-byte key under an AES-256 suite, which
    // needs 46, would make it use 16 stale bytes. A longer key passes, and only its first
    // `key_len` bytes count.
    if (m.srtp_key_len < suite->key_len) {
        log_print(LL_ERROR, "%s, %s needs %d key bytes, the SDP gave %d\r\n", "rcua_srtp_inbound_init", suite->sdes,
            suite->key_len, m.srtp_key_len);
        return false;
    }
    if (!rtp_srtp_library_init()) {
        return false;
    }
    // Setting up an entry again replaces its session; without the release the old handle would be
    // lost.
    if (m.srtp_session) {
        srtp_dealloc(m.srtp_session);
        m.srtp_session = nullptr;
    }
    // Fields not set below must be zero, which libsrtp takes as its default, for example for the
    // replay window size.
    std::memset(&m.srtp_policy, 0, sizeof m.srtp_policy);
    srtp_crypto_policy_set_rtp_default(&m.srtp_policy.rtp);
    srtp_crypto_policy_set_rtcp_default(&m.srtp_policy.rtcp);
    suite->setter(&m.srtp_policy.rtp);
    suite->setter(&m.srtp_policy.rtcp);
    // The server's SSRC need not be known in advance: libsrtp sets up a stream from this template
    // when a new SSRC arrives.
    m.srtp_policy.ssrc.type = ssrc_any_inbound;
    // Points at the entry's own buffer, not at a copy.
    m.srtp_policy.key = m.srtp_key;
    m.srtp_policy.next = nullptr;
    if (srtp_create(&m.srtp_session, &m.srtp_policy) != srtp_err_status_ok) {
        // Keeps a failed handle from being released later by rcua_srtp_free or a repeated setup.
        m.srtp_session = nullptr;
        log_print(LL_ERROR, "Error creating inbound SRTP session\r\n");
        return false;
    }
    return true;
}

void rcua_srtp_outbound_init(RcuaSession* c)
{
    if (!rtp_srtp_library_init()) {
        log_print(LL_ERROR, "Error creating SRTP session\r\n");
        return;
    }
    for (RCUA_MEDIA& m : c->media) {
        // An entry that already has a session keeps its key, so calling again does not invalidate
        // a key in use.
        if (!m.ctl[0] || m.srtp_session) {
            continue;
        }
        // Without random bytes no session is made, and the length of 0 shows that there is no key.
        // The loop goes on with the other entries.
        if (!sys_random_bytes(m.srtp_key, RCUA_SRTP_KEY_SALT_LEN)) {
            m.srtp_key_len = 0;
            log_print(LL_ERROR, "%s, no random bytes for the master key\r\n", "rcua_srtp_outbound_init");
            log_print(LL_ERROR, "Error creating SRTP session\r\n");
            continue;
        }
        m.srtp_key_len = RCUA_SRTP_KEY_SALT_LEN;
        std::memset(&m.srtp_policy, 0, sizeof m.srtp_policy);
        // Outbound sessions use the libsrtp defaults, AES-CM-128 with an 80-bit tag, which fit the
        // 30 bytes drawn above; the suite table is not consulted.
        srtp_crypto_policy_set_rtp_default(&m.srtp_policy.rtp);
        srtp_crypto_policy_set_rtcp_default(&m.srtp_policy.rtcp);
        m.srtp_policy.ssrc.type = ssrc_any_outbound;
        m.srtp_policy.key = m.srtp_key;
        m.srtp_policy.next = nullptr;
        if (srtp_create(&m.srtp_session, &m.srtp_policy) != srtp_err_status_ok) {
            m.srtp_session = nullptr;
            log_print(LL_ERROR, "Error creating SRTP session\r\n");
        }
    }
}

// Clearing each handle makes a second call harmless. Suite and key stay in the entry, so an
// inbound session can be built again from them.
void rcua_srtp_free(RcuaSession* c)
{
    for (RCUA_MEDIA& m : c->media) {
        if (m.srtp_session) {
            srtp_dealloc(m.srtp_session);
            m.srtp_session = nullptr;
        }
    }
}
