// The client's RTMP session against a server played by the test: the
// command sequence up to a playing stream, the answers to control messages,
// and how it ends when the server refuses, goes quiet or ends the stream.

#include "rtmp/amf0.h"
#include "rtmp/rtmp_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Holds messages of both directions: sent() fills it with what the client wrote, feed() with media
// the session handed out. For media the command stays empty.
struct Sent {
    RtmpMessageHeader header;
    std::vector<uint8_t> body;
    std::string command; // the name, for command messages
};

// The server's half: answers the handshake, reads what the client sends,
// writes messages with a chunk size of its own.
class Server {
public:
    explicit Server(RtmpSession& session)
        : s_(session)
    {
        RtmpUrl url;
        // This sets only how the server splits its own messages. The client still reads 128-byte
        // chunks, RTMP's default, until up_to_playing() announces 4096, so anything written before
        // that must have a body of at most 128 bytes, as the short results and statuses do.
        writer_.set_chunk_size(4096);
    }

    // Runs the handshake; returns the client's C1.
    std::vector<uint8_t> handshake()
    {
        // Takes C0 and C1 together, 1 + 1536 bytes, and returns both, the version byte first.
        std::vector<uint8_t> c;
        s_.start(now, c);
        EXPECT_EQ(c.size(), 1537u);
        EXPECT_EQ(c[0], 3);
        // S0, S1 and S2 in one go. S2 is the same filler, not an echo of C1, so the session is
        // expected to go on without a matching echo.
        std::vector<uint8_t> s(1 + 2 * 1536, 0x11);
        s[0] = 3;
        feed(s);
        // C2 echoes S1.
        EXPECT_GE(out_.size(), 1536u);
        EXPECT_EQ(std::vector<uint8_t>(out_.begin(), out_.begin() + 1536), std::vector<uint8_t>(s.begin() + 1, s.begin() + 1537));
        // C2 is not a chunk. It has to go before sent() runs, or reader_ would take it for chunk
        // headers; what follows it, the connect command, stays.
        out_.erase(out_.begin(), out_.begin() + 1536);
        return c;
    }

    // Server bytes into the session; media messages are collected.
    RtmpSession::Result feed(const std::vector<uint8_t>& bytes)
    {
        // One call to the session may take only part of the input, so the loop goes on from what
        // was used. Bytes left over at a break are not kept for the next call, so callers pass
        // whole messages. The result is that of the last call: a test expecting kMedia must put
        // the media message last.
        size_t at = 0;
        RtmpSession::Result r = RtmpSession::Result::kNeedMore;
        while (at < bytes.size()) {
            size_t used = 0;
            RtmpMessage m;
            r = s_.feed(std::span<const uint8_t>(bytes).subspan(at), used, now, out_, m);
            at += used;
            if (r == RtmpSession::Result::kMedia) {
                media.push_back({ m.header, std::vector<uint8_t>(m.body.begin(), m.body.end()), "" });
            } else if (r == RtmpSession::Result::kEnded || used == 0) {
                break;
            }
        }
        return r;
    }

    // What the client sent since the last call.
    std::vector<Sent> sent()
    {
        std::vector<Sent> all;
        size_t at = 0;
        size_t used = 0;
        RtmpMessage m;
        // reader_ lives as long as the server because later chunk headers may lean on earlier ones
        // of the same chunk stream. Its chunk size is never changed here, so the client's messages
        // are read at the size the reader starts with.
        while (reader_.read(std::span<const uint8_t>(out_).subspan(at), used, m) == RtmpChunkReader::Result::kMessage) {
            at += used;
            Sent s { m.header, std::vector<uint8_t>(m.body.begin(), m.body.end()), "" };
            if (m.header.type == RTMP_MSG_COMMAND) {
                amf0::Reader r(m.body);
                amf0::Value v;
                // The first AMF0 value of a command message is its name.
                if (r.next(v)) {
                    s.command = std::string(v.text);
                }
            }
            all.push_back(std::move(s));
        }
        // The read that ended the loop may also have consumed bytes, which the reader now holds.
        // Without this they would be fed to it twice.
        at += used;
        out_.erase(out_.begin(), out_.begin() + static_cast<long>(at));
        return all;
    }

