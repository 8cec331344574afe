/*
 * Turns the bytes of a Motion-JPEG body into whole pictures for the sink. Bytes enter through
 * writable() and commit(), or through feed(), which uses both. Chunk framing is stripped in place
 * first, then parse() repeats one step (part header, part body or bare JPEG) until it needs more
 * bytes. The steps share one buffer, where head_ <= body_end_ <= raw_end_ holds, and keep
 * positions relative to head_ so that held bytes can be moved. End and Failed are final. Two free
 * functions find the boundary beforehand, from the Content-Type or from the first body bytes.
 */
#include "relay/client_mjpeg_parser.h"

#include "base/byte_util.h"

#include <strings.h>

#include <algorithm>
#include <ranges>
#include <cstring>
#include <utility>

namespace {

// Also the most that feed() copies in one round, and the reserve within kBufferLimit.
constexpr size_t kInitialBuffer = 64u << 10;
// A part header (delimiter and header lines) longer than this is not one.
constexpr size_t kMaxPartHeader = 8u << 10;
// Without a bound, a size line that never ends would be collected until the buffer is full.
constexpr size_t kMaxChunkLine = 256;
// 16777216 + 8192 + 65536 = 16850944 bytes. The last term leaves room to read on behind a part of
// the largest size, so an oversized part meets the size check of its own parse step before the
// buffer runs out.
constexpr size_t kBufferLimit = MjpegPartParser::kMaxPicture + kMaxPartHeader + kInitialBuffer;
// A longer boundary in a Content-Type counts as none at all.
constexpr size_t kMaxBoundary = 255;
// What may stand between a part's stated end and the next delimiter: line
// ends, then the delimiter's dashes.
constexpr size_t kMaxLineEnds = 4;
constexpr size_t kMaxDashes = 64;
// Bytes between two bare pictures (line ends, a stray header) skipped
// before the stream is taken for something else.
constexpr size_t kMaxJunk = 8u << 10;
// A boundary found in the first line of an unlabelled stream is a short
// token (70 characters at most in MIME).
constexpr size_t kMaxSniffedBoundary = 70;

// JPEG markers (the byte behind 0xFF) that stand alone, without a length.
bool standalone_marker(uint8_t m)
{
    // TEM and the restart markers RST0 to RST7. Start-of-image (0xD8) and end-of-image (0xD9) have
    // no length either, but parse_jpeg() deals with them before it asks here.
    return m == 0x01 || (m >= 0xD0 && m <= 0xD7);
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    // '\r' is stripped at the end only, so that lines cut at '\n' lose the rest of their CRLF
    // here.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

bool equals_nocase(std::string_view a, std::string_view b)
{
    // The sizes are compared first because a string_view has no terminating zero: strncasecmp must
    // not read past the shorter one.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

std::string_view without_dashes(std::string_view s)
{
    while (!s.empty() && s.front() == '-') {
        s.remove_prefix(1);
    }
    return s;
}

// A decimal length with nothing but blanks around it, bounded.
bool parse_length(std::string_view text, size_t limit, size_t& out)
{
    text = trim(text);
    if (text.empty()) {
        return false;
    }
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        // The limit is checked after each digit, so the value is never above it when multiplied
        // and cannot overflow. With a limit of 16777216, the text 16777217 is refused at its last
        // digit.
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > limit) {
            return false;
        }
    }
    out = static_cast<size_t>(value);
    return true;
}

} // namespace

