// The client's side of an RTMP connection; see rtmp_session.h.
#include "rtmp/rtmp_session.h"

#include "rtmp/amf0.h"

#include <string_view>

namespace {

// Transaction numbers of the commands whose answers matter.
constexpr double kTxnConnect = 1;
constexpr double kTxnCreateStream = 2;
// Replies to this number and to kTxnPlay fall through on_result(); progress of the play is learned
// from onStatus instead.
constexpr double kTxnFcSubscribe = 3;
constexpr double kTxnPlay = 4;

// Chunk streams for what we send (2 is for control messages).
constexpr uint32_t kCsControl = 2;
constexpr uint32_t kCsCommand = 3;
constexpr uint32_t kCsStream = 8;

// The window we ask the server to acknowledge in.
constexpr uint32_t kOurWindow = 2500000;

enum : uint16_t { kUcStreamBegin = 0, kUcSetBufferLength = 3, kUcPingRequest = 6, kUcPingResponse = 7 };

// Reads four bytes unconditionally, so callers check the length of the body first.
uint32_t be32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8
        | p[3];
}

void put32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

bool starts_with(std::string_view s, std::string_view prefix)
{
    // substr() stops at the end of a shorter text, which then compares unequal.
    return s.substr(0, prefix.size()) == prefix;
}

} // namespace

RtmpSession::RtmpSession(const RtmpUrl& url, const Options& options)
    : url_(url)
    , options_(options)
    , reader_(options.limits)
{
}

// Must come before the first feed(): it puts the client's handshake bytes in `out`, which the
// caller has to send before the server answers.
void RtmpSession::start(uint64_t now_ms, std::vector<uint8_t>& out)
{
    now_ms_ = now_ms;
    wait(now_ms);
    handshake_.hello(out);
}

bool RtmpSession::tick(uint64_t now_ms)
{
    now_ms_ = now_ms;
    if (phase_ == Phase::kEnded) {
        return false;
    }
    // The deadline itself still counts as in time; only a later clock ends the session.
    if (now_ms > deadline_ms_) {
        // The text is chosen from phase_ before end() replaces it with kEnded.
        end(phase_ == Phase::kPlaying ? "no message from the server in time" : "no answer from the server in time");
        return false;
    }
    return true;
}

RtmpSession::Result RtmpSession::end(const char* why, bool by_server)
{
    // Only the first reason is kept, along with the phase it struck in; later calls just return
    // kEnded, so callers can return end() directly.
    if (phase_ != Phase::kEnded) {
        ended_in_ = phase_;
        phase_ = Phase::kEnded;
        why_ = why;
        by_server_ = by_server;
    }
    return Result::kEnded;
}

// Drives the session from received bytes: handshake first, then chunks into messages, with answers
// appended to `out` on the way. It returns at each media message because the body is lent by
// reader_ and the next read may overwrite it. The caller uses it, then calls again with the bytes
// after `used`.
RtmpSession::Result RtmpSession::feed(std::span<const uint8_t> in, size_t& used, uint64_t now_ms,
    std::vector<uint8_t>& out, RtmpMessage& media)
{
    used = 0;
    now_ms_ = now_ms;
    if (phase_ == Phase::kEnded) {
        return Result::kEnded;
    }
    if (phase_ == Phase::kHandshake) {
        const RtmpHandshake::Result r = handshake_.feed(in, used, out);
        if (r == RtmpHandshake::Result::kFailed) {
            return end(handshake_.error());
        }
        if (r == RtmpHandshake::Result::kNeedMore) {
            return Result::kNeedMore;
        }
        // The handshake ends after 1 + 2 * 1536 = 3073 bytes. If 3100 arrive at once, the other 27
        // go straight on to the chunk loop below.
        phase_ = Phase::kConnect;
        wait(now_ms);
        send_connect(out);
    }
    while (used < in.size()) {
        size_t n = 0;
        RtmpMessage msg;
        const RtmpChunkReader::Result r = reader_.read(in.subspan(used), n, msg);
        used += n;
        // Done before the result is looked at, so bytes of an incomplete message count towards the
        // window too.
        maybe_ack(out);
        if (r == RtmpChunkReader::Result::kFailed) {
            return end(reader_.error());
        }
        if (r == RtmpChunkReader::Result::kNeedMore) {
            return Result::kNeedMore;
        }
        // kNeedMore from message() only means there is nothing for the caller, so the loop goes on
        // with the remaining bytes.
        const Result m = message(msg, out);
        if (m == Result::kMedia) {
            wait(now_ms);
            media = msg;
            return m;
        }
        if (m == Result::kEnded) {
            return m;
        }
    }
    return Result::kNeedMore;
}

