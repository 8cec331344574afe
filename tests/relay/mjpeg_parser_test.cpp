// The Motion-JPEG body parser: multipart parts with and without lengths
// (and with wrong ones), boundaries with leading dashes, chunked
// transfer-encoding, bare JPEG pictures and what the first bytes of an
// unlabelled stream show, fed in pieces of every size.

#include "relay/client_mjpeg_parser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes picture(size_t size, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes p(size);
    for (uint8_t& b : p) {
        b = static_cast<uint8_t>(rng());
    }
    p[0] = 0xFF;
    p[1] = 0xD8;
    p[size - 2] = 0xFF;
    p[size - 1] = 0xD9;
    return p;
}

void append(Bytes& out, const std::string& text) { out.insert(out.end(), text.begin(), text.end()); }

// A multipart body of `pictures`; `delimiter` is the whole delimiter line.
Bytes multipart(const std::vector<Bytes>& pictures, const std::string& delimiter, bool sized, bool closed)
{
    Bytes body;
    for (const Bytes& p : pictures) {
        append(body, delimiter + "\r\nContent-Type: image/jpeg\r\n");
        if (sized) {
            append(body, "Content-Length: " + std::to_string(p.size()) + "\r\n");
        }
        append(body, "\r\n");
        body.insert(body.end(), p.begin(), p.end());
        append(body, "\r\n");
    }
    if (closed) {
        append(body, delimiter + "--\r\n");
    }
    return body;
}

// Chunked framing, `piece` body bytes a chunk, with the last chunk.
Bytes chunked(const Bytes& body, size_t piece)
{
    Bytes out;
    for (size_t at = 0; at < body.size(); at += piece) {
        const size_t n = std::min(piece, body.size() - at);
        char line[32];
        std::snprintf(line, sizeof line, "%zx;ext=1\r\n", n);
        append(out, line);
        out.insert(out.end(), body.begin() + static_cast<long>(at), body.begin() + static_cast<long>(at + n));
        append(out, "\r\n");
    }
    append(out, "0\r\nX-Trailer: 1\r\n\r\n");
    return out;
}

struct Parsed {
    std::vector<Bytes> got;
    MjpegPartParser::State state;
    const char* error;
};

Parsed parse(const std::string& boundary, bool is_chunked, const Bytes& stream, size_t piece)
{
    Parsed run;
    MjpegPartParser parser(boundary, is_chunked,
        [&](std::span<const uint8_t> jpeg) { run.got.emplace_back(jpeg.begin(), jpeg.end()); });
    for (size_t at = 0; at < stream.size() && parser.state() == MjpegPartParser::State::More; at += piece) {
        const size_t n = std::min(piece, stream.size() - at);
        parser.feed(std::span<const uint8_t>(stream.data() + at, n));
    }
    run.state = parser.state();
    run.error = parser.error();
    return run;
}

TEST(MjpegParser, BoundaryFromContentType)
{
    const struct {
        const char* value;
        const char* boundary;
    } cases[] = {
        { "multipart/x-mixed-replace;boundary=ffmpeg", "ffmpeg" },
        { "Multipart/X-Mixed-Replace; Boundary=\"--myboundary\"", "myboundary" },
        { "multipart/x-mixed-replace; charset=x; boundary=--frame ", "frame" },
        { "multipart/x-mixed-replace", "" },
        { "image/jpeg; boundary=x", "" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mjpeg_boundary_of(c.value), c.boundary) << c.value;
    }
    EXPECT_EQ(mjpeg_boundary_of("multipart/x-mixed-replace; boundary=" + std::string(300, 'a')), "");
}

TEST(MjpegParser, EveryPictureOnceWholeInAnyPieces)
{
    const std::vector<Bytes> pictures = { picture(3000, 1), picture(100000, 2), picture(17, 3), picture(70000, 4) };
    const struct {
        const char* name;
        std::string boundary; // as the Content-Type names it, dashes stripped
        std::string delimiter;
        bool sized;
        bool is_chunked;
    } cases[] = {
        { "lengths", "ffmpeg", "--ffmpeg", true, false },
        { "no lengths", "ffmpeg", "--ffmpeg", false, false },
        { "four dashes for a dashed boundary", mjpeg_boundary_of("multipart/x-mixed-replace;boundary=--myb"),
            "----myb", true, false },
        { "no dashes, no lengths", "frame", "frame", false, false },
        { "chunked without lengths", "ffmpeg", "--ffmpeg", false, true },
        { "chunked with lengths", "ffmpeg", "--ffmpeg", true, true },
    };
    for (const auto& c : cases) {
        const Bytes body = multipart(pictures, c.delimiter, c.sized, true);
        const Bytes stream = c.is_chunked ? chunked(body, 4093) : body;
        for (const size_t piece : { size_t(1), size_t(7), size_t(4096), stream.size() }) {
            const Parsed run = parse(c.boundary, c.is_chunked, stream, piece);
            EXPECT_EQ(run.state, MjpegPartParser::State::End) << c.name << " piece " << piece << ": " << run.error;
            EXPECT_EQ(run.got, pictures) << c.name << " piece " << piece;
        }
    }
}