// Splits the value at semicolons and takes the first boundary parameter, whatever follows it. From
// multipart/x-mixed-replace; boundary="--cam" the quotes go first, then the dashes, which leaves
// cam. The dashes must go because the parser skips those of a delimiter line before it compares.
std::string mjpeg_boundary_of(std::string_view content_type)
{
    const size_t semi = content_type.find(';');
    if (!equals_nocase(trim(content_type.substr(0, semi)), "multipart/x-mixed-replace")) {
        return {};
    }
    std::string_view params = semi == std::string_view::npos ? std::string_view() : content_type.substr(semi + 1);
    while (!params.empty()) {
        const size_t next = params.find(';');
        const std::string_view param = trim(params.substr(0, next));
        params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
        const size_t eq = param.find('=');
        if (eq == std::string_view::npos || !equals_nocase(trim(param.substr(0, eq)), "boundary")) {
            continue;
        }
        std::string_view value = trim(param.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        value = trim(without_dashes(value));
        if (value.size() > kMaxBoundary) {
            return {};
        }
        return std::string(value);
    }
    return {};
}

// Skips the chunk size line if there is one, then line ends and blanks, and judges by the next two
// bytes: FF D8 is a picture, two dashes begin a delimiter line. The boundary is written only when
// the result is Multipart.
MjpegBodyStart mjpeg_body_start(std::span<const uint8_t> head, bool chunked, std::string& boundary)
{
    size_t i = 0;
    if (chunked) {
        // The first line of a chunked body is the chunk's size, not content, so nothing can be
        // told before its line end has come.
        const auto* nl = static_cast<const uint8_t*>(std::memchr(head.data(), '\n', head.size()));
        if (!nl) {
            return head.size() < kMjpegSniffBytes ? MjpegBodyStart::NeedMore : MjpegBodyStart::Other;
        }
        i = static_cast<size_t>(nl - head.data()) + 1;
    }
    while (i < head.size() && (head[i] == '\r' || head[i] == '\n' || head[i] == ' ' || head[i] == '\t')) {
        ++i;
    }
    // With 512 bytes or more at hand and still no two to judge by, the answer is final, so a
    // caller that collects bytes does not wait forever.
    if (head.size() - i < 2) {
        return head.size() < kMjpegSniffBytes ? MjpegBodyStart::NeedMore : MjpegBodyStart::Other;
    }
    if (head[i] == 0xFF && head[i + 1] == 0xD8) {
        return MjpegBodyStart::Jpeg;
    }
    if (head[i] != '-' || head[i + 1] != '-') {
        return MjpegBodyStart::Other;
    }
    const auto* nl = static_cast<const uint8_t*>(std::memchr(head.data() + i, '\n', head.size() - i));
    if (!nl) {
        return head.size() < kMjpegSniffBytes ? MjpegBodyStart::NeedMore : MjpegBodyStart::Other;
    }
    std::string_view line(reinterpret_cast<const char*>(head.data() + i), static_cast<size_t>(nl - (head.data() + i)));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
        line.remove_suffix(1);
    }
    // The dashes are dropped as in mjpeg_boundary_of(), so both ways yield the same form: a first
    // line --cam gives cam.
    while (!line.empty() && line.front() == '-') {
        line.remove_prefix(1);
    }
    // Blanks, control characters and bytes from 0x7F up rule a line out, so text or binary data
    // that happens to start with two dashes is not taken for a multipart stream.
    const bool token = !line.empty() && line.size() <= kMaxSniffedBoundary
        && std::ranges::all_of(line, [](char c) { return c > ' ' && c < 0x7F; });
    if (!token) {
        return MjpegBodyStart::Other;
    }
    boundary.assign(line);
    return MjpegBodyStart::Multipart;
}

MjpegPartParser::MjpegPartParser(std::string boundary, bool chunked, PictureSink sink)
    : boundary_(std::move(boundary))
    , chunked_(chunked)
    , sink_(std::move(sink))
    , buf_(kInitialBuffer)
{
    // An empty boundary would match any line in parse_part_header(), so the parser starts out
    // Failed and takes no bytes.
    if (boundary_.empty()) {
        fail("no multipart boundary");
    }
}

MjpegPartParser::MjpegPartParser(BareJpeg, bool chunked, PictureSink sink)
    : bare_(true)
    , chunked_(chunked)
    , sink_(std::move(sink))
    , buf_(kInitialBuffer)
{
}

// Keeps the pointer, not a copy, so the text must outlive the parser, as string literals do. The
// result is always false, so that a parse step can fail and stop the loop in parse() with one
// return.
bool MjpegPartParser::fail(const char* why)
{
    state_ = State::Failed;
    error_ = why;
    return false;
}

