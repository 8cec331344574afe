/*
 * Cuts the body of a multipart/x-mixed-replace answer into JPEG pictures inside one buffer that is
 * compacted and grown as needed. The caller takes space from writable(), fills it and calls
 * commit(), which strips chunk framing if there is any and then lets parse() alternate between
 * part headers and part bodies. Between calls head_ <= body_end_ <= raw_end_ holds, and positions
 * inside the pending part are kept relative to head_, so the held bytes can be moved. The state
 * leaves More once, for End or Failed, and stays there.
 */
#include "relay/client_mjpeg_parser.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

constexpr size_t kInitialBuffer = 64u << 10;
// A part header (delimiter and header lines) longer than this is not one.
constexpr size_t kMaxPartHeader = 8u << 10;
constexpr size_t kMaxChunkLine = 256;
// The largest picture, its part header and 64 KiB more, 16850944 bytes in all. grow_for() depends
// on this: its largest request, 16 MiB plus 8 KiB, is not cut short by the cap.
constexpr size_t kBufferLimit = MjpegPartParser::kMaxPicture + kMaxPartHeader + kInitialBuffer;
constexpr size_t kMaxBoundary = 255;

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

bool equals_nocase(std::string_view a, std::string_view b)
{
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
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Checked after each digit, so value cannot overflow however long the text is: with a
        // limit of 16777216, "16777217" fails at its last digit. On failure out keeps its old
        // value.
        if (value > limit) {
            return false;
        }
    }
    out = static_cast<size_t>(value);
    return true;
}

