#pragma once
// The RTSP client's protocol as a machine without I/O. Each input (the
// connection came up, an answer or a server request arrived, the sockets
// asked for were opened or not, a second passed, the owner wants PLAY again
// or TEARDOWN) changes the session values and returns one step: the wire
// text to write, the sockets to open, the events to report, and whether the
// session is over. The client applies the step; the machine never touches
// a socket, a thread or a callback.
//
// The caller serialises all inputs (the client holds its session lock).

#include "rtsp/rtsp_session.h"

#include <cstdint>
#include <iterator>
#include <string>

struct RTSP_MSG;

// The clocks a step reads.
struct RtspClock {
    uint64_t mono_ms = 0;  // monotonic milliseconds (answer time-outs)
    int64_t uptime_s = 0;  // seconds (keep-alive interval)
};

// Sockets for one media entry. Unicast: an RTP socket at `port` on the
// wildcard address of the server's family and an RTCP socket at port + 1.
// Multicast: both join `group` at `port` and port + 1.
struct RtspSocketOpen {
    int index = -1; // media entry; -1: nothing to open
    bool multicast = false;
    uint16_t port = 0;
    char group[32] {};
    // A port taken by another program is skipped without a line (a long
    // search would fill the log); the search reports itself instead.
    bool quiet = false;
};

struct RtspStep {
    std::string out; // rendered messages, in order; written whole
    int events[8] {}; // RTSP_EVT_* or kRcuaDeferredVideoParams, in order
    int event_count = 0;
    RtspSocketOpen open; // answered by RtspMachine::sockets_opened
    bool end = false;    // the session is over; `out` is empty then
    // With `end`: a TEARDOWN for the server, written (with the short wait
    // of a stop) before the connection is closed, so that a server which
    // keeps a mount or a session does not hold it for a client that left.
    std::string farewell;

    void event(int e)
    {
        if (event_count < static_cast<int>(std::size(events))) {
            events[event_count++] = e;
        }
    }
    // Appends a later step of the same input.
    void merge(const RtspStep& next);
};

class RtspMachine {
public:
    RtspMachine() = default;
    // The SRTP sessions and the stream description the values own go with it.
    ~RtspMachine() { reset(); }
    RtspMachine(const RtspMachine&) = delete;
    RtspMachine& operator=(const RtspMachine&) = delete;

    RcuaSession s;

    // Back to a fresh session (frees what the values own); the answer
    // time-out chosen by the owner stays.
    void reset();
    void set_answer_timeout_ms(uint32_t ms) { answer_timeout_ms_ = ms; }
    uint32_t answer_timeout_ms() const { return answer_timeout_ms_; }

    // The control connection to `addr` is up: OPTIONS.
    RtspStep connected(const RCUA_SERVER_ADDR& addr, bool encrypted, const RtspClock& now);
    // One parsed message from the server. Answers are matched to the
    // requests in flight by CSeq; server requests are answered.
    RtspStep on_message(RTSP_MSG* msg, const RtspClock& now);
    // The outcome of the last step's `open`. On success the descriptors are
    // already in the entry; `ok` false asks for another port or ends.
    RtspStep sockets_opened(int index, bool ok, const RtspClock& now);
    // Once a second: `input` tells whether anything arrived since the last
    // tick. Reports idleness, ends a session whose answer is overdue, and
    // sends the keep-alive.
    RtspStep tick(const RtspClock& now, bool input);
    // An RTCP packet arrived for media entry `index`: a BYE on every medium
    // of a played session ends it (the source stopped or restarts its
    // stream; waiting for the no-data time-out would only leave a gap).
    RtspStep on_rtcp(int index, const uint8_t* data, int len);
    // The owner starts a running play session again: PLAY.
    RtspStep play_again();
    // TEARDOWN, unless the connection is already gone. The session goes
    // back to idle either way.
    RtspStep teardown(bool link_down);

    // The URL the server redirected the session to (3xx to OPTIONS,
    // DESCRIBE or ANNOUNCE with a Location), set when the session ended on
    // it; empty otherwise. At most kMaxRedirectHops are followed per start.
    const std::string& redirect_url() const { return redirect_url_; }
    // The client connects to redirect_url() next: the session goes back to
    // where it was before connecting, with the media entries the owner
    // filled, and the credentials only when `keep_credentials`.
    void restart_for_redirect(bool keep_credentials);

private:
    enum class Pending { None, UnicastSetup, MulticastAnswer };

    bool handle_answer(RTSP_MSG* msg, const RtspClock& now, RtspStep& step);
    bool answer_request(const RTSP_MSG* msg, RtspStep& step);
    bool unauthorized(RTSP_MSG* msg, const RtspClock& now, RtspStep& step);
    bool redirected(const RTSP_MSG* msg);
    std::string current_url() const;
    bool describe_answer(RTSP_MSG* msg, const RtspClock& now, RtspStep& step);
    bool setup_answer(RTSP_MSG* msg, int index, const RtspClock& now, RtspStep& step);
    bool setup_done(int index, const RtspClock& now, RtspStep& step);
    bool play_answer(RTSP_MSG* msg, const RtspClock& now, RtspStep& step);
    bool setup_next_from(int first, const RtspClock& now, RtspStep& step);
    bool setup_channel(int index, const RtspClock& now, RtspStep& step);
    bool unicast_sockets(int index, const RtspClock& now, RtspStep& step);
    bool send_state_request(const RtspClock& now, RtspStep& step);
    void expect_answer(uint32_t seq);
    bool take_answer(const RTSP_MSG* msg);
    void finish(RtspStep& step, bool go_on);
    // Ends the session on `step` after a failure while the connection is
    // still usable: a TEARDOWN goes with it once the server holds anything.
    void fail_with_teardown(RtspStep& step);
    // Takes the session id (and its time-out) of an answer that has one.
    void take_session(const RTSP_MSG* msg);

    uint32_t answer_timeout_ms_ = kRtspAnswerTimeoutMs;
    Pending pending_ = Pending::None;
    int pending_index_ = -1;
    int port_attempts_ = 0;
    std::string redirect_url_;
    int redirect_hops_ = 0;
    uint16_t first_port_ = 0; // the first port tried for the pending entry
};