void RtmpSession::maybe_ack(std::vector<uint8_t>& out)
{
    const uint64_t read = reader_.bytes_read();
    // Nothing is acknowledged until the server has announced a window; after that, once at least
    // that many bytes came in since the last acknowledgement.
    if (ack_window_ == 0 || read - acked_ < ack_window_) {
        return;
    }
    acked_ = read;
    uint8_t b[4];
    // The field has 32 bits, so the running total wraps: 4294967396 bytes are reported as 100.
    put32(b, static_cast<uint32_t>(read));
    send_control(out, RTMP_MSG_ACK, b);
}

// Sorts a message by type. Protocol control and commands are dealt with inside the session; audio,
// video and data are the only types that reach the caller, and unknown types are dropped.
RtmpSession::Result RtmpSession::message(const RtmpMessage& msg, std::vector<uint8_t>& out)
{
    switch (msg.header.type) {
    case RTMP_MSG_SET_CHUNK_SIZE:
    case RTMP_MSG_ABORT:
    case RTMP_MSG_ACK:
    case RTMP_MSG_USER_CONTROL:
    case RTMP_MSG_WINDOW_ACK_SIZE:
    case RTMP_MSG_SET_PEER_BANDWIDTH:
        return control(msg, out);
    case RTMP_MSG_COMMAND:
        return command(msg.body, out);
    case RTMP_MSG_COMMAND_AMF3:
        // An AMF3 command message starts with a format byte; the values that
        // follow are AMF0.
        return msg.body.empty() ? Result::kNeedMore : command(msg.body.subspan(1), out);
    case RTMP_MSG_AUDIO:
    case RTMP_MSG_VIDEO:
    case RTMP_MSG_DATA:
        // Media before the play started belongs to no stream of ours.
        return phase_ == Phase::kPlaying ? Result::kMedia : Result::kNeedMore;
    default:
        return Result::kNeedMore;
    }
}

RtmpSession::Result RtmpSession::control(const RtmpMessage& msg, std::vector<uint8_t>& out)
{
    const std::span<const uint8_t> b = msg.body;
    switch (msg.header.type) {
    case RTMP_MSG_SET_CHUNK_SIZE:
        // With the top bit masked off, zero is the only value set_chunk_size() can still refuse:
        // 0x80000000 becomes 0 and ends the session. Going on with a wrong size would lose the
        // chunk boundaries.
        if (b.size() < 4 || !reader_.set_chunk_size(be32(b.data()) & 0x7FFFFFFF)) {
            return end("the server set a chunk size out of range");
        }
        break;
    case RTMP_MSG_ABORT:
        if (b.size() >= 4) {
            reader_.abort(be32(b.data()));
        }
        break;
    case RTMP_MSG_WINDOW_ACK_SIZE:
        if (b.size() >= 4) {
            // A window of zero turns acknowledgements off again in maybe_ack().
            ack_window_ = be32(b.data());
        }
        break;
    case RTMP_MSG_SET_PEER_BANDWIDTH:
        // Told how much it may send unacknowledged, a peer answers with the
        // window it wants acknowledged, when that changed.
        if (b.size() >= 4 && sent_window_ != kOurWindow) {
            uint8_t w[4];
            put32(w, kOurWindow);
            send_control(out, RTMP_MSG_WINDOW_ACK_SIZE, w);
            // Remembered so that repeated bandwidth messages get no further answer.
            sent_window_ = kOurWindow;
        }
        break;
    case RTMP_MSG_USER_CONTROL:
        // A ping is a two-byte event and a four-byte value, which goes back unchanged in the
        // response.
        if (b.size() >= 6 && (static_cast<uint16_t>(b[0] << 8 | b[1]) == kUcPingRequest)) {
            user_control(out, kUcPingResponse, be32(b.data() + 2), nullptr);
        }
        break;
    default:
        break;
    }
    return Result::kNeedMore;
}