TEST(MjpegParser, UnclosedUnsizedPartWaitsForItsDelimiter)
{
    const Bytes body = multipart({ picture(500, 5), picture(600, 6) }, "--b0und", false, false);
    const Parsed run = parse("b0und", false, body, body.size());
    EXPECT_EQ(run.state, MjpegPartParser::State::More);
    ASSERT_EQ(run.got.size(), 1u); // the second one's end is not known yet
    EXPECT_EQ(run.got[0], picture(500, 5));
}

TEST(MjpegParser, RefusedStreams)
{
    const auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
    const struct {
        const char* name;
        bool is_chunked;
        Bytes stream;
    } cases[] = {
        { "length overflows", false,
            text("--b\r\nContent-Type: image/jpeg\r\nContent-Length: 184467440737095516170\r\n\r\n") },
        { "length beyond 16 MiB", false,
            text("--b\r\nContent-Type: image/jpeg\r\nContent-Length: 16777217\r\n\r\n") },
        { "negative length", false, text("--b\r\nContent-Type: image/jpeg\r\nContent-Length: -5\r\n\r\n") },
        { "not a picture", false, text("--b\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nhi") },
        { "no part type", false, text("--b\r\nContent-Length: 2\r\n\r\nhi") },
        { "no delimiter", false, Bytes(9000, 'x') },
        { "bad chunk size", true, text("zz\r\n") },
        { "chunk size overflows", true, text("10000000000000000\r\n") },
        { "chunk without line end", true, text("2\r\nabX") },
    };
    for (const auto& c : cases) {
        const Parsed run = parse("b", c.is_chunked, c.stream, c.stream.size());
        EXPECT_EQ(run.state, MjpegPartParser::State::Failed) << c.name;
        EXPECT_TRUE(run.got.empty()) << c.name;
    }
}

TEST(MjpegParser, LargePicturesReuseOneBoundedBuffer)
{
    MjpegPartParser parser("b", false, [](std::span<const uint8_t>) {});
    const Bytes one = multipart({ picture(900000, 7) }, "--b", true, false);
    parser.feed(one);
    parser.feed(one);
    const size_t capacity = parser.capacity();
    EXPECT_GE(capacity, 900000u);
    for (int i = 0; i < 20; ++i) {
        parser.feed(one);
    }
    EXPECT_EQ(parser.pictures(), 22u);
    EXPECT_EQ(parser.capacity(), capacity);
    EXPECT_LE(capacity, MjpegPartParser::kMaxPicture + (1u << 20));
}

// A multipart body like multipart(), but part `wrong` states `stated` as its
// length.
Bytes with_stated_length(const std::vector<Bytes>& pictures, size_t wrong, size_t stated)
{
    Bytes body;
    for (size_t i = 0; i < pictures.size(); ++i) {
        const Bytes& p = pictures[i];
        append(body, "--ffmpeg\r\nContent-Type: image/jpeg\r\nContent-Length: "
                + std::to_string(i == wrong ? stated : p.size()) + "\r\n\r\n");
        body.insert(body.end(), p.begin(), p.end());
        append(body, "\r\n");
    }
    append(body, "--ffmpeg--\r\n");
    return body;
}