    std::vector<uint8_t> message(uint32_t cs, uint8_t type, uint32_t stream, const std::vector<uint8_t>& body)
    {
        std::vector<uint8_t> w;
        // The timestamp is 0 for every message the server sends.
        writer_.write(w, cs, type, stream, 0, body);
        return w;
    }
    // Control messages travel on chunk stream 2 and message stream 0, as RTMP prescribes.
    std::vector<uint8_t> control(uint8_t type, std::vector<uint8_t> body) { return message(2, type, 0, body); }
    // The transaction number must be that of the command being answered: 1 for connect, 2 for
    // createStream. Only the createStream answer carries an id, the message stream 1 that play and
    // the statuses then use.
    std::vector<uint8_t> result(bool ok, double txn, bool with_id)
    {
        std::vector<uint8_t> b;
        amf0::Writer w(b);
        w.string(ok ? "_result" : "_error");
        w.number(txn);
        w.null();
        if (with_id) {
            w.number(1);
        }
        return message(3, RTMP_MSG_COMMAND, 0, b);
    }
    std::vector<uint8_t> status(const char* code)
    {
        std::vector<uint8_t> b;
        amf0::Writer w(b);
        w.string("onStatus");
        w.number(0);
        w.null();
        w.object_begin();
        w.key("level");
        // The level is "status" even for a failure such as StreamNotFound, so only the code tells
        // the session what happened.
        w.string("status");
        w.key("code");
        w.string(code);
        w.object_end();
        return message(5, RTMP_MSG_COMMAND, 1, b);
    }

    // The client's commands up to the play; the server answers each.
    void up_to_playing()
    {
        handshake();
        auto s = sent();
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(s[0].command, "connect");
        amf0::Reader r(s[0].body);
        amf0::Value v;
        amf0::Value obj;
        // Skips the name and the transaction number to reach the command object.
        ASSERT_TRUE(r.next(v) && r.next(v) && r.next(obj));
        amf0::Value app;
        amf0::Value tc;
        ASSERT_TRUE(amf0::find_member(obj, "app", app) && amf0::find_member(obj, "tcUrl", tc));
        EXPECT_EQ(app.text, "live");
        EXPECT_EQ(tc.text, "rtmp://127.0.0.1:1935/live");
        // 0x1000 is 4096, the size writer_ already uses. From here on larger bodies can be sent.
        feed(control(RTMP_MSG_SET_CHUNK_SIZE, { 0, 0, 0x10, 0 }));
        feed(result(true, 1, false));
        s = sent();
        std::vector<std::string> commands;
        for (const Sent& m : s) {
            if (!m.command.empty()) {
                commands.push_back(m.command);
            }
        }
        // Both go out on the connect result. FCSubscribe gets no answer, and play must follow all
        // the same.
        EXPECT_EQ(commands, (std::vector<std::string> { "createStream", "FCSubscribe" }));
        feed(result(true, 2, true));
        s = sent();
        ASSERT_FALSE(s.empty());
        EXPECT_EQ(s[0].command, "play");
        EXPECT_EQ(s[0].header.stream_id, 1u);
        ASSERT_EQ(s.size(), 2u);
        // Set Buffer Length for stream 1.
        EXPECT_EQ(s[1].header.type, RTMP_MSG_USER_CONTROL);
        // Event 3, stream id 1, then the length in milliseconds: 0x02255100 is 36,000,000, ten
        // hours.
        EXPECT_EQ(s[1].body, (std::vector<uint8_t> { 0, 3, 0, 0, 0, 1, 0x02, 0x25, 0x51, 0x00 }));
        // Sending play is not enough: the phase stays kPlay until the server's Start status
        // arrives.
        EXPECT_EQ(s_.phase(), RtmpSession::Phase::kPlay);
        feed(status("NetStream.Play.Start"));
        EXPECT_TRUE(s_.playing());
    }

