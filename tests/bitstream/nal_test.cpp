// Start-code search, NAL unit walk, NAL types and emulation-prevention
// removal. Every buffer is a heap vector of exactly the tested length, so a
// read outside it shows under the address sanitizer.

#include "bitstream/nal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Offset of the expected start code, the plain byte-by-byte way.
size_t reference_find(const Bytes& b, size_t from)
{
    // Written as i + 2 < size because size - 2 would wrap around for buffers shorter than two
    // bytes.
    for (size_t i = from; i + 2 < b.size(); ++i) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            // A zero before the match makes it a 4-byte code: in AA BB 00 00 00 01 the match is at
            // 3 and the result is 2. The i > from test keeps the result from stepping back before
            // the search start.
            return (i > from && b[i - 1] == 0) ? i - 1 : i;
        }
    }
    return b.size();
}

// Turns the pointer result into an offset so it compares directly with reference_find; "not found"
// is the end pointer and so becomes b.size(). from may equal the size but not exceed it.
size_t find(const Bytes& b, size_t from)
{
    const uint8_t* base = b.data();
    return static_cast<size_t>(avc_find_startcode(base + from, base + b.size()) - base);
}

TEST(FindStartcode, Table)
{
    struct Case {
        const char* name;
        Bytes bytes;
        size_t from;
        size_t expected;
    };
    // In the long zero run, the 01 is at offset 6, so 00 00 01 matches at 4 and one more zero is
    // taken in, giving 3. Earlier zeros stay outside the code.
    const Case cases[] = {
        { "4-byte code from its first byte", { 0, 0, 0, 1, 0x65, 0x88 }, 0, 0 },
        { "from the byte after the first 00", { 0, 0, 0, 1, 0x65, 0x88 }, 1, 1 },
        { "3-byte code at the start", { 0, 0, 1, 0x41 }, 0, 0 },
        { "3-byte code after data", { 0xAA, 0, 0, 1, 0x41 }, 0, 1 },
        { "4-byte code after data, found whole", { 0xAA, 0xBB, 0, 0, 0, 1, 0x41 }, 0, 2 },
        { "code as the last three bytes", { 0xAA, 0xBB, 0xCC, 0, 0, 1 }, 0, 3 },
        { "00 00 at the very end", { 0xAA, 0xBB, 0, 0 }, 0, 4 },
        { "00 00 02 is not a start code", { 0, 0, 2, 0, 0, 3 }, 0, 6 },
        { "long zero run before 01", { 0, 0, 0, 0, 0, 0, 1, 9 }, 0, 3 },
        { "two bytes only", { 0, 0 }, 0, 2 },
        { "one byte only", { 1 }, 0, 1 },
        { "search starts past an earlier code", { 0, 0, 1, 9, 9, 0, 0, 1, 7 }, 1, 5 },
    };
    for (const auto& c : cases) {
        Bytes b = c.bytes;
        // Asks for a capacity equal to the length, so a read past the last byte leaves the
        // allocation and can be detected.
        b.shrink_to_fit();
        EXPECT_EQ(find(b, c.from), c.expected) << c.name;
        // The reference is held to the same table, because the exhaustive and random comparisons
        // below take its answer as the expected one.
        EXPECT_EQ(reference_find(b, c.from), c.expected) << c.name;
    }
}

TEST(FindStartcode, EmptyRangeAndNull)
{
    const uint8_t one = 0;
    EXPECT_EQ(avc_find_startcode(&one, &one), &one);
    EXPECT_EQ(avc_find_startcode(nullptr, nullptr), nullptr);
}

