#pragma once
// The body of a Motion-JPEG answer: a multipart/x-mixed-replace stream of
// JPEG pictures, possibly inside chunked transfer-encoding. Bytes are read
// straight into the parser's buffer (writable() then commit()) and every
// whole picture is handed out once, lent from that buffer.
//
// Parts may carry a Content-Length or be delimited by the boundary alone.
// Delimiter lines may carry any number of leading dashes, and a boundary
// named with leading dashes matches them the same way. A part whose stated
// length does not end at a delimiter (some encoders state another picture's
// length) is dropped, and parsing goes on at the next delimiter.
//
// A camera that sends bare JPEG pictures one after the other, without
// multipart framing, is read by the markers of each picture instead.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The multipart boundary of a Content-Type value ("multipart/x-mixed-replace;
// boundary=X"), without quotes and leading dashes; empty when the value is
// not multipart/x-mixed-replace or names no boundary.
std::string mjpeg_boundary_of(std::string_view content_type);

// What the first bytes of a body show, for a stream whose Content-Type does
// not say Motion JPEG (some cameras label it application/octet-stream,
// text/plain or nothing).
enum class MjpegBodyStart { NeedMore, Multipart, Jpeg, Other };
// Bytes looked at at most to tell.
constexpr size_t kMjpegSniffBytes = 512;
// `head` is the start of the body (when `chunked`, with its first chunk's
// size line). A multipart stream begins with a delimiter line ("--" and a
// boundary, maybe after line ends), which fills `boundary`; a stream of
// bare pictures begins with a JPEG start-of-image. NeedMore while `head` is
// shorter than kMjpegSniffBytes and does not tell yet.
MjpegBodyStart mjpeg_body_start(std::span<const uint8_t> head, bool chunked, std::string& boundary);

class MjpegPartParser {
public:
    // A picture larger than this ends the stream: it bounds the buffer.
    static constexpr size_t kMaxPicture = 16u << 20;

    enum class State { More, End, Failed };
    using PictureSink = std::function<void(std::span<const uint8_t> jpeg)>;

    // Multipart parts delimited by `boundary` (without leading dashes).
    MjpegPartParser(std::string boundary, bool chunked, PictureSink sink);
    // Bare JPEG pictures, each from its start-of-image to its end-of-image.
    struct BareJpeg { };
    MjpegPartParser(BareJpeg, bool chunked, PictureSink sink);

    // Free space behind what is held, at least `min` bytes unless the buffer
    // is at its bound (then empty: the held data is too large).
    std::span<uint8_t> writable(size_t min = 16384);
    // `n` bytes were written into writable(): parse them, delivering every
    // picture that became whole.
    State commit(size_t n);
    // Copies `data` in and parses it (for tests and callers that hold the
    // bytes elsewhere already).
    State feed(std::span<const uint8_t> data);

    // Nothing came for a while: a part held back only to see whether a
    // delimiter follows its stated end (its picture does not end with an
    // end-of-image) is handed out as it is.
    State idle();
    // A part is held back so (see idle()).
    bool holding() const;

    State state() const { return state_; }
    // Why the stream was refused, once Failed.
    const char* error() const { return error_; }
    size_t pictures() const { return pictures_; }
    // Parts dropped because their stated length did not end at a delimiter.
    size_t damaged() const { return damaged_; }
    size_t capacity() const { return buf_.size(); }

private:
    enum class Chunk { Size, Data, DataEnd, Trailer, Done };

    void dechunk();
    void parse();
    bool parse_part_header();
    bool parse_body();
    bool parse_sized_body();
    bool parse_jpeg();
    enum class Delimiter { Yes, No, NeedMore };
    Delimiter delimiter_at(size_t at) const;
    bool ends_picture(size_t begin, size_t size) const;
    bool fail(const char* why);
    void grow_for(size_t needed);
    void deliver(size_t begin, size_t size);

    const std::string boundary_;
    const bool bare_ = false;
    const bool chunked_;
    const PictureSink sink_;

    // [head_, body_end_): body bytes not yet used; [body_end_, raw_end_):
    // transfer bytes not yet de-chunked; behind raw_end_: free.
    std::vector<uint8_t> buf_;
    size_t head_ = 0;
    size_t body_end_ = 0;
    size_t raw_end_ = 0;

    Chunk chunk_ = Chunk::Size;
    uint64_t chunk_left_ = 0;

    // The pending part: its header is parsed and its body starts at
    // head_ + part_header_.
    bool in_part_ = false;
    size_t part_header_ = 0;
    bool part_sized_ = false;
    size_t part_size_ = 0;
    // How far the search for the closing delimiter of an unsized part got
    // (for bare pictures: how far the walk through the markers got).
    size_t scan_from_ = 0;
    // The part's stated length was wrong: it ends at the next delimiter and
    // is dropped there.
    bool part_damaged_ = false;
    // Bare pictures: the walk is inside entropy-coded data.
    bool in_scan_ = false;
    // Bare pictures: bytes skipped since the last picture.
    size_t junk_ = 0;

    State state_ = State::More;
    const char* error_ = "";
    size_t pictures_ = 0;
    size_t damaged_ = 0;
};
