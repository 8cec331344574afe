#pragma once
// One answer of an RTMP-over-HTTP tunnel server, taken apart as its bytes
// arrive: a protocol machine without I/O (the tunnel reads the connection,
// this decides where the bytes go and whether the answer is acceptable).
//
// The head is read into a fixed buffer here and parsed by our HTTP head
// parser; nothing of it is kept but the status, the body length and
// whether the server closes the connection (cookies and every other header
// are dropped with the head). The body of the open answer is the client id,
// kept here and checked (it goes into every later request line). Every
// other body begins with one byte, the server's polling interval, followed
// by RTMP bytes: those go to the caller, straight from the connection into
// its buffer (only the few that came in with the head are held here).
//
// Bounds whatever the server sends: the head (kHeadMax), the body length
// (kBodyMax, and Content-Length is required: no chunked body, no body that
// runs until the close), the client id (kIdMax, [A-Za-z0-9._-] only).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

class RtmpTunnelAnswer {
public:
    // The largest head taken.
    static constexpr size_t kHeadMax = 4096;
    // What one read of the head takes at most: bytes of the body read with
    // the head are copied once more, so few should be.
    static constexpr size_t kHeadRead = 512;
    // The longest client id.
    static constexpr size_t kIdMax = 64;
    // The largest body: the relay's frame limit.
    static constexpr size_t kBodyMax = 16 * 1024 * 1024;

    enum class Kind {
        kOpen, // the body is the client id
        kData, // the polling interval byte, then RTMP bytes
    };
    enum class State {
        kHead,     // the head is still coming (room() takes it)
        kInterval, // the polling interval byte is to come (room())
        kId,       // the client id is still coming (room())
        kRtmp,     // RTMP bytes of the body are to come: held() then rtmp_left()
        kDone,     // the answer is complete
        kFailed,   // refused, see why()
    };

    // Waits for a new answer of `kind`.
    void begin(Kind kind);
    State state() const { return state_; }

    // Where the next bytes from the connection go in kHead, kInterval and
    // kId; empty in the other states.
    std::span<uint8_t> room();
    // `n` bytes were put at the start of room().
    State received(size_t n);

    // kRtmp: the RTMP bytes that came in with the head, to take first.
    std::span<const uint8_t> held() const
    {
        return { reinterpret_cast<const uint8_t*>(head_.data()) + held_off_, held_len_ };
    }
    // Moves up to `out.size()` held bytes to `out`; returns how many.
    size_t take_held(std::span<uint8_t> out);
    // kRtmp: the RTMP bytes of the body not taken yet (held ones included).
    size_t rtmp_left() const { return rtmp_left_; }
    // `n` (at most rtmp_left(), once nothing is held) RTMP bytes were read
    // straight from the connection.
    void rtmp_read(size_t n);

    // kDone: the answer carried RTMP bytes.
    bool had_rtmp() const { return had_rtmp_; }
    // kDone for kOpen: the client id.
    std::string_view client_id() const { return { id_.data(), id_len_ }; }
    // Once the head is in: the server closes the connection after this
    // answer (Connection: close, or HTTP/1.0 without keep-alive).
    bool closes() const { return closes_; }
    // Once the head is in: the status code.
    int status() const { return status_; }
    // Whether any byte of the answer came.
    bool started() const { return state_ != State::kHead || head_len_ > 0; }
    // kFailed: why, as a phrase for the log.
    const char* why() const { return why_; }

private:
    State fail(const char* why);
    State parse_head(size_t head);
    // Takes the `n` body bytes at `at` in the head buffer that came in
    // with the head.
    State take_body(size_t at, size_t n);
    // The state once the interval byte is in.
    State after_interval();
    State check_id();

    Kind kind_ = Kind::kData;
    State state_ = State::kHead;
    const char* why_ = "";
    // A why that names a number.
    std::array<char, 64> why_text_ {};
    int status_ = 0;
    bool closes_ = false;
    bool had_rtmp_ = false;
    // Body bytes still to come, the interval byte and the id included.
    size_t body_left_ = 0;
    size_t rtmp_left_ = 0;
    size_t head_len_ = 0;
    // +1: the NUL the head parser needs behind the text. The RTMP bytes
    // that came in with the head stay here (held_off_, held_len_).
    std::array<char, kHeadMax + 1> head_ {};
    size_t held_off_ = 0;
    size_t held_len_ = 0;
    uint8_t interval_ = 0;
    // +2: a line end behind the id is allowed.
    std::array<char, kIdMax + 2> id_ {};
    size_t id_len_ = 0;
};
