// The Motion-JPEG body parser: multipart parts with and without lengths,
// boundaries with leading dashes, chunked transfer-encoding, fed in pieces
// of every size.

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

} // namespace
