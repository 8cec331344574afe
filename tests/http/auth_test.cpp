// Digest and Basic authentication: the published worked examples, the
// choice among several challenges, the qop and algorithm rules, the counter
// and client nonce, and that no value is ever written past its field or
// buffer.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "http/auth.h"
#include "util/base64.h"

namespace {

// Zeroing the whole record makes each text field an empty string and the request counter 0. The
// tests rely on both: a field that the code leaves alone compares equal to "", and the first
// response made from the record carries count 1.
AUTH_INFO blank_auth()
{
    AUTH_INFO a;
    std::memset(&a, 0, sizeof(a));
    return a;
}

// snprintf cuts each value to its field and ends it with a zero byte. Nothing else in the record
// changes, so this may run before or after the challenges are read; both orders are used below.
void set_credentials(AUTH_INFO* a, const char* user, const char* pwd, const char* uri)
{
    std::snprintf(a->auth_name, sizeof(a->auth_name), "%s", user);
    std::snprintf(a->auth_pwd, sizeof(a->auth_pwd), "%s", pwd);
    std::snprintf(a->auth_uri, sizeof(a->auth_uri), "%s", uri);
}

// Returns whether a usable Digest challenge was found, while an offer of Basic comes back
// separately through `basic`, which may be null when the test doesn't care.
bool read_challenges(const std::vector<std::string>& values, AUTH_INFO* a, bool* basic)
{
    // The pointers borrow the text of `values`, which outlives the call. An empty list passes a
    // count of 0.
    std::vector<const char*> ptrs;
    for (const auto& v : values) {
        ptrs.push_back(v.c_str());
    }
    return auth_read_challenges(ptrs.data(), static_cast<int>(ptrs.size()), a, basic);
}

// Also checks that the returned length agrees with the text written. A refused value gives length
// 0 and an empty string, which passes that check, so the caller's own comparison has to catch it.
std::string digest_value(const AUTH_INFO& a)
{
    char out[1024];
    const int n = auth_build_digest_value(&a, out, sizeof(out));
    EXPECT_EQ(n, static_cast<int>(std::strlen(out)));
    return out;
}

// The response written out from the RFC 2617 / RFC 7616 formulas with
// OpenSSL's digests, independent of the code under test.
std::string ref_hash(const EVP_MD* md, const std::string& text)
{
    // Sized for the longest digest OpenSSL offers, so the same buffer serves MD5 (16 bytes) and
    // SHA-256 (32 bytes).
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), d, &n, md, nullptr);
    std::string hex;
    // Two hex digits and the terminator. The digits are lower case, and that matters beyond looks:
    // the hex text of one hash is input to the next.
    char two[3];
    for (unsigned int i = 0; i < n; ++i) {
        std::snprintf(two, sizeof(two), "%02x", d[i]);
        hex += two;
    }
    return hex;
}

// Takes nonce, count, client nonce and qop from the record as the code under test left them. Call
// it after the response has been made and before the next one, which changes the client nonce and
// the count.
std::string ref_response(const AUTH_INFO& a, const std::string& method, bool sha256, bool sess)
{
    const EVP_MD* md = sha256 ? EVP_sha256() : EVP_md5();
    std::string ha1 = ref_hash(md, std::string(a.auth_name) + ":" + a.auth_realm + ":" + a.auth_pwd);
    // A session variant hashes the first hash again together with both nonces. The client nonce
    // therefore enters the response even when there is no qop and the header doesn't show it.
    if (sess) {
        ha1 = ref_hash(md, ha1 + ":" + a.auth_nonce + ":" + a.auth_cnonce);
    }
    const std::string ha2 = ref_hash(md, method + ":" + a.auth_uri);
    // An empty qop selects the older formula, which joins just the first hash, the server nonce
    // and the second hash.
    if (a.auth_qop[0] != '\0') {
        return ref_hash(md,
            ha1 + ":" + a.auth_nonce + ":" + a.auth_ncstr + ":" + a.auth_cnonce + ":" + a.auth_qop + ":" + ha2);
    }
    return ref_hash(md, ha1 + ":" + a.auth_nonce + ":" + ha2);
}