    // The clock handed to the session. It never moves by itself; tests pass later times to tick().
    uint64_t now = 1000;
    std::vector<Sent> media;

private:
    // Not owned: the session must outlive the server, so tests declare it first.
    RtmpSession& s_;
    RtmpChunkWriter writer_;
    RtmpChunkReader reader_;
    // Client bytes written by feed() and not yet taken by sent().
    std::vector<uint8_t> out_;
};

// The URL names no port, so the tcUrl checked in up_to_playing() shows the default 1935 filled in.
RtmpUrl cam()
{
    RtmpUrl url;
    EXPECT_TRUE(rtmp_url_parse("rtmp://127.0.0.1/live/cam", url));
    return url;
}

TEST(RtmpSessionTest, PlaysAndAnswersControlMessages)
{
    RtmpSession session(cam(), {});
    Server server(session);
    server.up_to_playing();
    // Media sent before the play started would have been dropped; now it
    // comes through, as do the window and the ping.
    server.feed(server.control(RTMP_MSG_WINDOW_ACK_SIZE, { 0, 0, 0x10, 0 }));
    // Event 6 is a ping; the answer is event 7 with the same four bytes.
    server.feed(server.control(RTMP_MSG_USER_CONTROL, { 0, 6, 1, 2, 3, 4 }));
    // 5000 bytes exceed the 4096-byte window, so an acknowledgement falls due, and also the chunk
    // size, so the picture arrives as chunks of 4096 and 904 bytes.
    const std::vector<uint8_t> picture(5000, 0x42);
    EXPECT_EQ(server.feed(server.message(6, RTMP_MSG_VIDEO, 1, picture)), RtmpSession::Result::kMedia);
    ASSERT_EQ(server.media.size(), 1u);
    EXPECT_EQ(server.media[0].body, picture);
    const auto s = server.sent();
    bool pong = false;
    bool ack = false;
    for (const Sent& m : s) {
        pong |= m.header.type == RTMP_MSG_USER_CONTROL && m.body == std::vector<uint8_t> { 0, 7, 1, 2, 3, 4 };
        ack |= m.header.type == RTMP_MSG_ACK;
    }
    EXPECT_TRUE(pong);
    EXPECT_TRUE(ack);
    EXPECT_EQ(server.feed(server.status("NetStream.Play.UnpublishNotify")), RtmpSession::Result::kEnded);
    EXPECT_TRUE(session.ended_by_server());
    // phase() reads kEnded once a session is over; ended_in() keeps the phase it was in before.
    EXPECT_EQ(session.ended_in(), RtmpSession::Phase::kPlaying);
}

TEST(RtmpSessionTest, MediaBeforeThePlayStartedIsDropped)
{
    RtmpSession session(cam(), {});
    Server server(session);
    server.handshake();
    // Only the handshake is done and connect is unanswered, so the message must not surface as
    // media.
    server.feed(server.message(6, RTMP_MSG_VIDEO, 1, { 0x17, 1 }));
    EXPECT_TRUE(server.media.empty());
}

struct EndCase {
    const char* name;
    // Drives the session to its end.
    void (*drive)(Server&, RtmpSession&);
    RtmpSession::Phase ended_in;
};

