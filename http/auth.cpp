/*
 * Turns a server's Digest or Basic challenge into the credentials text a client sends back. For
 * Digest the AUTH_INFO record carries all state: auth_read_challenges stores the chosen challenge
 * in it, the caller supplies name, password and URI, make_digest_response adds the count, client
 * nonce and response, and auth_build_digest_value prints the result. These steps must run in that
 * order, and the response has to be computed again whenever the method, the URI or a challenge
 * value changes. Basic needs no record, as auth_build_basic encodes user and password directly.
 */
#include "http/auth.h"

#include <strings.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/log.h"
#include "base/secure_random.h"
#include "http/md5.h"
#include "http/sha256.h"
#include "util/base64.h"
#include "util/text_words.h"

namespace {

// Unsupported must be turned away before hashing, as make_response does, because DigestHasher
// takes everything other than Sha256 as MD5.
enum class DigestHash { Md5, Sha256, Unsupported };

// Copies `src` into a fixed field, cut to the field, always zero-terminated.
template <size_t N>
void set_field(char (&field)[N], std::string_view src)
{
    // One byte is kept for the zero, so a 20-byte field takes at most 19 characters. The caller is
    // not told when text was cut.
    const size_t n = src.size() < N - 1 ? src.size() : N - 1;
    std::memcpy(field, src.data(), n);
    field[n] = '\0';
}

// The text of a fixed field; false when the field has lost its terminating
// zero (a record filled by hand), so that nothing reads past it.
template <size_t N>
bool field_text(const char (&field)[N], std::string_view* out)
{
    const size_t n = strnlen(field, N);
    // strnlen gives N only when no zero was found in the whole field.
    if (n == N) {
        return false;
    }
    *out = std::string_view(field, n);
    return true;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix)
{
    // The size test comes first because a view need not be terminated, and strncasecmp could
    // otherwise read past its end.
    return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

bool equals_nocase(std::string_view s, std::string_view other)
{
    return s.size() == other.size() && strncasecmp(s.data(), other.data(), s.size()) == 0;
}

DigestHash hash_of(std::string_view algorithm)
{
    // A challenge that names no algorithm means MD5. Testing the prefix gives MD5-sess and
    // SHA-256-sess the same hash as their plain forms, while SHA-512-256 matches neither prefix
    // and is unsupported.
    if (algorithm.empty() || starts_with_nocase(algorithm, "MD5")) {
        return DigestHash::Md5;
    }
    if (starts_with_nocase(algorithm, "SHA-256")) {
        return DigestHash::Sha256;
    }
    return DigestHash::Unsupported;
}

// Lowercase hex of a digest, long enough for SHA-256.
using HexDigest = std::array<char, SHA256_HEX_SIZE>;

// Feeds ':'-joined parts to MD5 or SHA-256 without building the joined text,
// so no part length can overflow a buffer.
class DigestHasher {
public:
    explicit DigestHasher(DigestHash hash)
        : sha256_(hash == DigestHash::Sha256)
    {
        if (sha256_) {
            sha256_init(&sha_);
        } else {
            md5_init(&md5_);
        }
    }

    // The colon goes in front of every part but the first, so an empty part still keeps its place:
    // "a", "" and "c" are hashed as "a::c".
    DigestHasher& add(std::string_view part)
    {
        if (!first_) {
            feed(":");
        }
        first_ = false;
        feed(part);
        return *this;
    }

    // Finishing uses up the context, so a hasher gives one digest and takes no parts afterwards.
    // The array starts zeroed, which leaves the shorter MD5 text terminated too, and callers can
    // use data() as a string.
    HexDigest hex()
    {
        HexDigest out {};
        if (sha256_) {
            uint8_t d[SHA256_DIGEST_BYTES];
            sha256_final(&sha_, d);
            sha256_hex(d, out.data());
        } else {
            uint8_t d[MD5_DIGEST_BYTES];
            md5_final(&md5_, d);
            md5_hex(d, out.data());
        }
        return out;
    }

private:
    void feed(std::string_view s)
    {
        if (sha256_) {
            sha256_update(&sha_, s.data(), s.size());
        } else {
            md5_update(&md5_, s.data(), s.size());
        }
    }

    bool sha256_;
    bool first_ = true;
    Md5Context md5_ {};
    Sha256Context sha_ {};
};

bool is_qop_boundary(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f' || c == ',';
}

// "auth" when the first "auth" in the offered list stands as a whole token
// ("auth-int" alone does not count), otherwise empty.
void normalise_qop(AUTH_INFO* auth)
{
    // "auth" must stand as a whole token somewhere in the list: a server
    // that offers "auth-int, auth" accepts plain auth.
    const char* qop = auth->auth_qop;
    bool whole = false;
    // Each hit is tried until one is whole. In "auth-int, auth" the first is followed by '-' and
    // fails, and the second stands between a space and the final zero. The byte before a hit is
    // read only when the hit is not at the start of the list.
    for (const char* hit = std::strstr(qop, "auth"); hit && !whole; hit = std::strstr(hit + 1, "auth")) {
        whole = (hit == qop || is_qop_boundary(hit[-1])) && (hit[4] == '\0' || is_qop_boundary(hit[4]));
    }
    // An empty qop makes compute_response and auth_build_digest_value both leave out the count and
    // the client nonce, so the two stay in step.
    set_field(auth->auth_qop, whole ? "auth" : "");
}

// Appends formatted text to a fixed buffer; once something does not fit the
// builder fails and nothing more is written.
class TextBuilder {
public:
    TextBuilder(char* out, int size)
        : out_(out)
        , size_(size)
    {
    }

    void append(std::string_view s)
    {
        if (failed_) {
            return;
        }
        // Equality counts as too long because the zero needs a byte: with size 10 and 7 characters
        // written, two more fit and three do not. The size must be positive, which the caller
        // ensures.
        if (s.size() >= static_cast<size_t>(size_ - len_)) {
            failed_ = true;
            return;
        }
        std::memcpy(out_ + len_, s.data(), s.size());
        len_ += static_cast<int>(s.size());
        out_[len_] = '\0';
    }

    bool failed() const { return failed_; }
    int length() const { return len_; }

private:
    char* out_;
    int size_;
    int len_ = 0;
    bool failed_ = false;
};

// A value may go into the header when it cannot end the header line early
// and, when quoted, cannot close its quotes early.
bool sendable(std::string_view s, bool quoted)
{
    for (const char c : s) {
        // Without the cast, bytes above 0x7F could be negative and fall below 0x20, so names in
        // UTF-8 would be refused along with CR, LF and the other control characters.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || (quoted && c == '"')) {
            return false;
        }
    }
    return true;
}

// Reads the whole record through checked views first, then hashes, and stores only auth_response.
// The caller must already have set the count text and client nonce and ruled out an unsupported
// algorithm.
bool compute_response(AUTH_INFO* auth, std::string_view method)
{
    std::string_view name, pwd, realm, nonce, cnonce, ncstr, qop, uri, algorithm;
    if (!field_text(auth->auth_name, &name) || !field_text(auth->auth_pwd, &pwd)
        || !field_text(auth->auth_realm, &realm) || !field_text(auth->auth_nonce, &nonce)
        || !field_text(auth->auth_cnonce, &cnonce) || !field_text(auth->auth_ncstr, &ncstr)
        || !field_text(auth->auth_qop, &qop) || !field_text(auth->auth_uri, &uri)
        || !field_text(auth->auth_algorithm, &algorithm)) {
        log_print(LL_ERROR, "%s, credential record is not terminated\r\n", "make_digest_response");
        return false;
    }
    const DigestHash hash = hash_of(algorithm);

    HexDigest ha1 = DigestHasher(hash).add(name).add(realm).add(pwd).hex();
    // The session variants hash the hex text of the first digest again, together with both nonces.
    // This needs the exact name, unlike the prefix test in hash_of.
    if (equals_nocase(algorithm, "MD5-sess") || equals_nocase(algorithm, "SHA-256-sess")) {
        ha1 = DigestHasher(hash).add(ha1.data()).add(nonce).add(cnonce).hex();
    }
    const HexDigest ha2 = DigestHasher(hash).add(method).add(uri).hex();

    // With a qop the hashed text is ha1:nonce:nc:cnonce:qop:ha2, without one it is ha1:nonce:ha2.
    DigestHasher response(hash);
    response.add(ha1.data()).add(nonce);
    if (!qop.empty()) {
        response.add(ncstr).add(cnonce).add(qop);
    }
    // The array returned by hex() lives until the end of this statement, so the text is copied out
    // in time.
    set_field(auth->auth_response, response.add(ha2.data()).hex().data());
    // Within this realm ha1 is as good as the password. explicit_bzero is used because an ordinary
    // clearing of a local about to vanish may be optimised away.
    explicit_bzero(ha1.data(), ha1.size());
    return true;
}

// Shared by both forms of make_digest_response; `cnonce` null draws one.
bool make_response(AUTH_INFO* auth, const char* method, const char* cnonce)
{
    if (!auth || !method) {
        return false;
    }
    // Cleared before anything can fail, so that after a failed call auth_build_digest_value finds
    // no response and does not send an old one.
    auth->auth_response[0] = '\0';
    std::string_view algorithm;
    if (!field_text(auth->auth_algorithm, &algorithm) || hash_of(algorithm) == DigestHash::Unsupported) {
        log_print(LL_ERROR, "%s, unsupported digest algorithm\r\n", "make_digest_response");
        return false;
    }

    // Declared outside the branch because cnonce may point at it until set_field has copied the
    // text. Two 32-bit values print as 16 digits and a zero, which fits.
    char drawn[20] = {};
    if (!cnonce) {
        uint32_t r[2] = {};
        if (!sys_random_bytes(r, sizeof(r))) {
            log_print(LL_ERROR, "%s, no random bytes for the client nonce\r\n", "make_digest_response");
            return false;
        }
        std::snprintf(drawn, sizeof(drawn), "%08X%08X", r[0], r[1]);
        cnonce = drawn;
    }

    // Raised only after the algorithm and the random bytes are settled, so those failures use up
    // no count. A count of 0 becomes 1 and is written as 00000001.
    auth->auth_nc += 1;
    std::snprintf(auth->auth_ncstr, sizeof(auth->auth_ncstr), "%08X", auth->auth_nc);
    set_field(auth->auth_cnonce, cnonce);
    return compute_response(auth, method);
}

} // namespace

