// One answer of an RTMP-over-HTTP tunnel server; see rtmp_tunnel_answer.h.
#include "relay/rtmp_tunnel_answer.h"

#include "http/http_msg.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// Lets every early return of parse_head give the record back.
struct MsgFree {
    void operator()(HTTP_MSG* msg) const { http_free_msg(msg); }
};
using MsgPtr = std::unique_ptr<HTTP_MSG, MsgFree>;

// Leaves out '/', blanks and line ends, which would change the shape of a request line.
bool id_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_'
        || c == '-';
}

} // namespace

// Forgets the last answer, its held RTMP bytes and its client id included: both must be taken out
// before the next answer begins.
void RtmpTunnelAnswer::begin(Kind kind)
{
    kind_ = kind;
    state_ = State::kHead;
    why_ = "";
    status_ = 0;
    closes_ = false;
    had_rtmp_ = false;
    body_left_ = 0;
    rtmp_left_ = 0;
    head_len_ = 0;
    head_[0] = '\0';
    held_off_ = 0;
    held_len_ = 0;
    interval_ = 0;
    id_len_ = 0;
}

// Keeps the pointer, not the text, so `why` must be a literal or live in a member.
RtmpTunnelAnswer::State RtmpTunnelAnswer::fail(const char* why)
{
    why_ = why;
    state_ = State::kFailed;
    return state_;
}

// Where the next bytes from the connection go, and how many at most. Empty in kRtmp, whose bytes
// go to the reader's buffer and are counted by rtmp_read, and once the answer is done or failed.
std::span<uint8_t> RtmpTunnelAnswer::room()
{
    switch (state_) {
    case State::kHead:
        return { reinterpret_cast<uint8_t*>(head_.data()) + head_len_, std::min(kHeadRead, kHeadMax - head_len_) };
    case State::kInterval:
        return { &interval_, 1 };
    case State::kId:
        return { reinterpret_cast<uint8_t*>(id_.data()) + id_len_, body_left_ };
    default:
        return {};
    }
}

// Counts bytes already written into room() and moves the state on. The size is checked against the
// state they were read in, before any counter changes, so the subtractions below cannot wrap.
RtmpTunnelAnswer::State RtmpTunnelAnswer::received(size_t n)
{
    if (n == 0) {
        return state_;
    }
    if (n > room().size()) {
        return fail("more bytes than there was room for");
    }
    switch (state_) {
    case State::kHead: {
        head_len_ += n;
        head_[head_len_] = '\0';
        const int head = http_get_head_len(head_.data());
        if (head > 0) {
            return parse_head(static_cast<size_t>(head));
        }
        // The search stops at a NUL: one before the end of the head hides it.
        if (std::memchr(head_.data(), '\0', head_len_) != nullptr) {
            return fail("a NUL byte in the answer's head");
        }
        // Tested after the search for the end, so a head that ends exactly at the limit still
        // passes.
        if (head_len_ >= kHeadMax) {
            return fail("an answer head longer than 4096 bytes");
        }
        return state_;
    }
    case State::kInterval:
        --body_left_;
        return after_interval();
    case State::kId:
        id_len_ += n;
        body_left_ -= n;
        return body_left_ == 0 ? check_id() : state_;
    default:
        return state_;
    }
}