// May move or reallocate the held bytes, so spans and pointers taken from the buffer earlier are
// no longer valid. Near kBufferLimit the result can be shorter than `min`.
std::span<uint8_t> MjpegPartParser::writable(size_t min)
{
    if (state_ != State::More) {
        return {};
    }
    // Nothing is held, so the offsets go back to the start without copying.
    if (head_ == raw_end_) {
        head_ = body_end_ = raw_end_ = 0;
    }
    // Moving the held bytes down comes before growing: space freed by used parts is taken back
    // first, and the buffer grows only if that is not enough.
    if (buf_.size() - raw_end_ < min && head_ > 0) {
        std::memmove(buf_.data(), buf_.data() + head_, raw_end_ - head_);
        body_end_ -= head_;
        raw_end_ -= head_;
        head_ = 0;
    }
    if (buf_.size() - raw_end_ < min && buf_.size() < kBufferLimit) {
        buf_.resize(std::min(kBufferLimit, std::max(buf_.size() * 2, raw_end_ + min)));
    }
    return { buf_.data() + raw_end_, buf_.size() - raw_end_ };
}

MjpegPartParser::State MjpegPartParser::commit(size_t n)
{
    if (state_ != State::More) {
        return state_;
    }
    // The clamp keeps raw_end_ inside the buffer even if `n` is more than the free space.
    raw_end_ += std::min(n, buf_.size() - raw_end_);
    if (chunked_) {
        dechunk();
    } else {
        body_end_ = raw_end_;
    }
    parse();
    return state_;
}

MjpegPartParser::State MjpegPartParser::feed(std::span<const uint8_t> data)
{
    while (!data.empty() && state_ == State::More) {
        // Going in slices of at most 64 KiB lets commit() use up finished parts in between, so
        // `data` may be far larger than the buffer.
        const std::span<uint8_t> room = writable(std::min<size_t>(data.size(), kInitialBuffer));
        if (room.empty()) {
            fail("stream held beyond the buffer");
            break;
        }
        const size_t n = std::min(room.size(), data.size());
        std::memcpy(room.data(), data.data(), n);
        data = data.subspan(n);
        commit(n);
    }
    return state_;
}

// parse() leaves a complete sized part in place only when delimiter_at() answered NeedMore, so
// having all its bytes here is enough to know that it waits for a delimiter.
bool MjpegPartParser::holding() const
{
    return state_ == State::More && !bare_ && in_part_ && part_sized_ && !part_damaged_
        && body_end_ - head_ >= part_header_ + part_size_;
}

MjpegPartParser::State MjpegPartParser::idle()
{
    if (holding()) {
        deliver(head_ + part_header_, part_size_);
        head_ += part_header_ + part_size_;
        in_part_ = false;
        // Bytes behind the part may already be held, such as the start of a delimiter, and no
        // commit() need follow soon.
        parse();
    }
    return state_;
}