// Some encoders state another picture's length in a new client's first
// part: too large, its end lies in a later part; too small, the picture is
// cut. Either way that part is dropped and every other one arrives whole.
TEST(MjpegParser, APartWithAWrongLengthIsDroppedAndTheRestArrive)
{
    const std::vector<Bytes> pictures = { picture(3000, 11), picture(60000, 12), picture(100000, 13),
        picture(2000, 14) };
    const struct {
        const char* name;
        size_t wrong;  // the part whose length is wrong
        size_t stated; // the length it states
    } cases[] = {
        { "first too large by a little", 0, 3000 + 500 },
        { "first states a larger picture's length", 0, 100000 },
        { "first too small by a little", 0, 3000 - 300 },
        { "first states a smaller picture's length", 0, 2000 },
        { "a later one too large", 2, 100000 + 900 },
        { "a later one too small", 1, 3000 },
    };
    for (const auto& c : cases) {
        std::vector<Bytes> want = pictures;
        want.erase(want.begin() + static_cast<long>(c.wrong));
        const Bytes stream = with_stated_length(pictures, c.wrong, c.stated);
        for (const size_t piece : { size_t(1), size_t(7), size_t(4096), stream.size() }) {
            std::vector<Bytes> got;
            MjpegPartParser p("ffmpeg", false, [&](std::span<const uint8_t> jpeg) { got.emplace_back(jpeg.begin(), jpeg.end()); });
            for (size_t at = 0; at < stream.size() && p.state() == MjpegPartParser::State::More; at += piece) {
                p.feed(std::span<const uint8_t>(stream.data() + at, std::min(piece, stream.size() - at)));
            }
            EXPECT_EQ(p.state(), MjpegPartParser::State::End) << c.name << " piece " << piece << ": " << p.error();
            EXPECT_EQ(got, want) << c.name << " piece " << piece;
            EXPECT_EQ(p.damaged(), 1u) << c.name << " piece " << piece;
        }
    }
}

// A part that ends no picture is held only until what follows its stated
// end shows whether its length was right, or until the stream goes quiet.
TEST(MjpegParser, APartThatEndsNoPictureIsHeldUntilItsEndIsKnown)
{
    Bytes odd = picture(500, 15);
    odd.back() = 'x'; // no end-of-image
    Bytes head;
    append(head, "--b\r\nContent-Type: image/jpeg\r\nContent-Length: 500\r\n\r\n");
    head.insert(head.end(), odd.begin(), odd.end());
    std::vector<Bytes> got;
    MjpegPartParser p("b", false, [&](std::span<const uint8_t> jpeg) { got.emplace_back(jpeg.begin(), jpeg.end()); });
    p.feed(head);
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(p.holding());
    p.idle();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], odd);
    EXPECT_FALSE(p.holding());
    // The same part followed by its delimiter goes out with it.
    p.feed(head);
    const Bytes next = multipart({ picture(300, 16) }, "--b", true, true);
    p.feed(next);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1], odd);
    EXPECT_EQ(got[2], picture(300, 16));
    EXPECT_EQ(p.state(), MjpegPartParser::State::End);
}

TEST(MjpegParser, AWrongLengthWithNoDelimiterWithin16MiBEndsTheStream)
{
    Bytes stream;
    append(stream, "--b\r\nContent-Type: image/jpeg\r\nContent-Length: 100\r\n\r\n");
    stream.resize(stream.size() + MjpegPartParser::kMaxPicture + (1u << 20), 'x');
    MjpegPartParser p("b", false, [](std::span<const uint8_t>) { ADD_FAILURE() << "a picture came out"; });
    for (size_t at = 0; at < stream.size() && p.state() == MjpegPartParser::State::More; at += 1u << 20) {
        p.feed(std::span<const uint8_t>(stream.data() + at, std::min<size_t>(1u << 20, stream.size() - at)));
    }
    EXPECT_EQ(p.state(), MjpegPartParser::State::Failed);
    EXPECT_LE(p.capacity(), MjpegPartParser::kMaxPicture + (1u << 20));
}

// A JPEG picture as cameras write them: an APP1 segment holding a whole
// thumbnail (with its own end-of-image), tables, then entropy-coded data
// with stuffed 0xFF bytes and restart markers.
Bytes jpeg(size_t data_size, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes j { 0xFF, 0xD8 };
    const Bytes thumb { 0xFF, 0xD8, 0xFF, 0xD9, 0x00, 0xFF, 0xD9 };
    j.insert(j.end(), { 0xFF, 0xE1, 0x00, static_cast<uint8_t>(2 + thumb.size()) });
    j.insert(j.end(), thumb.begin(), thumb.end());
    j.insert(j.end(), { 0xFF, 0xDB, 0x00, 0x43 });
    for (int i = 0; i < 0x41; ++i) {
        j.push_back(static_cast<uint8_t>(rng()));
    }
    j.insert(j.end(), { 0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00 });
    for (size_t i = 0; i < data_size; ++i) {
        const auto b = static_cast<uint8_t>(rng());
        j.push_back(b);
        if (b == 0xFF) {
            j.push_back(i % 3 == 0 ? static_cast<uint8_t>(0xD0 + i % 8) : 0x00);
        }
    }
    j.insert(j.end(), { 0xFF, 0xD9 });
    return j;
}