// Every position and alignment, and random buffers rich in 00 and 01 bytes,
// agree with the byte-by-byte search.
TEST(FindStartcode, AgreesWithPlainScan)
{
    for (size_t len = 0; len < 40; ++len) {
        for (size_t at = 0; at + 3 <= len; ++at) {
            Bytes b(len, 0x55);
            b[at] = 0;
            b[at + 1] = 0;
            b[at + 2] = 1;
            // Starting points run through the code and up to the end itself; once from is past at,
            // the code is no longer complete and the answer becomes len.
            for (size_t from = 0; from <= len; ++from) {
                ASSERT_EQ(find(b, from), reference_find(b, from)) << len << " " << at << " " << from;
            }
        }
    }
    // The fixed seed repeats the same buffers on every run, so the round number printed on failure
    // is enough to reproduce it.
    std::mt19937 rng(7);
    // Three of the eight entries are 0, which makes zero runs and near misses such as 00 00 02
    // frequent.
    const uint8_t alphabet[] = { 0, 0, 0, 1, 2, 3, 0xFF, 0x65 };
    for (int round = 0; round < 2000; ++round) {
        Bytes b(rng() % 64);
        for (auto& x : b) {
            x = alphabet[rng() % sizeof(alphabet)];
        }
        const size_t from = b.empty() ? 0 : rng() % (b.size() + 1);
        ASSERT_EQ(find(b, from), reference_find(b, from)) << round;
    }
}

// One walked NAL unit: the length of its start code, 0 if it had none, and the bytes behind that
// code.
struct Unit {
    int sc_len;
    Bytes payload;
};

// Walks a buffer the way the packetizers do: shrink by unit_len, move to next.
std::vector<Unit> walk(const Bytes& b)
{
    std::vector<Unit> units;
    const uint8_t* p = b.data();
    int left = static_cast<int>(b.size());
    // The guard ends the walk if a unit of length 0 is ever reported, since left would then stop
    // shrinking.
    for (int guard = 0; guard < 1000 && p != nullptr && left > 0; ++guard) {
        int sc = -1;
        int len = -1;
        const uint8_t* next = avc_next_nal(p, left, &sc, &len);
        // The unit length includes the start code, so it can never be smaller than sc, and the
        // payload runs from p + sc to p + len.
        EXPECT_GE(len, sc);
        EXPECT_LE(len, left);
        units.push_back({ sc, Bytes(p + sc, p + len) });
        if (next != nullptr) {
            // Units must adjoin without a gap, otherwise subtracting len would leave left out of
            // step with p.
            EXPECT_EQ(next, p + len);
        }
        left -= len;
        p = next;
    }
    return units;
}

TEST(NextNal, WalksMixedStartCodes)
{
    const Bytes stream = { 0, 0, 0, 1, 0x67, 1, 2, // SPS, 4-byte code
        0, 0, 1, 0x68, 3, // PPS, 3-byte code
        0, 0, 0, 1, 0x65, 0, 0, 3, 1, 9 }; // IDR with an escape inside
    // The 22 bytes split into units of 7, 5 and 10. The 00 00 03 01 inside the last one must not
    // be taken for a start code.
    const auto units = walk(stream);
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[0].sc_len, 4);
    EXPECT_EQ(units[0].payload, (Bytes { 0x67, 1, 2 }));
    EXPECT_EQ(units[1].sc_len, 3);
    EXPECT_EQ(units[1].payload, (Bytes { 0x68, 3 }));
    EXPECT_EQ(units[2].sc_len, 4);
    EXPECT_EQ(units[2].payload, (Bytes { 0x65, 0, 0, 3, 1, 9 }));
}

TEST(NextNal, EdgeCases)
{
    int sc = -1;
    int len = -1;
    const Bytes plain = { 0x65, 1, 2, 3, 4 };
    // Without any start code the whole buffer counts as one unit with a start-code length of 0.
    EXPECT_EQ(avc_next_nal(plain.data(), 5, &sc, &len), nullptr);
    EXPECT_EQ(sc, 0);
    EXPECT_EQ(len, 5);

    // A start code with nothing behind it is an empty unit.
    const Bytes bare = { 0, 0, 0, 1 };
    EXPECT_EQ(avc_next_nal(bare.data(), 4, &sc, &len), nullptr);
    EXPECT_EQ(sc, 4);
    EXPECT_EQ(len, 4);

    // The last unit has no next start code.
    const Bytes single = { 0, 0, 1, 0x41, 7 };
    EXPECT_EQ(avc_next_nal(single.data(), 5, &sc, &len), nullptr);
    EXPECT_EQ(sc, 3);
    EXPECT_EQ(len, 5);

    EXPECT_EQ(avc_next_nal(nullptr, 0, &sc, &len), nullptr);
    EXPECT_EQ(sc, 0);
    EXPECT_EQ(len, 0);
    // A negative length is treated like an empty buffer: null is returned and the unit length is
    // set to 0.
    EXPECT_EQ(avc_next_nal(plain.data(), -3, &sc, &len), nullptr);
    EXPECT_EQ(len, 0);
}