// Realm and nonce are required, the other parameters are optional. A false return can leave the
// record partly overwritten, since the fields are stored as they are found.
bool parse_digest_params(const char* text, int len, AUTH_INFO* auth)
{
    if (!text || len < 0 || !auth) {
        return false;
    }
    // get_param_value cuts every value to the size it is given and always
    // terminates it; a failed look-up may leave a partial copy, so clear it.
    if (!get_param_value(text, len, "algorithm", auth->auth_algorithm, sizeof(auth->auth_algorithm))) {
        auth->auth_algorithm[0] = '\0';
    }
    if (!get_param_value(text, len, "realm", auth->auth_realm, sizeof(auth->auth_realm))) {
        auth->auth_realm[0] = '\0';
        return false;
    }
    if (!get_param_value(text, len, "nonce", auth->auth_nonce, sizeof(auth->auth_nonce))) {
        auth->auth_nonce[0] = '\0';
        return false;
    }
    if (!get_param_value(text, len, "qop", auth->auth_qop, sizeof(auth->auth_qop))) {
        auth->auth_qop[0] = '\0';
    }
    normalise_qop(auth);
    // The flag records whether the server sent the parameter at all, and auth_build_digest_value
    // goes by it when deciding to send opaque back.
    if (get_param_value(text, len, "opaque", auth->auth_opaque, sizeof(auth->auth_opaque))) {
        auth->auth_opaque_flag = 1;
    } else {
        auth->auth_opaque[0] = '\0';
        auth->auth_opaque_flag = 0;
    }
    return true;
}