TEST(DigestAuth, PublishedWorkedExamples)
{
    const struct {
        const char* name;
        std::string challenge;
        const char* user;
        const char* pwd;
        const char* cnonce;
        const char* response;
        std::string header;
    } cases[] = {
        { "RFC 2617 MD5",
            "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
            "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
            "Mufasa", "Circle Of Life", "0a4f113b", "6629fae49393a05397450978507c4ef1",
            "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
            "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
            "response=\"6629fae49393a05397450978507c4ef1\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", "
            "qop=\"auth\", cnonce=\"0a4f113b\", nc=00000001" },
        { "RFC 7616 SHA-256",
            "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=SHA-256, "
            "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
            "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"",
            "Mufasa", "Circle of Life", "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ",
            "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1",
            "Digest username=\"Mufasa\", realm=\"http-auth@example.org\", "
            "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", uri=\"/dir/index.html\", "
            "response=\"753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1\", "
            "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\", qop=\"auth\", "
            "cnonce=\"f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ\", nc=00000001, algorithm=SHA-256" },
        { "RFC 7616 MD5",
            "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=MD5, "
            "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
            "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"",
            "Mufasa", "Circle of Life", "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ",
            "8ca523f5e9506fed4657c9700eebdbec",
            "Digest username=\"Mufasa\", realm=\"http-auth@example.org\", "
            "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", uri=\"/dir/index.html\", "
            "response=\"8ca523f5e9506fed4657c9700eebdbec\", "
            "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\", qop=\"auth\", "
            "cnonce=\"f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ\", nc=00000001, algorithm=MD5" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AUTH_INFO a = blank_auth();
        // Starts as true, the opposite of what is expected, so a call that forgets to set it is
        // noticed.
        bool basic = true;
        ASSERT_TRUE(read_challenges({ c.challenge }, &a, &basic));
        EXPECT_FALSE(basic);
        EXPECT_STREQ(a.auth_qop, "auth");
        set_credentials(&a, c.user, c.pwd, "/dir/index.html");
        // The client nonce is handed in here because a freshly drawn one would give a different
        // response on each run and could not match a published value.
        ASSERT_TRUE(make_digest_response_cnonce(&a, "GET", c.cnonce));
        EXPECT_STREQ(a.auth_ncstr, "00000001");
        EXPECT_STREQ(a.auth_response, c.response);
        // The whole text is compared, so the order of the parameters and their quoting are fixed
        // too: qop is quoted, nc and algorithm are not. The algorithm appears just when the
        // challenge named one, which the first case does not.
        EXPECT_EQ(digest_value(a), c.header);
    }
}

TEST(DigestAuth, AlgorithmsAndSessionVariantsMatchTheFormulas)
{
    const struct {
        const char* algorithm; // as the server writes it
        bool sha256;
        bool sess;
    } cases[] = {
        { "", false, false },
        { "MD5", false, false },
        { "md5", false, false },
        { "MD5-sess", false, true },
        { "md5-SESS", false, true },
        { "SHA-256", true, false },
        { "sha-256", true, false },
        { "SHA-256-sess", true, true },
        { "Sha-256-Sess", true, true },
        { "MD5-sessx", false, false }, // a prefix names the hash; only the exact word means "-sess"
    };
    for (const auto& c : cases) {
        // Each algorithm runs with and without qop, so that both response formulas are covered for
        // the plain and the session variants.
        for (const char* qop : { ", qop=\"auth\"", "" }) {
            SCOPED_TRACE(std::string(c.algorithm) + qop);
            std::string challenge = "Digest realm=\"r@example.org\", nonce=\"abc123\"" + std::string(qop);
            if (c.algorithm[0] != '\0') {
                challenge += std::string(", algorithm=") + c.algorithm;
            }
            AUTH_INFO a = blank_auth();
            ASSERT_TRUE(read_challenges({ challenge }, &a, nullptr));
            set_credentials(&a, "user", "secret", "rtsp://127.0.0.1/live");
            // Two methods share one record, as successive requests of a session do. The second
            // response must replace the first, and since the method is part of the hash, a
            // leftover one would not match.
            for (const char* method : { "ANNOUNCE", "RECORD" }) {
                ASSERT_TRUE(make_digest_response(&a, method));
                EXPECT_EQ(std::string(a.auth_response), ref_response(a, method, c.sha256, c.sess));
                // Two hex digits per byte: 32 bytes of SHA-256 give 64 characters, 16 bytes of MD5
                // give 32.
                EXPECT_EQ(std::strlen(a.auth_response), c.sha256 ? 64U : 32U);
            }
        }
    }
}

// The first Digest challenge with a realm, a nonce and a supported algorithm wins, even when a
// stronger one follows. A refused challenge still leaves its values in the record: SHA-512 alone
// returns false with realm "x" stored, so the return value decides, not the fields.
TEST(DigestAuth, ChoosesAmongChallenges)
{
    const struct {
        const char* name;
        std::vector<std::string> values;
        bool digest;
        bool basic;
        const char* realm; // what the record holds afterwards
        const char* algorithm;
    } cases[] = {
        { "Basic then Digest", { "Basic realm=\"x\"", "Digest realm=\"x\", nonce=\"n\"" }, true, true, "x", "" },
        { "Digest then Basic", { "Digest realm=\"x\", nonce=\"n\"", "BASIC realm=\"x\"" }, true, true, "x", "" },
        { "SHA-512 only", { "Digest realm=\"x\", nonce=\"n\", algorithm=SHA-512" }, false, false, "x", "SHA-512" },
        { "SHA-512 and Basic", { "Digest realm=\"x\", nonce=\"n\", algorithm=SHA-512", "Basic realm=\"x\"" }, false,
            true, "x", "SHA-512" },
        { "SHA-512-256 refused", { "Digest realm=\"x\", nonce=\"n\", algorithm=SHA-512-256" }, false, false, "x",
            "SHA-512-256" },
        { "SHA-512 then SHA-256",
            { "Digest realm=\"a\", nonce=\"n\", algorithm=SHA-512", "Digest realm=\"b\", nonce=\"m\", algorithm=SHA-256" },
            true, false, "b", "SHA-256" },
        { "first usable Digest kept",
            { "Digest realm=\"a\", nonce=\"n\", algorithm=MD5", "Digest realm=\"b\", nonce=\"m\", algorithm=SHA-256" },
            true, false, "a", "MD5" },
        { "case of the scheme", { "dIgEsT realm=\"x\", nonce=\"n\"" }, true, false, "x", "" },
        { "no realm", { "Digest nonce=\"n\"" }, false, false, "", "" },
        { "no nonce", { "Digest realm=\"x\"" }, false, false, "x", "" },
        { "no nonce, Basic offered", { "Digest realm=\"x\"", "Basic" }, false, true, "x", "" },
        { "other schemes", { "Negotiate", "NTLM", "Bearer realm=\"x\"" }, false, false, "", "" },
        { "nothing", {}, false, false, "", "" },
        { "scheme word only", { "Digest" }, false, false, "", "" },
        { "Basic as a parameter, not the scheme", { "Digest realm=\"Basic\", nonce=\"n\"" }, true, false, "Basic", "" },
        { "leading blanks", { "  \tDigest realm=\"x\", nonce=\"n\"" }, true, false, "x", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AUTH_INFO a = blank_auth();
        // A response left from an earlier challenge must be gone after reading, whether or not a
        // usable challenge was found.
        std::strcpy(a.auth_response, "stale");
        // Begins at the opposite of the expected answer, so both a missing set and a missing clear
        // show up.
        bool basic = !c.basic;
        EXPECT_EQ(read_challenges(c.values, &a, &basic), c.digest);
        EXPECT_EQ(basic, c.basic);
        EXPECT_STREQ(a.auth_response, "");
        EXPECT_STREQ(a.auth_realm, c.realm);
        EXPECT_STREQ(a.auth_algorithm, c.algorithm);
    }
}

TEST(DigestAuth, NullEntriesAndRecordsAreHarmless)
{
    AUTH_INFO a = blank_auth();
    // The null entries count towards the 4 passed below. They must be skipped rather than end the
    // search, or the Digest entry in the last place would be missed.
    const char* values[] = { nullptr, "Basic", nullptr, "Digest realm=\"x\", nonce=\"n\"" };
    bool basic = false;
    EXPECT_TRUE(auth_read_challenges(values, 4, &a, &basic));
    EXPECT_TRUE(basic);
    EXPECT_FALSE(auth_read_challenges(nullptr, 3, &a, &basic));
    // The flag was true from the call before, so this shows that it is cleared even when there is
    // no list to read.
    EXPECT_FALSE(basic);
    EXPECT_FALSE(auth_read_challenges(values, 4, nullptr, &basic));
    EXPECT_FALSE(parse_digest_params(nullptr, 5, &a));
    EXPECT_FALSE(make_digest_response(nullptr, "GET"));
    EXPECT_FALSE(make_digest_response(&a, nullptr));
    EXPECT_EQ(auth_build_digest_value(nullptr, nullptr, 0), 0);
}

// The list is split at commas, blanks around a token are dropped, and the comparison respects
// case. Thus "auth-int, auth" yields "auth", while "authx" and "AUTH" yield nothing.
TEST(DigestAuth, QopIsAuthOnlyWhenOfferedAsAWholeToken)
{
    const struct {
        const char* params;
        const char* qop;
    } cases[] = {
        { "qop=\"auth,auth-int\"", "auth" },
        { "qop=\"auth\"", "auth" },
        { "qop=auth", "auth" },
        { "qop=\"auth-int\"", "" },
        { "qop=\"auth-int, auth\"", "auth" }, // a later whole token counts
        { "qop=\" auth\"", "auth" },
        { "qop=\"x,auth\"", "auth" },
        { "qop=\"xauth\"", "" },
        { "qop=\"authx\"", "" },
        { "qop=\"AUTH\"", "" },
        { "qop=\"\"", "" },
        { "stale=false", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        // The parser takes the parameters without the scheme word, and the length is given
        // separately.
        const std::string text = std::string("realm=\"x\", nonce=\"n\", ") + c.params;
        AUTH_INFO a = blank_auth();
        // Parsing succeeds in each row: a qop that can't be used doesn't spoil the challenge, it
        // leaves the field empty and so selects the formula without qop.
        ASSERT_TRUE(parse_digest_params(text.c_str(), static_cast<int>(text.size()), &a));
        EXPECT_STREQ(a.auth_qop, c.qop);
    }
}

TEST(DigestAuth, WithoutQopTheResponseAndHeaderLeaveOutNcAndCnonce)
{
    AUTH_INFO a = blank_auth();
    ASSERT_TRUE(read_challenges({ "Digest realm=\"x\", nonce=\"n1\", qop=\"auth-int\"" }, &a, nullptr));
    EXPECT_STREQ(a.auth_qop, "");
    EXPECT_EQ(a.auth_opaque_flag, 0);
    set_credentials(&a, "u", "p", "/a");
    ASSERT_TRUE(make_digest_response(&a, "GET"));
    EXPECT_EQ(std::string(a.auth_response), ref_response(a, "GET", false, false));
    // An exact comparison, so it also shows that no opaque and no algorithm are added when the
    // challenge had none.
    EXPECT_EQ(digest_value(a),
        "Digest username=\"u\", realm=\"x\", nonce=\"n1\", uri=\"/a\", response=\"" + std::string(a.auth_response)
            + "\"");
}

TEST(DigestAuth, EachRequestCountsAndDrawsAFreshClientNonce)
{
    AUTH_INFO a = blank_auth();
    ASSERT_TRUE(read_challenges({ "Digest realm=\"x\", nonce=\"n\", qop=\"auth\"" }, &a, nullptr));
    set_credentials(&a, "u", "p", "rtsp://127.0.0.1/s");
    std::vector<std::string> cnonces;
    for (const char* expected_nc : { "00000001", "00000002", "00000003" }) {
        ASSERT_TRUE(make_digest_response(&a, "OPTIONS"));
        EXPECT_STREQ(a.auth_ncstr, expected_nc);
        // The list grows at the end of each round, so its size plus one is the number of the
        // current request: 1, 2, 3.
        EXPECT_EQ(a.auth_nc, static_cast<uint32_t>(cnonces.size() + 1));
        const std::string cnonce = a.auth_cnonce;
        // 16 upper-case hex digits, which is 64 bits. The response hashes this text as written, so
        // the case of the digits counts.
        ASSERT_EQ(cnonce.size(), 16U);
        EXPECT_EQ(cnonce.find_first_not_of("0123456789ABCDEF"), std::string::npos);
        for (const auto& earlier : cnonces) {
            EXPECT_NE(cnonce, earlier);
        }
        cnonces.push_back(cnonce);
        EXPECT_EQ(std::string(a.auth_response), ref_response(a, "OPTIONS", false, false));
        EXPECT_NE(digest_value(a).find(std::string("nc=") + expected_nc), std::string::npos);
    }
    // One step below the largest 32-bit count. The next request brings it to FFFFFFFF, which still
    // fills exactly the eight digits of the field and shows that the count is written in
    // upper-case hex.
    a.auth_nc = 0xFFFFFFFEu;
    ASSERT_TRUE(make_digest_response(&a, "OPTIONS"));
    EXPECT_STREQ(a.auth_ncstr, "FFFFFFFF");
}

TEST(DigestAuth, UnsupportedAlgorithmComputesNothing)
{
    AUTH_INFO a = blank_auth();
    // The call fails although realm and nonce are present, because the algorithm is one the code
    // can't compute.
    EXPECT_FALSE(read_challenges({ "Digest realm=\"x\", nonce=\"n\", algorithm=SHA-512, qop=auth" }, &a, nullptr));
    set_credentials(&a, "u", "p", "/");
    EXPECT_FALSE(make_digest_response(&a, "GET"));
    EXPECT_STREQ(a.auth_response, "");
    // A refused request must not use up a count, or the next accepted one would skip a number.
    EXPECT_EQ(a.auth_nc, 0U);
    char out[512];
    // Without a response there is nothing to send: the length is 0 and the buffer holds an empty
    // string, not half a header.
    EXPECT_EQ(auth_build_digest_value(&a, out, sizeof(out)), 0);
    EXPECT_STREQ(out, "");
}

TEST(DigestAuth, LongChallengeValuesAreCutToTheirFields)
{
    const std::string realm(300, 'r');
    const std::string nonce(500, 'n');
    // The algorithm stays usable after the cut because its beginning names the hash.
    const std::string algorithm = "MD5" + std::string(100, 'a');
    const std::string opaque(1000, 'o');
    // The whole token "auth" stands before the overlong one, so it is found and stored alone, not
    // as a shortened copy of the list.
    const std::string qop = "auth," + std::string(200, 'q');
    const std::string challenge = "Digest realm=\"" + realm + "\", nonce=" + nonce + ", algorithm=" + algorithm
        + ", opaque=\"" + opaque + "\", qop=\"" + qop + "\"";

    AUTH_INFO a = blank_auth();
    // Credentials and counter are set before reading, so that the fields lying between the
    // overlong ones hold known values. A write past a field's end would change them.
    set_credentials(&a, "user", "pass", "/uri");
    std::strcpy(a.auth_cnonce, "keep");
    a.auth_nc = 7;
    std::strcpy(a.auth_ncstr, "keep");
    ASSERT_TRUE(read_challenges({ challenge }, &a, nullptr));
    // One byte of each field is kept for the terminator, hence the size minus one.
    EXPECT_EQ(std::string(a.auth_realm), realm.substr(0, sizeof(a.auth_realm) - 1));
    EXPECT_EQ(std::string(a.auth_nonce), nonce.substr(0, sizeof(a.auth_nonce) - 1));
    EXPECT_EQ(std::string(a.auth_algorithm), algorithm.substr(0, sizeof(a.auth_algorithm) - 1));
    EXPECT_EQ(std::string(a.auth_opaque), opaque.substr(0, sizeof(a.auth_opaque) - 1));
    EXPECT_STREQ(a.auth_qop, "auth");
    // The fields between them are untouched.
    EXPECT_STREQ(a.auth_name, "user");
    EXPECT_STREQ(a.auth_pwd, "pass");
    EXPECT_STREQ(a.auth_uri, "/uri");
    EXPECT_STREQ(a.auth_cnonce, "keep");
    EXPECT_EQ(a.auth_nc, 7U);
    EXPECT_STREQ(a.auth_ncstr, "keep");

    // Every field at its longest still makes a response and a complete value.
    std::memset(a.auth_name, 'N', sizeof(a.auth_name) - 1);
    // Filling all but the last byte leaves the zero that blank_auth put there, so the field is
    // full and still terminated.
    std::memset(a.auth_pwd, 'P', sizeof(a.auth_pwd) - 1);
    std::memset(a.auth_uri, 'U', sizeof(a.auth_uri) - 1);
    // The 400-character client nonce is cut to its field before hashing. The reference below reads
    // the cut text from the record, so hashing the long one would show as a mismatch.
    ASSERT_TRUE(make_digest_response_cnonce(&a, "TEARDOWN", std::string(400, 'c').c_str()));
    EXPECT_EQ(std::strlen(a.auth_cnonce), sizeof(a.auth_cnonce) - 1);
    EXPECT_EQ(std::string(a.auth_response), ref_response(a, "TEARDOWN", false, false));
    char out[2048];
    const int n = auth_build_digest_value(&a, out, sizeof(out));
    // A lower bound shows that the long fields were really written into the value; the exact
    // length depends on the field sizes.
    EXPECT_GT(n, 900);
    EXPECT_EQ(n, static_cast<int>(std::strlen(out)));
}

TEST(DigestAuth, ValueThatDoesNotFitIsRefusedNotCut)
{
    AUTH_INFO a = blank_auth();
    ASSERT_TRUE(read_challenges({ "Digest realm=\"x\", nonce=\"n\", qop=auth, opaque=\"o\", algorithm=MD5" }, &a,
        nullptr));
    set_credentials(&a, "u", "p", "/");
    ASSERT_TRUE(make_digest_response(&a, "GET"));
    const std::string full = digest_value(a);
    const int len = static_cast<int>(full.size());

    // len + 1 is the smallest size that works, as the terminator needs a byte. With len the text
    // itself would fit but its terminator would not, so that is refused as well.
    for (const int size : { len + 1, len, len - 1, 10, 1 }) {
        SCOPED_TRACE(size);
        // The 16 extra bytes lie beyond the size passed to the call and act as a guard; they must
        // still hold '#' afterwards.
        std::vector<char> buf(static_cast<size_t>(size) + 16, '#');
        const int n = auth_build_digest_value(&a, buf.data(), size);
        if (size > len) {
            EXPECT_EQ(n, len);
            EXPECT_EQ(std::string(buf.data()), full);
        } else {
            EXPECT_EQ(n, 0);
            EXPECT_EQ(buf[0], '\0');
        }
        for (size_t i = static_cast<size_t>(size); i < buf.size(); ++i) {
            ASSERT_EQ(buf[i], '#') << "written past the buffer at " << i;
        }
    }
    char one[1] = { '#' };
    // With size 0 there is no room even for the terminator, so the buffer stays as it was. With
    // size 1, above, an empty string is written.
    EXPECT_EQ(auth_build_digest_value(&a, one, 0), 0);
    EXPECT_EQ(one[0], '#');
}

// A quote would end a quoted parameter early, and a line break would begin a header line of its
// own. Such a value is refused whole, not escaped or shortened.
TEST(DigestAuth, FieldsThatWouldBreakTheHeaderAreRefused)
{
    const struct {
        const char* name;
        std::string challenge;
        const char* user;
    } cases[] = {
        { "quote in an unquoted realm", "Digest realm=a\"b, nonce=\"n\"", "u" },
        { "line break in the nonce", "Digest realm=\"x\", nonce=\"n\r\nX-Evil: 1\"", "u" },
        { "line break in the algorithm", "Digest realm=\"x\", nonce=\"n\", algorithm=MD5\nX", "u" },
        { "quote in the user name", "Digest realm=\"x\", nonce=\"n\"", "a\"b" },
        { "line break in the user name", "Digest realm=\"x\", nonce=\"n\"", "a\r\nb" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AUTH_INFO a = blank_auth();
        ASSERT_TRUE(read_challenges({ c.challenge }, &a, nullptr));
        set_credentials(&a, c.user, "p", "/");
        // The hash can take any bytes, so reading and computing both succeed here. The check
        // belongs to the step that builds the header, which a caller must therefore test for 0.
        ASSERT_TRUE(make_digest_response(&a, "GET"));
        char out[1024];
        EXPECT_EQ(auth_build_digest_value(&a, out, sizeof(out)), 0);
        EXPECT_STREQ(out, "");
    }
}

TEST(DigestAuth, UnterminatedFieldsAreNeverReadPast)
{
    AUTH_INFO a = blank_auth();
    ASSERT_TRUE(read_challenges({ "Digest realm=\"x\", nonce=\"n\"" }, &a, nullptr));
    set_credentials(&a, "u", "p", "/");
    // Made while the realm is still terminated, so the record holds a response and the refusal
    // below is due to the realm.
    ASSERT_TRUE(make_digest_response(&a, "GET"));
    // Overwrites the terminator too. A plain string function would now run on into whatever
    // follows the realm in the record.
    std::memset(a.auth_realm, 'R', sizeof(a.auth_realm));
    char out[2048];
    EXPECT_EQ(auth_build_digest_value(&a, out, sizeof(out)), 0);
    EXPECT_FALSE(make_digest_response(&a, "GET"));
}

TEST(BasicAuth, EncodesUserColonPassword)
{
    // With the colon this makes 127 bytes, which encode to 43 groups of four, 172 characters, well
    // inside the 256 of the output buffer.
    const std::string user63(63, 'u');
    const std::string pass63(63, 'p');
    const struct {
        std::string user;
        std::string pass;
        std::string plain;
    } cases[] = {
        { "Aladdin", "open sesame", "Aladdin:open sesame" },
        { "", "", ":" },
        { "admin", "p:a:ss", "admin:p:a:ss" },
        { user63, pass63, user63 + ":" + pass63 }, // the longest record fields are sent whole
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        char out[256];
        const int n = auth_build_basic(c.user.c_str(), c.pass.c_str(), out, sizeof(out));
        ASSERT_GT(n, 0);
        EXPECT_EQ(n, static_cast<int>(std::strlen(out)));
        uint8_t back[256];
        // The decoded bytes carry no terminator that could be relied on, so the string is built
        // from the returned length.
        const int m = base64_decode(out, n, back, sizeof(back));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(back), static_cast<size_t>(m)), c.plain);
    }
    char out[64];
    // "Aladdin:open sesame" is 19 bytes, which makes seven groups of three with the last one
    // padded: 7 * 4 = 28 characters.
    EXPECT_EQ(auth_build_basic("Aladdin", "open sesame", out, sizeof(out)), 28);
    EXPECT_STREQ(out, "QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

TEST(BasicAuth, RefusesWhatDoesNotFit)
{
    // 28 characters and a terminator need 29 bytes; the other 8 are a guard behind them.
    char buf[29 + 8];
    std::memset(buf, '#', sizeof(buf));
    // One byte short: the text would fit but not its terminator, so the call returns 0 and leaves
    // an empty string.
    EXPECT_EQ(auth_build_basic("Aladdin", "open sesame", buf, 28), 0);
    EXPECT_EQ(buf[0], '\0');
    for (size_t i = 28; i < sizeof(buf); ++i) {
        EXPECT_EQ(buf[i], '#');
    }
    EXPECT_EQ(auth_build_basic("Aladdin", "open sesame", buf, 29), 28);
    EXPECT_EQ(auth_build_basic(nullptr, "x", buf, sizeof(buf)), 0);
    // 602 bytes of plain text would need 804 characters, far more than the buffer holds. The call
    // must return 0 and not a shortened password, which a server would simply reject.
    EXPECT_EQ(auth_build_basic("x", std::string(600, 'p').c_str(), buf, sizeof(buf)), 0);
}

} // namespace