// Strips the chunk framing in place: body bytes move down to body_end_, and
// an unfinished size line stays behind them for the next read.
void MjpegPartParser::dechunk()
{
    uint8_t* const b = buf_.data();
    // `r` reads and body_end_ writes, never ahead of `r`, so nothing unread is overwritten. For
    // 5\r\nhello\r\n3\r\nabc the first 5 bytes move from 3 to 0, `r` goes over the line end and
    // the next size line to 13, and 3 bytes move from there to 5: the body is helloabc.
    size_t r = body_end_;
    while (r < raw_end_ && state_ == State::More) {
        if (chunk_ == Chunk::Data) {
            // The minimum is taken in 64 bits, as a chunk may state more than size_t holds; the
            // result is at most what is held.
            const size_t k = static_cast<size_t>(std::min<uint64_t>(chunk_left_, raw_end_ - r));
            if (body_end_ != r) {
                std::memmove(b + body_end_, b + r, k);
            }
            body_end_ += k;
            r += k;
            chunk_left_ -= k;
            if (chunk_left_ == 0) {
                chunk_ = Chunk::DataEnd;
            }
            continue;
        }
        if (chunk_ == Chunk::Done) {
            r = raw_end_; // nothing follows the last chunk
            break;
        }
        if (chunk_ == Chunk::DataEnd) {
            if (b[r] == '\n') {
                ++r;
            } else if (b[r] == '\r') {
                // The '\n' may come with the next read, so the '\r' stays held and is looked at
                // again.
                if (r + 1 == raw_end_) {
                    break;
                }
                if (b[r + 1] != '\n') {
                    fail("chunk data not followed by a line end");
                    break;
                }
                r += 2;
            } else {
                fail("chunk data not followed by a line end");
                break;
            }
            chunk_ = Chunk::Size;
            continue;
        }
        // A size line or a trailer line.
        const auto* nl = static_cast<const uint8_t*>(std::memchr(b + r, '\n', raw_end_ - r));
        if (!nl) {
            // Tested without a line end too, so an endless line fails early.
            if (raw_end_ - r > kMaxChunkLine) {
                fail("chunk size line too long");
            }
            break;
        }
        const size_t line_end = static_cast<size_t>(nl - b);
        std::string_view line(reinterpret_cast<const char*>(b + r), line_end - r);
        r = line_end + 1;
        if (line.size() > kMaxChunkLine) {
            fail("chunk size line too long");
            break;
        }
        if (chunk_ == Chunk::Trailer) {
            if (trim(line).empty()) {
                chunk_ = Chunk::Done;
            }
            continue;
        }
        uint64_t size = 0;
        size_t i = 0;
        for (; i < line.size() && hex_digit_value(line[i]) >= 0; ++i) {
            // The top four bits must be clear before the next shift by four: sixteen hex digits
            // fit, a seventeenth significant one is refused.
            if (size >> 60) {
                fail("chunk size out of range");
                break;
            }
            size = size * 16 + static_cast<uint64_t>(hex_digit_value(line[i]));
        }
        // The break above leaves only the digit loop; this one leaves the outer loop.
        if (state_ != State::More) {
            break;
        }
        // Behind the digits a chunk extension is allowed and ignored: 1a2;x=1 gives 0x1a2, that is
        // 418 bytes.
        const std::string_view rest = trim(line.substr(i));
        if (i == 0 || (!rest.empty() && rest.front() != ';')) {
            fail("bad chunk size line");
            break;
        }
        chunk_left_ = size;
        // A size of 0 marks the last chunk; trailer lines up to an empty one follow it.
        chunk_ = size == 0 ? Chunk::Trailer : Chunk::Data;
    }
    // Closes the gap left by the stripped framing, so that the next call can begin reading at
    // body_end_ again.
    if (r < raw_end_) {
        if (body_end_ != r) {
            std::memmove(b + body_end_, b + r, raw_end_ - r);
        }
        raw_end_ = body_end_ + (raw_end_ - r);
    } else {
        raw_end_ = body_end_;
    }
}

void MjpegPartParser::parse()
{
    // A step returns true when it changed the state of the parse, even if it used no bytes, and
    // false when it needs more input or ended the stream.
    while (state_ == State::More) {
        const bool progressed = bare_ ? parse_jpeg() : in_part_ ? parse_body() : parse_part_header();
        if (!progressed) {
            break;
        }
    }
    // Tested after the loop, which runs only in the More state: setting End earlier would withhold
    // pictures completed by the last bytes.
    if (state_ == State::More && chunked_ && chunk_ == Chunk::Done) {
        state_ = State::End; // what is still held is no whole part
    }
}