RtmpTunnelAnswer::State RtmpTunnelAnswer::parse_head(size_t head)
{
    // Our HTTP head parser works on a message record of the pools; the
    // record and the lines it points into go with this function.
    const MsgPtr msg(http_get_msg_buf(static_cast<int>(head) + 1));
    if (!msg) {
        return fail("no message buffer for the answer");
    }
    std::memcpy(msg->msg_buf, head_.data(), head);
    msg->msg_buf[head] = '\0';
    // The parser must use up exactly the head; any other result means that the two disagree on
    // where it ends.
    if (http_msg_parse_part1(msg->msg_buf, static_cast<int>(head), msg.get()) != static_cast<int>(head)) {
        return fail("a malformed answer head");
    }
    if (msg->msg_type != HTTP_MSG_RESPONSE) {
        return fail("not an HTTP answer");
    }
    status_ = msg->msg_sub_type;
    if (status_ != 200) {
        // The text is built in a member because why_ goes on pointing to it after this function
        // returns.
        std::snprintf(why_text_.data(), why_text_.size(), "the server answered with status %d", status_);
        return fail(why_text_.data());
    }
    // A body must say its length: one that runs until the close or comes
    // in chunks could hold the tunnel without bound.
    if (http_get_header(msg.get(), "Transfer-Encoding") != nullptr) {
        return fail("an answer with Transfer-Encoding");
    }
    if (http_get_header(msg.get(), "Content-Length") == nullptr) {
        return fail("an answer without Content-Length");
    }
    const size_t length = static_cast<size_t>(msg->ctt_len);
    if (msg->ctt_len < 0 || length > kBodyMax) {
        return fail("an answer longer than 16 MiB");
    }
    const HDRV* connection = http_get_header(msg.get(), "Connection");
    // HTTP/1.1 keeps the connection unless told otherwise; HTTP/1.0 closes it unless keep-alive
    // was agreed.
    closes_ = (connection != nullptr && strcasecmp(connection->value_string, "close") == 0)
        || (strcasecmp(msg->first_word, "HTTP/1.0") == 0 && msg->keep_alive == 0);
    if (kind_ == Kind::kOpen) {
        if (length == 0) {
            return fail("no client id");
        }
        // Checked on the raw length, line end included, before a byte is copied: room() and
        // take_body rely on the whole body fitting into id_.
        if (length > id_.size()) {
            return fail("a client id longer than 64 bytes");
        }
    }
    body_left_ = length;
    if (kind_ == Kind::kData && length > 0) {
        // The interval byte is part of the body but not RTMP: a length of 10 leaves 9 RTMP bytes,
        // and a length of 1 leaves none.
        rtmp_left_ = length - 1;
        had_rtmp_ = rtmp_left_ > 0;
    }
    // One request is under way at a time, so bytes past this body cannot belong to a next answer.
    const size_t behind = head_len_ - head;
    if (behind > length) {
        return fail("bytes behind the answer");
    }
    if (kind_ == Kind::kOpen) {
        state_ = State::kId;
    } else {
        state_ = length > 0 ? State::kInterval : State::kDone;
    }
    return take_body(head, behind);
}

// Handles body bytes that came in the same read as the head. With a 120-byte head, a body of 10
// and 125 bytes read, n is 5: the byte at 120 is the interval, 4 RTMP bytes are held from 121, and
// 5 are still to come from the connection.
RtmpTunnelAnswer::State RtmpTunnelAnswer::take_body(size_t at, size_t n)
{
    if (n == 0) {
        return state_;
    }
    if (state_ == State::kId) {
        std::memcpy(id_.data(), head_.data() + at, n);
        id_len_ = n;
        body_left_ -= n;
        return body_left_ == 0 ? check_id() : state_;
    }
    // kInterval: the interval byte, then RTMP bytes, held where they are.
    interval_ = static_cast<uint8_t>(head_[at]);
    --body_left_;
    held_off_ = at + 1;
    held_len_ = n - 1;
    return after_interval();
}

RtmpTunnelAnswer::State RtmpTunnelAnswer::after_interval()
{
    state_ = rtmp_left_ > 0 ? State::kRtmp : State::kDone;
    return state_;
}

// Takes off one line end at most, so "ab1\r\n" gives an id of length 3, while a second line end
// fails the character check. The length limit applies to what remains.
RtmpTunnelAnswer::State RtmpTunnelAnswer::check_id()
{
    size_t len = id_len_;
    // Servers end the id with a line end.
    if (len > 0 && id_[len - 1] == '\n') {
        --len;
        if (len > 0 && id_[len - 1] == '\r') {
            --len;
        }
    }
    if (len == 0) {
        return fail("an empty client id");
    }
    if (len > kIdMax) {
        return fail("a client id longer than 64 bytes");
    }
    // The id goes into every request line after this one.
    if (!std::all_of(id_.data(), id_.data() + len, id_char)) {
        return fail("a client id with other characters than A-Z a-z 0-9 . _ -");
    }
    id_len_ = len;
    state_ = State::kDone;
    return state_;
}

// Hands out RTMP bytes that came with the head, over several calls if `out` is small. They come
// before anything still on the connection, so they must be drained before the reader reads from it
// directly.
size_t RtmpTunnelAnswer::take_held(std::span<uint8_t> out)
{
    const size_t n = std::min(out.size(), held_len_);
    if (n == 0) {
        return 0;
    }
    std::memcpy(out.data(), head_.data() + held_off_, n);
    held_off_ += n;
    held_len_ -= n;
    rtmp_left_ -= n;
    body_left_ -= n;
    if (rtmp_left_ == 0) {
        state_ = State::kDone;
    }
    return n;
}

// Counts bytes the caller read from the connection straight into its own buffer. Reading while
// bytes are still held would put the stream out of order, and more than rtmp_left_ would run past
// this answer's body; both fail the answer.
void RtmpTunnelAnswer::rtmp_read(size_t n)
{
    if (state_ != State::kRtmp || held_len_ > 0 || n > rtmp_left_) {
        fail("RTMP bytes out of turn");
        return;
    }
    rtmp_left_ -= n;
    body_left_ -= n;
    if (rtmp_left_ == 0) {
        state_ = State::kDone;
    }
}