int hex_digit(uint8_t c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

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
        // Quotes come off before dashes because the dashes are inside them: boundary="--frame"
        // gives frame. The first boundary parameter decides, and one still longer than 255 bytes
        // gives an empty string, as if none were named.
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

MjpegPartParser::MjpegPartParser(std::string boundary, bool chunked, PictureSink sink)
    : boundary_(std::move(boundary))
    , chunked_(chunked)
    , sink_(std::move(sink))
    , buf_(kInitialBuffer)
{
    // An empty boundary would match every line, so the parser starts out Failed: writable() then
    // gives no room and commit() changes nothing.
    if (boundary_.empty()) {
        fail("no multipart boundary");
    }
}

bool MjpegPartParser::fail(const char* why)
{
    // The false result lets a parse step fail and return in one statement. Only the pointer is
    // kept, so the text must outlive the parser, as a string literal does.
    state_ = State::Failed;
    error_ = why;
    return false;
}

std::span<uint8_t> MjpegPartParser::writable(size_t min)
{
    if (state_ != State::More) {
        return {};
    }
    // With everything used up, the offsets return to 0 without moving a byte. Otherwise compacting
    // is tried before growing: with 65536 bytes, head_ at 50000 and raw_end_ at 60000, the move
    // turns 5536 free bytes into 55536 and no resize is needed. Either step invalidates spans
    // handed out earlier.
    if (head_ == raw_end_) {
        head_ = body_end_ = raw_end_ = 0;
    }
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
    // Clamped to the free space, so raw_end_ cannot pass the end of the buffer. If dechunk()
    // fails, the parse() below does nothing, since its loop requires State::More.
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
        // Going in by pieces lets finished pictures free their space on the way, so data may be
        // larger than the buffer.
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

// Strips the chunk framing in place: body bytes move down to body_end_, and
// an unfinished size line stays behind them for the next read.
void MjpegPartParser::dechunk()
{
    uint8_t* const b = buf_.data();
    // r reads ahead while body_end_ marks where body bytes go. For 5 CRLF hello CRLF at offset 0,
    // the size line takes r to 3, hello moves to 0..4 and body_end_ becomes 5, the line end takes
    // r to 10, and raw_end_ finishes at 5. Source and target can overlap, hence memmove.
    size_t r = body_end_;
    while (r < raw_end_ && state_ == State::More) {
        if (chunk_ == Chunk::Data) {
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
            // A bare LF is accepted as well as CRLF. A CR that is the last byte held stays unread,
            // because only the next read shows whether an LF follows.
            if (b[r] == '\n') {
                ++r;
            } else if (b[r] == '\r') {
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
        // An unfinished line waits for the next read, but only up to 256 bytes; one that never
        // ended would otherwise fill the buffer.
        if (!nl) {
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
        for (; i < line.size() && hex_digit(static_cast<uint8_t>(line[i])) >= 0; ++i) {
            // With any of the top four bits set, one more hex digit would push it out of the
            // 64-bit value. The break leaves only this inner loop, hence the state check behind
            // it.
            if (size >> 60) {
                fail("chunk size out of range");
                break;
            }
            size = size * 16 + static_cast<uint64_t>(hex_digit(static_cast<uint8_t>(line[i])));
        }
        if (state_ != State::More) {
            break;
        }
        const std::string_view rest = trim(line.substr(i));
        // At least one hex digit is required, and only an extension behind a semicolon may follow:
        // "1a;x=1" gives 26. A size of 0 marks the last chunk and leads to the trailer, which ends
        // at an empty line.
        if (i == 0 || (!rest.empty() && rest.front() != ';')) {
            fail("bad chunk size line");
            break;
        }
        chunk_left_ = size;
        chunk_ = size == 0 ? Chunk::Trailer : Chunk::Data;
    }
    // The next call starts reading at body_end_, so unread bytes must lie there. With body_end_ at
    // 100, r at 107 and raw_end_ at 110, three bytes move down to 100 and raw_end_ becomes 103.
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
    while (state_ == State::More) {
        // A step returns false when it needs more bytes, has failed or has met the closing
        // delimiter. Until then the loop goes on, so one commit can deliver several pictures.
        const bool progressed = in_part_ ? parse_body() : parse_part_header();
        if (!progressed) {
            break;
        }
    }
    // Checked after the loop, so that pictures completed by the last chunk are still delivered.
    if (state_ == State::More && chunked_ && chunk_ == Chunk::Done) {
        state_ = State::End; // what is still held is no whole part
    }
}

bool MjpegPartParser::parse_part_header()
{
    const char* const b = reinterpret_cast<const char*>(buf_.data());
    // Each try starts again at head_ and keeps its findings in locals; the members are set once
    // the blank line is reached. A header split over several reads thus needs no saved state, and
    // the 8 KiB limit also counts the lines skipped before the delimiter.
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
            // Dashes are already gone from the front. With the boundary frame, "--frame" leaves
            // frame and begins a part, while "--frame--" leaves two dashes behind the boundary and
            // ends the stream.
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
        if (colon == std::string_view::npos) {
            continue;
        }
        const std::string_view name = trim(line.substr(0, colon));
        const std::string_view value = trim(line.substr(colon + 1));
        if (equals_nocase(name, "Content-Type")) {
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
    if (!jpeg) {
        return fail("part is not image/jpeg");
    }
    in_part_ = true;
    // Measured from head_ and not from the delimiter, so skipped lines are included and the body
    // begins right behind it.
    part_header_ = q - head_;
    part_sized_ = sized;
    part_size_ = size;
    scan_from_ = 0;
    return true;
}

bool MjpegPartParser::parse_body()
{
    const size_t body = head_ + part_header_;
    if (part_sized_) {
        const size_t need = part_header_ + part_size_;
        if (body_end_ - head_ < need) {
            // A header of 70 bytes and a length of 20000 need 20070 bytes from head_ on; making
            // that room now saves growing step by step. The call may move the data, which makes
            // body stale, so the method returns straight away.
            grow_for(need);
            return false;
        }
        deliver(body, part_size_);
        head_ += need;
        in_part_ = false;
        return true;
    }
    // Unsized: the part ends at the line that begins the next delimiter.
    const uint8_t* const b = buf_.data();
    // Resumes where the last search stopped, so a picture arriving in many reads is not searched
    // from its start each time. An unsized picture goes out only once the next delimiter has
    // arrived.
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
        if (j + boundary_.size() > body_end_) {
            i = at; // may be a delimiter: look again with more bytes
            break;
        }
        if (std::memcmp(b + j, boundary_.data(), boundary_.size()) == 0) {
            size_t end = at;
            // The line end before the delimiter is not picture data. With body at 100, CR at 5100
            // and LF at 5101, the picture has 5000 bytes and head_ goes to 5102, leaving the
            // delimiter line for parse_part_header().
            if (end > body && b[end - 1] == '\r') {
                --end;
            }
            deliver(body, end - body);
            head_ = at + 1;
            in_part_ = false;
            return true;
        }
        i = at + 1;
    }
    scan_from_ = i - body;
    if (body_end_ - body > kMaxPicture) {
        return fail("part without Content-Length larger than 16 MiB");
    }
    return false;
}

void MjpegPartParser::grow_for(size_t needed)
{
    // Room is counted from head_, held bytes included. The move below takes the transfer bytes
    // behind body_end_ along with the body, so both offsets drop by head_ before it is cleared.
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
        buf_.resize(std::min(kBufferLimit, std::max(needed, buf_.size() * 2)));
    }
}

void MjpegPartParser::deliver(size_t begin, size_t size)
{
    // An empty part is used up without reaching the sink or the count. For the others the sink
    // must be done with the bytes when it returns, since the next writable() may move or overwrite
    // them.
    if (size == 0) {
        return;
    }
    ++pictures_;
    sink_(std::span<const uint8_t>(buf_.data() + begin, size));
}