// Control messages travel on chunk stream 2 and message stream 0, with timestamp 0.
void RtmpSession::send_control(std::vector<uint8_t>& out, uint8_t type, std::span<const uint8_t> body)
{
    writer_.write(out, kCsControl, type, 0, 0, body);
}

// Builds the event code, then `a`, then `b` if given: 6 bytes for a ping response, 10 for a buffer
// length with its stream id and milliseconds.
void RtmpSession::user_control(std::vector<uint8_t>& out, uint16_t event, uint32_t a, const uint32_t* b)
{
    uint8_t body[10] = { static_cast<uint8_t>(event >> 8), static_cast<uint8_t>(event) };
    put32(body + 2, a);
    size_t n = 6;
    if (b != nullptr) {
        put32(body + 6, *b);
        n = 10;
    }
    send_control(out, RTMP_MSG_USER_CONTROL, std::span<const uint8_t>(body, n));
}

// Sends what scratch_ holds. Callers clear and fill it first; the bytes are copied into `out` at
// once, so it can be reused for the next command.
void RtmpSession::send_command(std::vector<uint8_t>& out, uint32_t chunk_stream, uint32_t stream_id)
{
    writer_.write(out, chunk_stream, RTMP_MSG_COMMAND, stream_id, 0, scratch_);
}

void RtmpSession::send_connect(std::vector<uint8_t>& out)
{
    // The writer only appends, so without this an earlier command would be sent again in front of
    // the new one.
    scratch_.clear();
    amf0::Writer w(scratch_);
    w.string("connect");
    w.number(kTxnConnect);
    // The connect properties follow the transaction number as one object. Each key needs exactly
    // one value after it, and object_end() must close the list, as the server could not parse it
    // otherwise.
    w.object_begin();
    w.key("app");
    w.string(url_.app);
    w.key("flashVer");
    w.string(url_.flash_ver);
    w.key("tcUrl");
    w.string(url_.tc_url);
    w.key("fpad");
    w.boolean(false);
    w.key("capabilities");
    w.number(15);
    w.key("audioCodecs");
    w.number(3191);
    w.key("videoCodecs");
    w.number(252);
    w.key("videoFunction");
    w.number(1);
    w.object_end();
    send_command(out, kCsCommand, 0);
}

// Reads only the name and the transaction number, then passes the whole body on; on_result() and
// on_status() start again from the first value with readers of their own.
RtmpSession::Result RtmpSession::command(std::span<const uint8_t> body, std::vector<uint8_t>& out)
{
    amf0::Reader r(body);
    amf0::Value name;
    amf0::Value txn;
    if (!r.next(name) || name.type != amf0::kString) {
        // A command that cannot be read is ignored, as any unknown one.
        return Result::kNeedMore;
    }
    if (!r.next(txn) || txn.type != amf0::kNumber) {
        // Zero matches none of our transaction numbers. The reset also covers a date, which fills
        // in `number` without being of type kNumber.
        txn.number = 0;
    }
    if (name.text == "_result" || name.text == "_error") {
        return on_result(name.text == "_result", txn.number, body, out);
    }
    if (name.text == "onStatus") {
        return on_status(body);
    }
    if (name.text == "close") {
        // The end is put down to the server only if the stream was already playing; before that it
        // counts as a failed start.
        return end("the server closed the stream", phase_ == Phase::kPlaying);
    }
    return Result::kNeedMore;
}