// Results stay in locals and head_ does not move until the empty line is found, so an incomplete
// header is read again from its start at the next commit(). The 8 KiB bound, which also covers
// lines before the delimiter, keeps that cheap.
bool MjpegPartParser::parse_part_header()
{
    const char* const b = reinterpret_cast<const char*>(buf_.data());
    size_t q = head_;
    bool delimited = false;
    bool jpeg = false;
    bool sized = false;
    size_t size = 0;
    for (;;) {
        const auto* nl = static_cast<const char*>(std::memchr(b + q, '\n', body_end_ - q));
        if (!nl) {
            if (body_end_ - head_ > kMaxPartHeader) {
                return fail("part header too long");
            }
            return false; // wait for the rest of it
        }
        std::string_view line(b + q, static_cast<size_t>(nl - (b + q)));
        q = static_cast<size_t>(nl - b) + 1;
        if (q - head_ > kMaxPartHeader) {
            return fail("part header too long");
        }
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (!delimited) {
            // Line ends left by the previous part, or a preamble.
            const std::string_view word = without_dashes(line);
            // Only the beginning is compared, so blanks behind the boundary do no harm.
            if (word.size() < boundary_.size() || word.compare(0, boundary_.size(), boundary_) != 0) {
                continue;
            }
            if (word.substr(boundary_.size()).starts_with("--")) {
                state_ = State::End; // the closing delimiter
                return false;
            }
            delimited = true;
            continue;
        }
        if (line.empty()) {
            break;
        }
        const size_t colon = line.find(':');
        // A line without a colon is no header field and is passed over.
        if (colon == std::string_view::npos) {
            continue;
        }
        const std::string_view name = trim(line.substr(0, colon));
        const std::string_view value = trim(line.substr(colon + 1));
        if (equals_nocase(name, "Content-Type")) {
            // Compared as a prefix, so parameters behind the type are accepted.
            jpeg = starts_with_nocase(value, "image/jpeg");
            if (!jpeg) {
                return fail("part is not image/jpeg");
            }
        } else if (equals_nocase(name, "Content-Length")) {
            if (!parse_length(value, kMaxPicture, size)) {
                return fail("part Content-Length not a length up to 16 MiB");
            }
            sized = true;
        }
    }
    // Reached when the header has no Content-Type at all.
    if (!jpeg) {
        return fail("part is not image/jpeg");
    }
    in_part_ = true;
    // A distance from head_, not a buffer position: it stays right when writable() or grow_for()
    // moves the held bytes.
    part_header_ = q - head_;
    part_sized_ = sized;
    part_size_ = size;
    scan_from_ = 0;
    return true;
}

bool MjpegPartParser::parse_body()
{
    if (part_sized_ && !part_damaged_) {
        return parse_sized_body();
    }
    const size_t body = head_ + part_header_;
    // Unsized (or its stated length was wrong): the part ends at the line
    // that begins the next delimiter.
    const uint8_t* const b = buf_.data();
    // Goes on where the last call stopped, so a large part that comes in many reads is not
    // searched from its start each time.
    size_t i = body + scan_from_;
    while (i < body_end_) {
        const auto* nl = static_cast<const uint8_t*>(std::memchr(b + i, '\n', body_end_ - i));
        if (!nl) {
            i = body_end_;
            break;
        }
        const size_t at = static_cast<size_t>(nl - b);
        size_t j = at + 1;
        while (j < body_end_ && b[j] == '-') {
            ++j;
        }
        // The boundary could still complete with later bytes. Staying on the line end, not behind
        // it, lets the next call find the same candidate again.
        if (j + boundary_.size() > body_end_) {
            i = at; // may be a delimiter: look again with more bytes
            break;
        }
        if (std::memcmp(b + j, boundary_.data(), boundary_.size()) == 0) {
            // The line end before a delimiter belongs to the delimiter, so neither '\n' nor a '\r'
            // before it goes into the picture.
            size_t end = at;
            if (end > body && b[end - 1] == '\r') {
                --end;
            }
            if (part_damaged_) {
                ++damaged_;
            } else {
                deliver(body, end - body);
            }
            // Leaves the delimiter line itself unread, because parse_part_header() needs it to
            // open the next part.
            head_ = at + 1;
            in_part_ = false;
            part_damaged_ = false;
            return true;
        }
        i = at + 1;
    }
    scan_from_ = i - body;
    if (body_end_ - body > kMaxPicture) {
        return fail(part_damaged_ ? "part with a wrong Content-Length and no delimiter within 16 MiB"
                                  : "part without Content-Length larger than 16 MiB");
    }
    return false;
}

