// Base64 encoding and decoding (standard alphabet, '=' padding).

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "util/base64.h"

namespace {

// Returns the encoded text, or an empty string when the encoder returns 0, so empty input and a
// refusal look alike here.
std::string encode(const std::string& bytes, int out_size = 256)
{
    std::vector<char> out(static_cast<size_t>(out_size), '#');
    const int n = base64_encode(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()),
        out.data(), out_size);
    // The count must leave out the terminating zero. As the buffer starts full of '#', the zero
    // that strlen finds is one the encoder wrote.
    EXPECT_EQ(n, n > 0 ? static_cast<int>(std::strlen(out.data())) : 0);
    return n > 0 ? std::string(out.data(), static_cast<size_t>(n)) : std::string();
}

TEST(Base64Encode, PadsTheLastGroup)
{
    // The last row needs an explicit length because of its zero byte: ff fe 00 splits into 63, 63,
    // 56 and 0, which are '/', '/', '4' and 'A'.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        { "", "" },
        { "f", "Zg==" },
        { "fo", "Zm8=" },
        { "foo", "Zm9v" },
        { "foob", "Zm9vYg==" },
        { "fooba", "Zm9vYmE=" },
        { "foobar", "Zm9vYmFy" },
        { std::string("\xff\xfe\x00", 3), "//4A" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(encode(c.in), c.out);
    }
    // 30 bytes are exactly 10 groups of 3, so there are 40 characters and no padding.
    const std::string thirty(30, 'x');
    const std::string text = encode(thirty);
    EXPECT_EQ(text.size(), 40u);
    EXPECT_EQ(text.find('='), std::string::npos);
}

TEST(Base64Encode, RefusesATooSmallBuffer)
{
    // The space needed is 4 characters for each started group of 3 plus the zero: 1 byte needs 5.
    // Empty input returns 0 whatever the size.
    const struct {
        int len;
        int size;
        int result;
    } cases[] = {
        { 30, 40, 0 }, // 4 x groups, no room for the zero
        { 30, 41, 40 },
        { 1, 4, 0 },
        { 1, 5, 4 },
        { 0, 0, 0 },
        { 0, 1, 0 },
    };
    const std::vector<uint8_t> bytes(64, 0xA5);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.len) + " into " + std::to_string(c.size));
        // The extra byte lies beyond the size passed on and must still be '#' afterwards.
        std::vector<char> out(static_cast<size_t>(c.size) + 1, '#');
        EXPECT_EQ(base64_encode(bytes.data(), c.len, out.data(), c.size), c.result);
        if (c.result == 0 && c.size > 0 && c.len > 0) {
            EXPECT_EQ(out[0], '#') << "written although it does not fit";
        }
        EXPECT_EQ(out.back(), '#');
    }
    char out[8];
    EXPECT_EQ(base64_encode(bytes.data(), -1, out, sizeof(out)), 0);
}

TEST(Base64Decode, DecodesAndSkipsForeignCharacters)
{
    // Padding does not end the input: "Zg==Zm8=" gives "f" and then "fo". A zero byte does end it.
    // Lack of room gives -1, but only for real bytes: "Zm9v==\r\n" fits in 3, while "Zm9vYg" holds
    // 4 bytes and does not.
    const struct {
        std::string in;
        int out_size;
        int result;
        std::string out;
    } cases[] = {
        { "Zm9v", 16, 3, "foo" },
        { "Zm 9v", 16, 3, "foo" },
        { "Zm9v\r\nYmFy", 16, 6, "foobar" },
        { "Zg==", 16, 1, "f" },
        { "Zm8=", 16, 2, "fo" },
        { "Zg==Zm8=", 16, 3, "ffo" },
        { "Z", 16, 0, "" },
        { "", 16, 0, "" },
        { std::string("Zm9v\0Zm9v", 9), 16, 3, "foo" },
        { "AAECAw==", 3, -1, "" },
        { "AAECAw==", 4, 4, std::string("\x00\x01\x02\x03", 4) },
        { "Zm9v", 3, 3, "foo" },
        { "Zm9v==\r\n", 3, 3, "foo" },
        { "Zm9vYg", 3, -1, "" },
        { "Zm9v", 0, -1, "" },
        { "//4A", 16, 3, std::string("\xff\xfe\x00", 3) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in + " into " + std::to_string(c.out_size));
        std::vector<uint8_t> out(static_cast<size_t>(c.out_size) + 1, 0xEE);
        const int n = base64_decode(c.in.data(), static_cast<int>(c.in.size()), out.data(), c.out_size);
        EXPECT_EQ(n, c.result);
        // A result of -1 must not reach the cast, where it would become a huge length.
        if (n >= 0) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(n)), c.out);
        }
        EXPECT_EQ(out.back(), 0xEE) << "written past the output";
    }
}

TEST(Base64, RoundTripsEveryLength)
{
    // The range covers each remainder of division by 3 many times over; 70 bytes make 96
    // characters plus the zero, which fits in text.
    for (int len = 0; len <= 70; ++len) {
        SCOPED_TRACE(len);
        std::vector<uint8_t> bytes(static_cast<size_t>(len));
        for (int i = 0; i < len; ++i) {
            // 37 is odd, so no value repeats within 70 bytes and swapped bytes would show. Adding
            // len changes the pattern from one length to the next.
            bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 37 + len);
        }
        char text[128];
        const int n = base64_encode(bytes.data(), len, text, sizeof(text));
        ASSERT_EQ(n, (len + 2) / 3 * 4);
        // The spare byte gives an empty input a real buffer too. The decoder is told only len, so
        // it must accept an exact fit.
        std::vector<uint8_t> back(static_cast<size_t>(len) + 1);
        ASSERT_EQ(base64_decode(text, n, back.data(), len), len);
        back.resize(static_cast<size_t>(len));
        EXPECT_EQ(back, bytes);
    }
}

} // namespace