TEST(RtmpSessionTest, RefusalsAndSilenceEndTheSessionInTheirPhase)
{
    const EndCase cases[] = {
        { "wrong version", [](Server& s, RtmpSession& ss) {
             std::vector<uint8_t> c;
             ss.start(s.now, c);
             // Three bytes are enough: the version is refused without waiting for the whole of S1.
             s.feed({ 6, 0, 0 });
         }, RtmpSession::Phase::kHandshake },
        { "silent in the handshake", [](Server& s, RtmpSession& ss) {
             std::vector<uint8_t> c;
             ss.start(s.now, c);
             EXPECT_TRUE(ss.tick(s.now + 1000));
             // With a step of 2000 ms, 1000 ms of silence is tolerated and 2001 ms ends the
             // session, which tick() reports as false.
             EXPECT_FALSE(ss.tick(s.now + 2001));
         }, RtmpSession::Phase::kHandshake },
        { "connect refused", [](Server& s, RtmpSession&) {
             s.handshake();
             s.feed(s.result(false, 1, false));
         }, RtmpSession::Phase::kConnect },
        { "createStream refused", [](Server& s, RtmpSession&) {
             s.handshake();
             s.feed(s.result(true, 1, false));
             s.feed(s.result(false, 2, false));
         }, RtmpSession::Phase::kCreateStream },
        { "play never answered", [](Server& s, RtmpSession& ss) {
             s.handshake();
             s.feed(s.result(true, 1, false));
             s.feed(s.result(true, 2, true));
             EXPECT_FALSE(ss.tick(s.now + 2001));
         }, RtmpSession::Phase::kPlay },
        { "stream not found", [](Server& s, RtmpSession&) {
             s.handshake();
             s.feed(s.result(true, 1, false));
             s.feed(s.result(true, 2, true));
             s.feed(s.status("NetStream.Play.StreamNotFound"));
         }, RtmpSession::Phase::kPlay },
        { "no message while playing", [](Server& s, RtmpSession& ss) {
             s.up_to_playing();
             // Being in play does not lift the limit: silence counts against the same step_ms.
             EXPECT_FALSE(ss.tick(s.now + 2001));
         }, RtmpSession::Phase::kPlaying },
        { "chunk size zero", [](Server& s, RtmpSession&) {
             s.up_to_playing();
             s.feed(s.control(RTMP_MSG_SET_CHUNK_SIZE, { 0, 0, 0, 0 }));
         }, RtmpSession::Phase::kPlaying },
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        RtmpSession::Options options;
        options.step_ms = 2000;
        RtmpSession session(cam(), options);
        Server server(session);
        c.drive(server, session);
        EXPECT_EQ(session.phase(), RtmpSession::Phase::kEnded);
        EXPECT_EQ(session.ended_in(), c.ended_in);
        EXPECT_STRNE(session.ended_why(), "");
        // A refusal, even StreamNotFound, a timeout or a broken message does not count as ended by
        // the server; the UnpublishNotify in the test above does.
        EXPECT_FALSE(session.ended_by_server());
    }
}

TEST(RtmpSessionTest, UrlsNameServerApplicationAndStream)
{
    struct Case {
        const char* url;
        const char* host;
        int port;
        const char* app;
        const char* tc_url;
        const char* stream;
    };
    // The last path segment is the stream, query included, and what precedes it is the
    // application. tc_url always spells out the port and keeps the brackets of an IPv6 host, while
    // host drops them. Options after a space win over the path: playpath=cam replaces x, app=other
    // replaces live.
    const Case cases[] = {
        { "rtmp://h/live/cam", "h", 1935, "live", "rtmp://h:1935/live", "cam" },
        { "rtmps://h:8443/live/cam?key=1", "h", 8443, "live", "rtmps://h:8443/live", "cam?key=1" },
        { "rtmp://[::1]:1940/app/inst/s", "::1", 1940, "app/inst", "rtmp://[::1]:1940/app/inst", "s" },
        { "rtmp://h/live/x playpath=cam app=other", "h", 1935, "other", "rtmp://h:1935/other", "cam" },
        // The HTTP tunnels default to the web's ports.
        { "rtmps://h/live/cam", "h", 443, "live", "rtmps://h:443/live", "cam" },
        { "rtmpt://h/live/cam", "h", 80, "live", "rtmpt://h:80/live", "cam" },
        { "rtmpts://h/live/cam", "h", 443, "live", "rtmpts://h:443/live", "cam" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        RtmpUrl u;
        ASSERT_TRUE(rtmp_url_parse(c.url, u));
        EXPECT_EQ(u.host, c.host);
        EXPECT_EQ(u.port, c.port);
        EXPECT_EQ(u.app, c.app);
        EXPECT_EQ(u.tc_url, c.tc_url);
        EXPECT_EQ(u.stream, c.stream);
    }
    RtmpUrl u;
    // Refused: a path with no stream after the application, a port above 65535, and text with no
    // scheme.
    EXPECT_FALSE(rtmp_url_parse("rtmp://h/live", u));
    EXPECT_FALSE(rtmp_url_parse("rtmp://h:99999/live/cam", u));
    EXPECT_FALSE(rtmp_url_parse("nothing", u));
}

} // namespace