// Returns true when a Digest challenge with a supported algorithm was stored; the first such one
// wins. On false the record may hold pieces of a rejected challenge, so callers must go by the
// result and not by the fields.
bool auth_read_challenges(const char* const* values, int count, AUTH_INFO* auth, bool* basic_offered)
{
    if (basic_offered) {
        *basic_offered = false;
    }
    if (!auth) {
        return false;
    }
    auth->auth_response[0] = '\0';
    if (!values) {
        return false;
    }
    bool found = false;
    for (int i = 0; i < count; ++i) {
        const char* value = values[i];
        if (!value) {
            continue;
        }
        // The bound limits the scan to 1 MiB and keeps the length within an int.
        const int len = static_cast<int>(strnlen(value, 1 << 20));
        char scheme[16];
        int next = 0;
        get_word(value, 0, len, scheme, sizeof(scheme), &next, WORD_MODE_WORD);
        if (strcasecmp(scheme, "basic") == 0) {
            if (basic_offered) {
                *basic_offered = true;
            }
            continue;
        }
        // Once a challenge is chosen the loop runs on only to notice a Basic offer further down,
        // and later Digest values must not overwrite the record.
        if (found || strcasecmp(scheme, "digest") != 0) {
            continue;
        }
        if (parse_digest_params(value + next, len - next, auth)) {
            // An unsupported algorithm leaves found false, so the next Digest value is still
            // tried: SHA-512-256 followed by MD5 ends with the MD5 challenge in the record.
            found = hash_of(auth->auth_algorithm) != DigestHash::Unsupported;
        }
    }
    return found;
}