// A sized part is taken as it is when it ends a picture, or when the next
// delimiter follows its stated end; otherwise its length was wrong (too
// large, and the end lies inside a later part; too small, and the picture
// is cut), and it is dropped at the next delimiter.
bool MjpegPartParser::parse_sized_body()
{
    const size_t body = head_ + part_header_;
    const size_t need = part_header_ + part_size_;
    if (body_end_ - head_ < need) {
        // Makes room for the whole part at once, as its size is known, instead of growing read by
        // read.
        grow_for(need);
        return false;
    }
    // A part that ends a picture is delivered without waiting for the delimiter, which may come
    // only with the next picture.
    if (!ends_picture(body, part_size_)) {
        switch (delimiter_at(body + part_size_)) {
        case Delimiter::NeedMore: return false;
        case Delimiter::Yes: break;
        case Delimiter::No:
            // True makes parse() call parse_body() again, which now searches for the delimiter
            // from the start of the body, since the real end may lie before the stated one. If
            // 5000 is stated for a picture of 6000 bytes, the delimiter is found behind byte 6000
            // and the part is counted in damaged_.
            part_damaged_ = true;
            scan_from_ = 0;
            return true;
        }
    }
    deliver(body, part_size_);
    head_ += need;
    in_part_ = false;
    return true;
}

// Whether the bytes at `at` begin a delimiter line, after any line ends.
MjpegPartParser::Delimiter MjpegPartParser::delimiter_at(size_t at) const
{
    const uint8_t* const b = buf_.data();
    size_t i = at;
    for (size_t n = 0; n < kMaxLineEnds && i < body_end_ && (b[i] == '\r' || b[i] == '\n'); ++n) {
        ++i;
    }
    for (size_t n = 0; i < body_end_ && b[i] == '-'; ++n, ++i) {
        // Up to 64 dashes pass and one more means No, so a long run of them cannot keep the part
        // waiting.
        if (n == kMaxDashes) {
            return Delimiter::No;
        }
    }
    // Compares what is there, so a mismatch shows early. With the boundary frame, \r\n--fr gives
    // NeedMore and \r\n--xy gives No at once. If the held bytes end before the boundary, zero
    // bytes are compared and the answer is NeedMore.
    const size_t have = std::min(body_end_ - i, boundary_.size());
    if (std::memcmp(b + i, boundary_.data(), have) != 0) {
        return Delimiter::No;
    }
    return have == boundary_.size() ? Delimiter::Yes : Delimiter::NeedMore;
}

// The part ends with a JPEG end-of-image, maybe padded with line ends.
bool MjpegPartParser::ends_picture(size_t begin, size_t size) const
{
    const uint8_t* const p = buf_.data() + begin;
    size_t n = size;
    for (size_t k = 0; k < kMaxLineEnds && n > 0 && (p[n - 1] == '\r' || p[n - 1] == '\n' || p[n - 1] == 0); ++k) {
        --n;
    }
    // Four bytes are the least that hold both markers without overlap. The padding is left out for
    // this test only; parse_sized_body() delivers the stated size with it.
    return n >= 4 && p[0] == 0xFF && p[1] == 0xD8 && p[n - 2] == 0xFF && p[n - 1] == 0xD9;
}