// Moves the session on when the server answers: the connect reply leads to createStream, and its
// reply leads to play. Each reply must fit both its number and the current phase, so a repeated or
// late one changes nothing.
RtmpSession::Result RtmpSession::on_result(bool ok, double txn, std::span<const uint8_t> body,
    std::vector<uint8_t>& out)
{
    // Comparing doubles exactly works here, as small whole numbers have an exact representation.
    if (txn == kTxnConnect && phase_ == Phase::kConnect) {
        if (!ok) {
            return end("the server refused connect");
        }
        uint8_t w[4];
        put32(w, kOurWindow);
        // Sent whatever sent_window_ says, and recorded there so that a later bandwidth message is
        // not answered with the same window.
        send_control(out, RTMP_MSG_WINDOW_ACK_SIZE, w);
        sent_window_ = kOurWindow;
        // A short buffer for stream 0 until the play asks for its own.
        const uint32_t short_buffer = 300;
        user_control(out, kUcSetBufferLength, 0, &short_buffer);
        scratch_.clear();
        amf0::Writer w1(scratch_);
        w1.string("createStream");
        w1.number(kTxnCreateStream);
        w1.null();
        send_command(out, kCsCommand, 0);
        // Live streams on some servers are only sent to subscribers.
        scratch_.clear();
        amf0::Writer w2(scratch_);
        w2.string("FCSubscribe");
        w2.number(kTxnFcSubscribe);
        w2.null();
        w2.string(url_.stream);
        send_command(out, kCsCommand, 0);
        // createStream and FCSubscribe go out together, but only the answer to createStream moves
        // the session beyond this phase.
        phase_ = Phase::kCreateStream;
        wait(now_ms_);
        return Result::kNeedMore;
    }
    if (txn == kTxnCreateStream && phase_ == Phase::kCreateStream) {
        amf0::Reader r(body);
        amf0::Value v;
        // name, transaction, command object (null), stream id
        amf0::Value id;
        // The chain stops at the first value that cannot be read. The three values before the id
        // are read only to get past them.
        const bool read = r.next(v) && r.next(v) && r.next(v) && r.next(id) && id.type == amf0::kNumber;
        // The range is tested before the cast, which is undefined for a double that does not fit.
        // Written as a negated range, it refuses NaN as well as -1 and 4294967296.
        if (!ok || !read || !(id.number >= 0 && id.number < 4294967296.0)) {
            return end("the server refused createStream");
        }
        stream_id_ = static_cast<uint32_t>(id.number);
        scratch_.clear();
        amf0::Writer w(scratch_);
        w.string("play");
        w.number(kTxnPlay);
        w.null();
        w.string(url_.stream);
        // Live only, from now on.
        w.number(-1000);
        // From here the id the server assigned is used, both as the message stream of the play
        // command and in the buffer length event.
        send_command(out, kCsStream, stream_id_);
        user_control(out, kUcSetBufferLength, stream_id_, &options_.buffer_ms);
        phase_ = Phase::kPlay;
        wait(now_ms_);
        return Result::kNeedMore;
    }
    // Answers to FCSubscribe and to what the server asked of itself do not
    // matter.
    return Result::kNeedMore;
}

// Acts on the `code` text of the information object. Messages without a readable code and codes
// not listed here leave the session as it is.
RtmpSession::Result RtmpSession::on_status(std::span<const uint8_t> body)
{
    amf0::Reader r(body);
    amf0::Value v;
    amf0::Value info;
    amf0::Value code;
    // name, transaction, null, information object
    if (!(r.next(v) && r.next(v) && r.next(v) && r.next(info)) || info.type != amf0::kObject
        || !amf0::find_member(info, "code", code) || code.type != amf0::kString) {
        return Result::kNeedMore;
    }
    // The text points into the message body, so it is valid only while that message is being
    // handled.
    const std::string_view c = code.text;
    // Accepted only after play was sent. It opens the gate in message(), which drops media in
    // every other phase.
    if (c == "NetStream.Play.Start" && phase_ == Phase::kPlay) {
        phase_ = Phase::kPlaying;
        wait(now_ms_);
        return Result::kNeedMore;
    }
    if (c == "NetStream.Play.Complete" || c == "NetStream.Play.Stop" || c == "NetStream.Play.UnpublishNotify") {
        // The stream is over: a new connection finds the next one.
        return end("the server ended the stream", phase_ == Phase::kPlaying);
    }
    if (starts_with(c, "NetStream.Failed") || starts_with(c, "NetStream.Play.Failed")
        || c == "NetStream.Play.StreamNotFound" || starts_with(c, "NetConnection.Connect.")) {
        // The prefix above matches every connect status, and this is the only one that is not a
        // refusal; the reply to connect itself is handled by on_result().
        if (c == "NetConnection.Connect.Success") {
            return Result::kNeedMore;
        }
        return end("the server refused the stream");
    }
    return Result::kNeedMore;
}