bool make_digest_response(AUTH_INFO* auth, const char* method)
{
    return make_response(auth, method, nullptr);
}

bool make_digest_response_cnonce(AUTH_INFO* auth, const char* method, const char* cnonce)
{
    // A null cnonce is refused here because make_response would take it as a request to draw one.
    return cnonce && make_response(auth, method, cnonce);
}

int auth_build_basic(const char* user, const char* pass, char* out, int size)
{
    if (!out || size <= 0) {
        return 0;
    }
    out[0] = '\0';
    if (!user || !pass) {
        return 0;
    }
    char plain[512];
    const int n = std::snprintf(plain, sizeof(plain), "%s:%s", user, pass);
    int written = 0;
    // snprintf returns the length it needed, so a pair longer than 511 characters with its colon
    // is refused instead of being encoded cut short.
    if (n >= 0 && n < static_cast<int>(sizeof(plain))) {
        written = base64_encode(reinterpret_cast<const uint8_t*>(plain), n, out, size);
    }
    // Runs whether or not the encoding worked, since even a cut copy holds the password or part of
    // it.
    explicit_bzero(plain, sizeof(plain));
    if (written == 0) {
        log_print(LL_ERROR, "%s, basic credentials do not fit\r\n", "auth_build_basic");
    }
    return written;
}

// Returns the length without the terminating zero. Failures return 0 and, given a usable buffer,
// leave it as an empty string.
int auth_build_digest_value(const AUTH_INFO* auth, char* out, int size)
{
    if (!out || size <= 0) {
        return 0;
    }
    out[0] = '\0';
    if (!auth) {
        return 0;
    }
    std::string_view name, realm, nonce, uri, response, opaque, qop, cnonce, ncstr, algorithm;
    if (!field_text(auth->auth_name, &name) || !field_text(auth->auth_realm, &realm)
        || !field_text(auth->auth_nonce, &nonce) || !field_text(auth->auth_uri, &uri)
        || !field_text(auth->auth_response, &response) || !field_text(auth->auth_opaque, &opaque)
        || !field_text(auth->auth_qop, &qop) || !field_text(auth->auth_cnonce, &cnonce)
        || !field_text(auth->auth_ncstr, &ncstr) || !field_text(auth->auth_algorithm, &algorithm)) {
        log_print(LL_ERROR, "%s, credential record is not terminated\r\n", "auth_build_digest_value");
        return 0;
    }
    if (response.empty()) {
        log_print(LL_ERROR, "%s, no digest response computed\r\n", "auth_build_digest_value");
        return 0;
    }
    const bool with_opaque = auth->auth_opaque_flag != 0;
    const bool with_qop = !qop.empty();
    // Optional fields are tested only when they will be sent. The count and the algorithm go out
    // without quotes, so a quote character inside them is not refused here.
    const bool ok = sendable(name, true) && sendable(realm, true) && sendable(nonce, true) && sendable(uri, true)
        && sendable(response, true) && (!with_opaque || sendable(opaque, true))
        && (!with_qop || (sendable(qop, true) && sendable(cnonce, true) && sendable(ncstr, false)))
        && sendable(algorithm, false);
    if (!ok) {
        log_print(LL_ERROR, "%s, a digest field holds a character that cannot be sent\r\n",
            "auth_build_digest_value");
        return 0;
    }

    TextBuilder b(out, size);
    // From the second field on the key brings its own separator: key ", realm" and value "cam"
    // append , realm="cam" to the text.
    const auto quoted = [&b](std::string_view key, std::string_view value) {
        b.append(key);
        b.append("=\"");
        b.append(value);
        b.append("\"");
    };
    b.append("Digest ");
    quoted("username", name);
    quoted(", realm", realm);
    quoted(", nonce", nonce);
    quoted(", uri", uri);
    quoted(", response", response);
    if (with_opaque) {
        quoted(", opaque", opaque);
    }
    if (with_qop) {
        quoted(", qop", qop);
        quoted(", cnonce", cnonce);
        b.append(", nc=");
        b.append(ncstr);
    }
    // When the server named no algorithm none is sent back, in line with hash_of taking the empty
    // name as MD5.
    if (!algorithm.empty()) {
        b.append(", algorithm=");
        b.append(algorithm);
    }
    // One test at the end is enough because a failed builder stays failed. The buffer may hold the
    // first part of the value by then, so it is emptied.
    if (b.failed()) {
        out[0] = '\0';
        log_print(LL_ERROR, "%s, authorization value does not fit in %d bytes\r\n", "auth_build_digest_value", size);
        return 0;
    }
    return b.length();
}