TEST(NalType, Table)
{
    struct Case {
        Bytes bytes;
        int h264;
        int h265;
    };
    // H.264 keeps the type in the low 5 bits of the header byte, H.265 in the 6 bits above the
    // lowest one. 0x67 thus gives 0x67 & 0x1F = 7 and (0x67 >> 1) & 0x3F = 51. Input with no
    // header byte gives 0 for both.
    const Case cases[] = {
        { { 0, 0, 1, 0x06, 0x05 }, 6, 3 },
        { { 0, 0, 0, 1, 0x67, 0x42 }, 7, 51 },
        { { 0, 0, 0, 1, 0x40, 0x01 }, 0, 32 },
        { { 0x26, 0x01 }, 6, 19 },
        { { 0x65, 0x88, 0x84, 0x00 }, 5, 50 },
        { { 0x00, 0x42, 0x01, 0x01 }, 0, 0 }, // 00 then non-zero
        { { 0, 0, 0, 1 }, 0, 0 }, // 4-byte code without a header
        { { 0x42 }, 2, 33 },
        { { 0x67, 0, 0 }, 7, 51 },
        { { 0, 0, 1 }, 0, 0 },
        { {}, 0, 0 },
    };
    for (const auto& c : cases) {
        const int len = static_cast<int>(c.bytes.size());
        EXPECT_EQ(avc_h264_nal_type(c.bytes.data(), len), c.h264) << testing::PrintToString(c.bytes);
        EXPECT_EQ(avc_h265_nal_type(c.bytes.data(), len), c.h265) << testing::PrintToString(c.bytes);
    }
    // A null buffer gives 0 even when the length claims there are bytes.
    EXPECT_EQ(avc_h264_nal_type(nullptr, 4), 0);
}

TEST(RemoveEmulationBytes, Table)
{
    struct Case {
        const char* name;
        Bytes src;
        int dst_size;
        Bytes expected;
    };
    // Only a 03 after two zeros is dropped, and the zero count restarts behind it: 00 00 03 03
    // becomes 00 00 03. A full destination cuts the output short, so 5 0 0 3 1 with room for 2
    // gives 5 0.
    const Case cases[] = {
        { "no escape", { 0x42, 0, 1, 0x80 }, 16, { 0x42, 0, 1, 0x80 } },
        { "one escape", { 1, 0, 0, 3, 1, 2 }, 16, { 1, 0, 0, 1, 2 } },
        { "escape at the end", { 7, 0, 0, 3 }, 16, { 7, 0, 0 } },
        { "back-to-back escapes", { 0, 0, 3, 0, 0, 3, 0 }, 16, { 0, 0, 0, 0, 0 } },
        { "escaped 03", { 0, 0, 3, 3 }, 16, { 0, 0, 3 } },
        { "00 00 without 03", { 9, 0, 0 }, 16, { 9, 0, 0 } },
        { "destination full", { 1, 2, 3, 4, 5 }, 3, { 1, 2, 3 } },
        { "destination full inside an escape", { 5, 0, 0, 3, 1 }, 2, { 5, 0 } },
        { "empty source", {}, 16, {} },
    };
    for (const auto& c : cases) {
        Bytes dst(static_cast<size_t>(c.dst_size), 0xEE);
        const int n = avc_remove_emulation_bytes(dst.data(), c.dst_size, c.src.data(), static_cast<int>(c.src.size()));
        ASSERT_GE(n, 0) << c.name;
        // The return value is the number of bytes written; cutting dst to it removes the 0xEE
        // filler before the comparison.
        dst.resize(static_cast<size_t>(n));
        EXPECT_EQ(dst, c.expected) << c.name;
    }
}

