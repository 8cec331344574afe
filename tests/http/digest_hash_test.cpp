// MD5 and SHA-256: published test vectors, and agreement with OpenSSL on
// random inputs of every length around the block and padding boundaries,
// hashed whole and in pieces.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "http/md5.h"
#include "http/sha256.h"

namespace {

std::string md5_of(const void* data, size_t len)
{
    uint8_t d[MD5_DIGEST_BYTES];
    md5_digest(data, len, d);
    char hex[MD5_HEX_SIZE];
    md5_hex(d, hex);
    return hex;
}

std::string sha256_of(const void* data, size_t len)
{
    uint8_t d[SHA256_DIGEST_BYTES];
    sha256_digest(data, len, d);
    char hex[SHA256_HEX_SIZE];
    sha256_hex(d, hex);
    return hex;
}

std::string openssl_hex(const EVP_MD* md, const std::vector<uint8_t>& data)
{
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), d, &n, md, nullptr), 1);
    std::string hex;
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < n; ++i) {
        hex += kHex[d[i] >> 4];
        hex += kHex[d[i] & 0x0F];
    }
    return hex;
}

// The same input fed in pieces of random sizes (including empty ones).
std::string md5_in_pieces(const std::vector<uint8_t>& data, std::mt19937& rng)
{
    Md5Context ctx;
    md5_init(&ctx);
    size_t pos = 0;
    for (int round = 0; pos < data.size() && round < 100000; ++round) {
        const size_t n = std::min<size_t>(data.size() - pos, rng() % 70);
        md5_update(&ctx, data.data() + pos, n);
        pos += n;
    }
    uint8_t d[MD5_DIGEST_BYTES];
    md5_final(&ctx, d);
    char hex[MD5_HEX_SIZE];
    md5_hex(d, hex);
    return hex;
}

std::string sha256_in_pieces(const std::vector<uint8_t>& data, std::mt19937& rng)
{
    Sha256Context ctx;
    sha256_init(&ctx);
    size_t pos = 0;
    for (int round = 0; pos < data.size() && round < 100000; ++round) {
        const size_t n = std::min<size_t>(data.size() - pos, rng() % 70);
        sha256_update(&ctx, data.data() + pos, n);
        pos += n;
    }
    uint8_t d[SHA256_DIGEST_BYTES];
    sha256_final(&ctx, d);
    char hex[SHA256_HEX_SIZE];
    sha256_hex(d, hex);
    return hex;
}

TEST(Md5, Rfc1321Vectors)
{
    const struct {
        std::string text;
        const char* digest;
    } cases[] = {
        { "", "d41d8cd98f00b204e9800998ecf8427e" },
        { "a", "0cc175b9c0f1b6a831c399e269772661" },
        { "abc", "900150983cd24fb0d6963f7d28e17f72" },
        { "message digest", "f96b697d7cb7938d525a2f31aaf161d0" },
        { "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b" },
        { "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f" },
        { "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
            "57edf4a22be3c955ac49da2e2107b67a" },
        { std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        EXPECT_EQ(md5_of(c.text.data(), c.text.size()), c.digest);
    }
}

TEST(Sha256, Fips180Vectors)
{
    const struct {
        std::string text;
        const char* digest;
    } cases[] = {
        { "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" },
        { "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" },
        { "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1" },
        { "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
            "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1" },
        { std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        EXPECT_EQ(sha256_of(c.text.data(), c.text.size()), c.digest);
    }
}

TEST(DigestHashes, AgreeWithOpenSslOnRandomInputs)
{
    std::mt19937 rng(20240611);
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 200; ++n) {
        lengths.push_back(n);
    }
    for (size_t n : { 255, 256, 257, 511, 512, 513, 1000, 4095, 4096, 65537 }) {
        lengths.push_back(n);
    }
    for (const size_t len : lengths) {
        SCOPED_TRACE(len);
        std::vector<uint8_t> data(len);
        for (auto& b : data) {
            b = static_cast<uint8_t>(rng());
        }
        const std::string md5 = openssl_hex(EVP_md5(), data);
        const std::string sha = openssl_hex(EVP_sha256(), data);
        EXPECT_EQ(md5_of(data.data(), data.size()), md5);
        EXPECT_EQ(md5_in_pieces(data, rng), md5);
        EXPECT_EQ(sha256_of(data.data(), data.size()), sha);
        EXPECT_EQ(sha256_in_pieces(data, rng), sha);
    }
}

TEST(DigestHashes, HexIsLowercaseAndTerminated)
{
    char md5[MD5_HEX_SIZE + 1];
    char sha[SHA256_HEX_SIZE + 1];
    md5[MD5_HEX_SIZE] = 'X';
    sha[SHA256_HEX_SIZE] = 'X';
    const uint8_t ones[SHA256_DIGEST_BYTES] = { 0xAB, 0xCD, 0xEF, 0xFF, 0x00, 0x9A };
    md5_hex(ones, md5);
    sha256_hex(ones, sha);
    EXPECT_EQ(std::string(md5), "abcdefff009a00000000000000000000");
    EXPECT_EQ(std::string(sha).substr(0, 12), "abcdefff009a");
    EXPECT_EQ(std::string(sha).size(), 64U);
    EXPECT_EQ(md5[MD5_HEX_SIZE], 'X');
    EXPECT_EQ(sha[SHA256_HEX_SIZE], 'X');
}

} // namespace