TEST(MjpegParser, BareJpegPicturesOneAfterTheOther)
{
    const std::vector<Bytes> pictures = { jpeg(5000, 1), jpeg(80000, 2), jpeg(10, 3), jpeg(3000, 4) };
    Bytes stream;
    for (const Bytes& p : pictures) {
        stream.insert(stream.end(), p.begin(), p.end());
        append(stream, "\r\n");
    }
    for (const bool is_chunked : { false, true }) {
        const Bytes s = is_chunked ? chunked(stream, 1000) : stream;
        for (const size_t piece : { size_t(1), size_t(7), size_t(4096), s.size() }) {
            std::vector<Bytes> got;
            MjpegPartParser p(MjpegPartParser::BareJpeg {}, is_chunked,
                [&](std::span<const uint8_t> j) { got.emplace_back(j.begin(), j.end()); });
            for (size_t at = 0; at < s.size(); at += piece) {
                p.feed(std::span<const uint8_t>(s.data() + at, std::min(piece, s.size() - at)));
            }
            EXPECT_NE(p.state(), MjpegPartParser::State::Failed) << p.error();
            EXPECT_EQ(got, pictures) << "chunked " << is_chunked << " piece " << piece;
        }
    }
    {
        SCOPED_TRACE("a picture cut by the start of the next is dropped");
        Bytes cut(pictures[1].begin(), pictures[1].begin() + 100);
        Bytes s = cut;
        s.insert(s.end(), pictures[0].begin(), pictures[0].end());
        std::vector<Bytes> got;
        MjpegPartParser p(MjpegPartParser::BareJpeg {}, false,
            [&](std::span<const uint8_t> j) { got.emplace_back(j.begin(), j.end()); });
        p.feed(s);
        EXPECT_EQ(got, std::vector<Bytes> { pictures[0] });
        EXPECT_EQ(p.damaged(), 1u);
    }
    {
        SCOPED_TRACE("bytes that are no picture end the stream");
        MjpegPartParser p(MjpegPartParser::BareJpeg {}, false, [](std::span<const uint8_t>) {});
        p.feed(Bytes(9000, 'x'));
        EXPECT_EQ(p.state(), MjpegPartParser::State::Failed);
    }
}

TEST(MjpegParser, WhatTheFirstBytesOfAnUnlabelledStreamShow)
{
    const auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
    const struct {
        const char* name;
        Bytes head;
        bool is_chunked;
        MjpegBodyStart want;
        const char* boundary;
    } cases[] = {
        { "a delimiter", text("--myboundary\r\nContent-Type: image/jpeg\r\n"), false, MjpegBodyStart::Multipart,
            "myboundary" },
        { "line ends, then a delimiter with more dashes", text("\r\n----frame \r\n"), false,
            MjpegBodyStart::Multipart, "frame" },
        { "a delimiter in a chunk", text("2a\r\n--ffmpeg\r\n"), true, MjpegBodyStart::Multipart, "ffmpeg" },
        { "a start-of-image", { 0xFF, 0xD8, 0xFF, 0xE0 }, false, MjpegBodyStart::Jpeg, "" },
        { "a start-of-image in a chunk", { '4', '\r', '\n', 0xFF, 0xD8, 0xFF, 0xE0 }, true, MjpegBodyStart::Jpeg,
            "" },
        { "a delimiter not yet ended", text("--myboun"), false, MjpegBodyStart::NeedMore, "" },
        { "one byte", { 0xFF }, false, MjpegBodyStart::NeedMore, "" },
        { "nothing", {}, false, MjpegBodyStart::NeedMore, "" },
        { "text", text("hello world\r\n"), false, MjpegBodyStart::Other, "" },
        { "a page", text("<html>"), false, MjpegBodyStart::Other, "" },
        { "one dash", text("-frame\r\n"), false, MjpegBodyStart::Other, "" },
        { "dashes only", text("----\r\n"), false, MjpegBodyStart::Other, "" },
        { "a boundary with a blank", text("--my boundary\r\n"), false, MjpegBodyStart::Other, "" },
        { "a boundary too long", text("--" + std::string(71, 'a') + "\r\n"), false, MjpegBodyStart::Other, "" },
        { "an endless first line", text("--" + std::string(kMjpegSniffBytes, 'a')), false, MjpegBodyStart::Other,
            "" },
    };
    for (const auto& c : cases) {
        std::string boundary;
        EXPECT_EQ(mjpeg_body_start(c.head, c.is_chunked, boundary), c.want) << c.name;
        if (c.want == MjpegBodyStart::Multipart) {
            EXPECT_EQ(boundary, c.boundary) << c.name;
        }
    }
}

} // namespace