// Bare pictures: from a start-of-image, the marker segments are stepped over
// by their lengths (so a thumbnail inside one does not end the picture) and
// entropy-coded data is searched for the next marker, up to the
// end-of-image.
bool MjpegPartParser::parse_jpeg()
{
    const uint8_t* const b = buf_.data();
    if (!in_part_) {
        // Whatever stands between two pictures is skipped, within a bound.
        size_t i = head_;
        // Stops before the last held byte, which may be the 0xFF of a start-of-image whose second
        // byte is still to come.
        while (i + 1 < body_end_ && !(b[i] == 0xFF && b[i + 1] == 0xD8)) {
            ++i;
        }
        const size_t skipped = i - head_;
        // Summed over calls, because head_ moves past the skipped bytes each time and the count
        // would otherwise start again with every read.
        junk_ += skipped;
        head_ = i;
        if (junk_ > kMaxJunk) {
            return fail("bytes that are no JPEG picture");
        }
        if (i + 1 >= body_end_) {
            return false;
        }
        junk_ = 0;
        in_part_ = true;
        in_scan_ = false;
        // The walk starts behind the start-of-image; at its own position it would be taken for a
        // new picture inside this one.
        scan_from_ = 2;
    }
    size_t pos = head_ + scan_from_;
    for (;;) {
        if (pos >= body_end_) {
            break; // a segment that is not all here yet ends behind what is held
        }
        if (in_scan_) {
            const auto* ff = static_cast<const uint8_t*>(std::memchr(b + pos, 0xFF, body_end_ - pos));
            // A 0xFF at the very end cannot be judged without the byte behind it, so the walk
            // stops on it.
            if (!ff || ff + 1 == b + body_end_) {
                pos = ff ? static_cast<size_t>(ff - b) : body_end_;
                break;
            }
            pos = static_cast<size_t>(ff - b);
            const uint8_t m = b[pos + 1];
            // FF 00 is a data byte 0xFF with its stuffed zero, and restart markers stand between
            // runs of data: neither ends the scan.
            if (m == 0x00 || standalone_marker(m)) {
                pos += 2;
                continue;
            }
            if (m == 0xFF) {
                ++pos;
                continue;
            }
            in_scan_ = false; // a marker: another segment, or the end
        }
        if (body_end_ - pos < 2) {
            break;
        }
        if (b[pos] != 0xFF || b[pos + 1] == 0xD8) {
            // Not a marker where one must be, or a new picture inside this
            // one: what came so far is no picture.
            ++damaged_;
            // Starting over at `pos` keeps a new start-of-image found there; other bytes are
            // skipped as junk. As `pos` is at least 2 past the old head_, the parse always
            // advances.
            head_ = pos;
            in_part_ = false;
            return true;
        }
        const uint8_t m = b[pos + 1];
        if (m == 0xFF) {
            ++pos; // fill byte
            continue;
        }
        if (m == 0xD9) {
            deliver(head_, pos + 2 - head_);
            head_ = pos + 2;
            in_part_ = false;
            return true;
        }
        if (standalone_marker(m)) {
            pos += 2;
            continue;
        }
        if (body_end_ - pos < 4) {
            break;
        }
        // Big-endian, and it counts its own two bytes, so less than 2 is impossible. FF E0 00 10
        // states 16 and the next marker is 18 bytes on.
        const size_t length = static_cast<size_t>(b[pos + 2] << 8 | b[pos + 3]);
        if (length < 2) {
            ++damaged_;
            head_ = pos;
            in_part_ = false;
            return true;
        }
        pos += 2 + length;
        // Entropy-coded data follows the start-of-scan segment. A progressive picture comes here
        // once per scan, with other segments stepped over in between.
        in_scan_ = m == 0xDA;
    }
    // May point behind the held bytes when a segment is incomplete; the walk resumes once enough
    // has come.
    scan_from_ = pos - head_;
    if (scan_from_ > kMaxPicture) {
        return fail("JPEG picture larger than 16 MiB");
    }
    return false;
}

void MjpegPartParser::grow_for(size_t needed)
{
    // Measured from head_, so bytes already used up in front of it do not count as room.
    if (buf_.size() - head_ >= needed) {
        return;
    }
    if (head_ > 0) {
        std::memmove(buf_.data(), buf_.data() + head_, raw_end_ - head_);
        body_end_ -= head_;
        raw_end_ -= head_;
        head_ = 0;
    }
    if (buf_.size() < needed) {
        // `needed` is at most a part header plus kMaxPicture, which is below kBufferLimit, so the
        // cap never cuts it short.
        buf_.resize(std::min(kBufferLimit, std::max(needed, buf_.size() * 2)));
    }
}

void MjpegPartParser::deliver(size_t begin, size_t size)
{
    // An empty part is neither counted nor handed out.
    if (size == 0) {
        return;
    }
    ++pictures_;
    // Runs on the caller's thread inside commit(), feed() or idle(). A sink that keeps the picture
    // must copy it, as later calls move or overwrite the buffer.
    sink_(std::span<const uint8_t>(buf_.data() + begin, size));
}
