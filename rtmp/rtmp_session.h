#pragma once
// The client's side of an RTMP connection as a machine without I/O: the
// handshake, the control messages (chunk size, abort, acknowledgements and
// window size, peer bandwidth, ping) and the command sequence that gets a
// stream going (connect, createStream, FCSubscribe, play, onStatus). The
// owner writes what it appends to `out`, feeds it what the server sends and
// the time, and receives the stream's messages. The layers under it (the
// handshake, the chunk reader and writer, AMF0) serve a publishing client
// just as well; only the command sequence after createStream differs.
//
// Bounded whatever the server sends: memory by the chunk reader's limits,
// time by a deadline for each answer and, once the stream plays, for each
// message.

#include "rtmp/rtmp_chunk_reader.h"
#include "rtmp/rtmp_chunk_writer.h"
#include "rtmp/rtmp_handshake.h"
#include "rtmp/rtmp_url.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

class RtmpSession {
public:
    enum class Phase { kHandshake, kConnect, kCreateStream, kPlay, kPlaying, kEnded };
    enum class Result { kNeedMore, kMedia, kEnded };

    struct Options {
        RtmpChunkReader::Limits limits;
        // The longest wait for an answer, and for a message while playing.
        uint32_t step_ms = 30000;
        // The buffer length asked for (Set Buffer Length).
        uint32_t buffer_ms = 36000000;
    };

    RtmpSession(const RtmpUrl& url, const Options& options);

    // The connection is up at `now_ms`: appends C0 and C1.
    void start(uint64_t now_ms, std::vector<uint8_t>& out);
    // Takes server bytes from `in` (`used` of them), appending what must be
    // answered to `out`. kMedia: `media` is an audio, video or script data
    // message of the stream, lent until the next call. kEnded: the session
    // is over (see ended_why()); kNeedMore: all usable bytes are taken.
    Result feed(std::span<const uint8_t> in, size_t& used, uint64_t now_ms, std::vector<uint8_t>& out,
        RtmpMessage& media);
    // False, and the session ended, when the current wait ran out.
    bool tick(uint64_t now_ms);

    Phase phase() const { return phase_; }
    // The phase the session was in when it ended.
    Phase ended_in() const { return ended_in_; }
    bool playing() const { return phase_ == Phase::kPlaying; }
    // Why it ended; "" while it runs.
    const char* ended_why() const { return why_; }
    // True when the server ended a stream that played (not a fault).
    bool ended_by_server() const { return by_server_; }
    // When the current wait runs out (steady clock, ms).
    uint64_t deadline_ms() const { return deadline_ms_; }

private:
    Result end(const char* why, bool by_server = false);
    Result message(const RtmpMessage& msg, std::vector<uint8_t>& out);
    Result control(const RtmpMessage& msg, std::vector<uint8_t>& out);
    Result command(std::span<const uint8_t> body, std::vector<uint8_t>& out);
    Result on_result(bool ok, double txn, std::span<const uint8_t> body, std::vector<uint8_t>& out);
    Result on_status(std::span<const uint8_t> body);
    void send_connect(std::vector<uint8_t>& out);
    void send_command(std::vector<uint8_t>& out, uint32_t chunk_stream, uint32_t stream_id);
    void send_control(std::vector<uint8_t>& out, uint8_t type, std::span<const uint8_t> body);
    void user_control(std::vector<uint8_t>& out, uint16_t event, uint32_t a, const uint32_t* b);
    void maybe_ack(std::vector<uint8_t>& out);
    void wait(uint64_t now_ms) { deadline_ms_ = now_ms + options_.step_ms; }

    const RtmpUrl url_;
    const Options options_;
    RtmpHandshake handshake_;
    RtmpChunkReader reader_;
    RtmpChunkWriter writer_;
    Phase phase_ = Phase::kHandshake;
    Phase ended_in_ = Phase::kHandshake;
    const char* why_ = "";
    bool by_server_ = false;
    uint64_t deadline_ms_ = 0;
    uint64_t now_ms_ = 0;
    uint32_t ack_window_ = 0;
    uint64_t acked_ = 0;
    uint32_t sent_window_ = 0;
    uint32_t stream_id_ = 0;
    // A command body being built; kept to spare an allocation per command.
    std::vector<uint8_t> scratch_;
};
