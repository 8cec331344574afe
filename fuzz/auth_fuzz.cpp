// Arbitrary bytes as one or several WWW-Authenticate values (split at line
// feeds) through the challenge reader, then a Digest response and the
// Authorization values built into buffers of exact and too-small sizes.
// The record's fields that the reader must not touch are checked afterwards,
// so a copy running past one field into the next is seen even inside the
// record; the output buffers are exact-size heap blocks.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "http/auth.h"
#include "http/md5.h"
#include "http/sha256.h"

namespace {

void check(bool ok)
{
    if (!ok) {
        std::abort();
    }
}

template <size_t N>
bool terminated(const char (&field)[N])
{
    return strnlen(field, N) < N;
}

bool all_terminated(const AUTH_INFO& a)
{
    return terminated(a.auth_name) && terminated(a.auth_pwd) && terminated(a.auth_uri) && terminated(a.auth_qop)
        && terminated(a.auth_nonce) && terminated(a.auth_cnonce) && terminated(a.auth_realm)
        && terminated(a.auth_algorithm) && terminated(a.auth_opaque) && terminated(a.auth_ncstr)
        && terminated(a.auth_response);
}

void build_values(const AUTH_INFO& a)
{
    std::vector<char> big(4096);
    const int len = auth_build_digest_value(&a, big.data(), static_cast<int>(big.size()));
    check(len >= 0 && len == static_cast<int>(std::strlen(big.data())));
    if (len == 0) {
        return;
    }
    std::vector<char> exact(static_cast<size_t>(len) + 1);
    check(auth_build_digest_value(&a, exact.data(), len + 1) == len);
    check(std::memcmp(exact.data(), big.data(), static_cast<size_t>(len) + 1) == 0);
    std::vector<char> short_by_one(static_cast<size_t>(len));
    check(auth_build_digest_value(&a, short_by_one.data(), len) == 0);
    check(short_by_one[0] == '\0');
}

// Hashing in uneven pieces must give the digest of the whole.
void hashes_agree(const uint8_t* data, size_t size)
{
    uint8_t md5_whole[MD5_DIGEST_BYTES];
    uint8_t md5_pieces[MD5_DIGEST_BYTES];
    md5_digest(data, size, md5_whole);
    Md5Context md5;
    md5_init(&md5);
    for (size_t pos = 0, step = 1; pos < size; pos += step, step = step * 3 % 67 + 1) {
        md5_update(&md5, data + pos, std::min(step, size - pos));
    }
    md5_final(&md5, md5_pieces);
    check(std::memcmp(md5_whole, md5_pieces, sizeof(md5_whole)) == 0);

    uint8_t sha_whole[SHA256_DIGEST_BYTES];
    uint8_t sha_pieces[SHA256_DIGEST_BYTES];
    sha256_digest(data, size, sha_whole);
    Sha256Context sha;
    sha256_init(&sha);
    for (size_t pos = 0, step = 1; pos < size; pos += step, step = step * 5 % 71 + 1) {
        sha256_update(&sha, data + pos, std::min(step, size - pos));
    }
    sha256_final(&sha, sha_pieces);
    check(std::memcmp(sha_whole, sha_pieces, sizeof(sha_whole)) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 14) {
        return 0;
    }
    // One value per line; each is its own exact-size zero-terminated block.
    std::vector<std::vector<char>> blocks;
    size_t start = 0;
    for (size_t i = 0; i <= size && blocks.size() < 16; ++i) {
        if (i == size || data[i] == '\n') {
            blocks.emplace_back(data + start, data + i);
            blocks.back().push_back('\0');
            start = i + 1;
        }
    }
    std::vector<const char*> values;
    for (const auto& b : blocks) {
        values.push_back(b.data());
    }

    auto a = std::make_unique<AUTH_INFO>();
    std::memset(a.get(), 0, sizeof(AUTH_INFO));
    std::strcpy(a->auth_name, "user");
    std::strcpy(a->auth_pwd, "password");
    std::strcpy(a->auth_uri, "rtsp://127.0.0.1:554/live");
    std::strcpy(a->auth_cnonce, "cnonce");
    std::strcpy(a->auth_ncstr, "ncstr");
    a->auth_nc = 41;
    std::strcpy(a->auth_response, "old");

    bool basic = false;
    const bool digest = auth_read_challenges(values.data(), static_cast<int>(values.size()), a.get(), &basic);
    check(all_terminated(*a));
    check(a->auth_response[0] == '\0');
    check(std::strcmp(a->auth_name, "user") == 0 && std::strcmp(a->auth_pwd, "password") == 0);
    check(std::strcmp(a->auth_uri, "rtsp://127.0.0.1:554/live") == 0);
    check(std::strcmp(a->auth_cnonce, "cnonce") == 0 && std::strcmp(a->auth_ncstr, "ncstr") == 0);
    check(a->auth_nc == 41);
    check(a->auth_qop[0] == '\0' || std::strcmp(a->auth_qop, "auth") == 0);
    check(a->auth_opaque_flag == 0 || a->auth_opaque_flag == 1);

    if (make_digest_response(a.get(), "DESCRIBE")) {
        check(a->auth_nc == 42);
        const size_t n = std::strlen(a->auth_response);
        check(n == 32 || n == 64);
    } else {
        check(!digest);
        check(a->auth_response[0] == '\0');
    }
    check(all_terminated(*a));
    build_values(*a);

    // The challenge text as the credentials themselves.
    std::strncpy(a->auth_name, values[0], sizeof(a->auth_name) - 1);
    std::strncpy(a->auth_uri, values.back(), sizeof(a->auth_uri) - 1);
    if (make_digest_response_cnonce(a.get(), "GET", values[values.size() / 2])) {
        build_values(*a);
    }
    for (int out_size : { 1, 8, 64, 512 }) {
        std::vector<char> out(static_cast<size_t>(out_size));
        const int n = auth_build_basic(values[0], values.back(), out.data(), out_size);
        check(n >= 0 && n < out_size && n == static_cast<int>(std::strlen(out.data())));
    }

    hashes_agree(data, size);
    return 0;
}