TEST(NalToRbsp, Table)
{
    struct Case {
        const char* name;
        Bytes src;
        Bytes expected;
    };
    // Unlike plain escape removal, this conversion stops at 00 00 01 or 00 00 02 and leaves the
    // two zeros out: 1 2 0 0 1 65 7 gives 1 2. After a removed 03 the zeros no longer count, so a
    // following 01 is kept as data.
    const Case cases[] = {
        { "no escape is copied unchanged", { 0x42, 0x01, 0x01, 0x60, 0x00 }, { 0x42, 0x01, 0x01, 0x60, 0x00 } },
        { "escapes removed", { 0x60, 0, 0, 3, 0, 0x90, 0, 0, 3, 0, 0, 3, 1 }, { 0x60, 0, 0, 0, 0x90, 0, 0, 0, 0, 1 } },
        { "ends early at 00 00 01", { 1, 2, 0, 0, 1, 0x65, 7 }, { 1, 2 } },
        { "ends early at 00 00 02", { 1, 0, 0, 2, 9 }, { 1 } },
        { "00 00 01 right at the start", { 0, 0, 1, 5 }, {} },
        { "escape at the very end", { 4, 0, 0, 3 }, { 4, 0, 0 } },
        { "01 after an escape is data", { 0, 0, 3, 1 }, { 0, 0, 1 } },
    };
    for (const auto& c : cases) {
        // avc_nal_to_rbsp is given no destination size, so the caller must provide enough room.
        // Removing bytes never lengthens the data, so the source length is sufficient.
        Bytes dst(c.src.size() + 1, 0xEE);
        const int n = avc_nal_to_rbsp(c.src.data(), static_cast<int>(c.src.size()), dst.data());
        ASSERT_GE(n, 0) << c.name;
        dst.resize(static_cast<size_t>(n));
        EXPECT_EQ(dst, c.expected) << c.name;
    }
}

// What the send thread holds back for the picture behind it: frames made
// only of units that open an access unit.
TEST(UnitHead, OnlyParameterSetsSeiAndDelimitersAreAHead)
{
    const struct {
        const char* name;
        Bytes data;
        bool h265;
        bool head;
    } cases[] = {
        { "SPS and PPS", { 0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE }, false, true },
        { "delimiter, SEI, SPS", { 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x06, 0x05, 0, 0, 1, 0x67, 0x42 }, false, true },
        { "SPS extension and subset SPS", { 0, 0, 1, 0x6D, 1, 0, 0, 1, 0x6F, 1 }, false, true },
        { "sets with their IDR", { 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88 }, false, false },
        { "a P slice", { 0, 0, 0, 1, 0x41, 0x9A }, false, false },
        { "end of sequence", { 0, 0, 1, 0x0A }, false, false },
        { "filler", { 0, 0, 1, 0x0C, 0xFF }, false, false },
        { "a bare start code", { 0, 0, 0, 1 }, false, false },
        { "no start code", { 0x67, 0x42 }, false, false },
        { "sets, then a bare start code", { 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1 }, false, true },
        { "VPS SPS PPS", { 0, 0, 1, 0x40, 1, 0, 0, 1, 0x42, 1, 0, 0, 1, 0x44, 1 }, true, true },
        { "delimiter and prefix SEI", { 0, 0, 1, 0x46, 1, 0x50, 0, 0, 1, 0x4E, 1 }, true, true },
        { "suffix SEI", { 0, 0, 1, 0x50, 1 }, true, false },
        { "sets with their IDR", { 0, 0, 1, 0x40, 1, 0, 0, 1, 0x26, 1 }, true, false },
        { "a trailing picture", { 0, 0, 1, 0x02, 1 }, true, false },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(avc_is_unit_head(c.data.data(), static_cast<int>(c.data.size()), c.h265), c.head) << c.name;
    }
    EXPECT_FALSE(avc_is_unit_head(nullptr, 10, false));
}

} // namespace
