// The RTSP client's protocol machine without a single socket: answers and
// server requests go in as wire text, and what comes out (the requests to
// write, the sockets to open, the events, the end of the session) is checked
// against tables of (state, input) → outcome.

#include "rtsp/rtsp_machine.h"

#include "base/log.h"
#include "base/net_buf.h"
#include "rtp/srtp_library.h"
#include "rtsp/port_alloc.h"
#include "rtsp/rtsp_msg.h"
#include "rtsp/rtsp_pull.h"
#include "rtsp/rtsp_rx_demux.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A test fills a Driver's session with prepare, calls start to get the opening OPTIONS written,
// and then plays the server by passing canned answers to input. input fills in the live CSeq,
// feeds the bytes through the receive demultiplexer and merges what the machine returns into one
// step, after which settle answers the step's socket requests. requests boils the written text
// down to the summaries the tables compare. Time stands still unless a test moves Driver::now, and
// the port counter is a global that the fixture resets before each test.
constexpr const char* kBase = "rtsp://127.0.0.1:8554/live";

// A counter like the process's: even ports from 40000, around a ring of
// g_ring_pairs pairs.
constexpr int kWholeRing = (65534 - 40000) / 2 + 1;
// A global, because the allocator is installed as a plain function. It is reset per test and not
// per Driver, so in a test that loops over rows a UDP row starts at the pair the row before left.
uint16_t g_next_port = 40000;
// PushUdpRing8 lowers this to 8, so that a search finding every port taken ends after eight failed
// opens rather than 12768.
int g_ring_pairs = kWholeRing;
uint16_t test_ports()
{
    const uint16_t p = g_next_port;
    g_next_port = static_cast<uint16_t>(g_next_port + 2);
    // With 8 pairs the bound is 40016, so the port handed out after 40014 is 40000 again. Without
    // this wrap a search would not meet its first port a second time.
    if (g_next_port >= 40000 + 2 * g_ring_pairs) {
        g_next_port = 40000;
    }
    return p;
}

// Replaces "{cseq}" by the CSeq of the request in flight and "{stale}" by
// the one before it.
std::string with_cseq(std::string text, uint32_t cseq)
{
    // The inner loop replaces every occurrence and ends because the digits put in contain no key.
    // With 3 in flight, "{cseq}" becomes 3 and "{stale}" 2; text that spells out its own number,
    // such as "CSeq: 99", passes unchanged.
    for (const auto& [key, value] : { std::pair<std::string, uint32_t> { "{cseq}", cseq }, { "{stale}", cseq - 1 } }) {
        for (size_t at; (at = text.find(key)) != std::string::npos;) {
            text.replace(at, key.size(), std::to_string(value));
        }
    }
    return text;
}

// Builds a server's answer that still holds the "{cseq}" placeholder. The constants below are made
// before any session exists, so the number can only be filled in when the answer is fed, and one
// constant can answer any request.
std::string reply(int status, const std::string& headers = "", const std::string& body = "")
{
    std::string t = "RTSP/1.0 " + std::to_string(status) + " X\r\nCSeq: {cseq}\r\n" + headers;
    // The length is taken from the body itself, so the demultiplexer finds the end of the message
    // however the SDP is edited. An answer without a body carries neither header.
    if (!body.empty()) {
        t += "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return t + "\r\n" + body;
}

// GET_PARAMETER in this list is what makes the keep-alive use that method; kOptionsNoGp further
// down is the same answer without it.
const std::string kOptionsOk = reply(200, "Public: OPTIONS, ANNOUNCE, SETUP, RECORD, GET_PARAMETER\r\n");
// It names no session, so it can answer ANNOUNCE or RECORD without touching the id in use.
const std::string kOk = reply(200);
// The timeout of 30 sets the keep-alive's pace: the timer table expects nothing after 24 seconds
// and a request after 25.
const std::string kSetupTcpOk = reply(200, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nSession: s77;timeout=30\r\n");
const std::string kSetupTcpOk2 = reply(200, "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\nSession: s77\r\n");
// server_port ends up as the medium's remote port. The next answer differs only in leaving it out,
// and over unicast UDP that ends the session, as there is nowhere to send to.
const std::string kSetupUdpOk = reply(200, "Transport: RTP/AVP;unicast;client_port=40000-40001;server_port=6970-6971\r\n"
                                           "Session: s77\r\n");
const std::string kSetupUdpNoServerPort = reply(200, "Transport: RTP/AVP;unicast;client_port=40000-40001\r\nSession: s77\r\n");
// The same nonce comes back on each refusal, so repeating this answer stands for a server that
// keeps rejecting the credentials.
const std::string kDigest = reply(401, "WWW-Authenticate: Digest realm=\"r\", nonce=\"n1\"\r\n");
const std::string kBasic = reply(401, "WWW-Authenticate: Basic realm=\"r\"\r\n");
// A scheme the machine has no answer for, so it must give up at once instead of repeating the
// request.
const std::string kNtlm = reply(401, "WWW-Authenticate: NTLM\r\n");
// The Content-Base ends in a slash, unlike kBase. "trackID=1" is therefore appended directly to
// it, and PLAY, the keep-alive and TEARDOWN of such a session carry the slash too.
const std::string kDescribeOk = reply(200, "Content-Base: rtsp://127.0.0.1:8554/live/\r\n",
    "v=0\r\ns=x\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=1\r\n");
// There is no Content-Base here and the control is absolute, so SETUP uses the control as it
// stands while PLAY goes to kBase without a trailing slash.
const std::string kDescribeMulticast = reply(200, "",
    "v=0\r\ns=x\r\nt=0 0\r\na=type:broadcast\r\nm=video 5000 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
    "a=control:rtsp://127.0.0.1:8554/live/v\r\n");
// The group address and its ports come from the server, so the socket is asked for on 5000 and the
// test's port counter is not used.
const std::string kSetupMcOk = reply(200, "Transport: RTP/AVP;multicast;destination=232.1.2.3;port=5000-5001\r\n"
                                          "Session: m1\r\n");
// Session lines only, with no "m=" line: a valid answer that leaves nothing to set up, which must
// end the session.
const std::string kDescribeEmpty = reply(200, "", "v=0\r\ns=x\r\nt=0 0\r\n");
// ctl goes into the SDP as it is and comes last, so a caller can append further attribute lines to
// it after a line break; the crypto test adds its key that way.
std::string describe_with_control(const std::string& ctl, const std::string& headers = "")
{
    return reply(200, headers, "v=0\r\ns=x\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:" + ctl + "\r\n");
}
// Video comes first and audio second, which fixes their media indices as 0 and 1. The parameter
// sets and the config value are read back by the test of the PLAY answer.
const std::string kDescribeAv = reply(200, "Content-Base: rtsp://127.0.0.1:8554/live/\r\n",
    "v=0\r\ns=x\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0LAHtkDxWhAAAADAEAAAAwDxYuS,aMuMsg==\r\n"
    "a=control:trackID=1\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\n"
    "a=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;config=1190\r\n"
    "a=control:trackID=2\r\n");
// The server picks channels 6-7 although the client asks for 0-1. The client must take them for
// the first medium and still propose 2-3 for the second.
const std::string kSetupServerChannels = reply(200, "Transport: RTP/AVP/TCP;unicast;interleaved=6-7\r\nSession: s9;timeout=20\r\n");

// The requests a step writes, one entry per message: its first line, then
// " | " and the header lines named in `keep`.
std::vector<std::string> requests(const std::string& out)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < out.size()) {
        // Each message needs its blank line, since both the head and the start of the next message
        // are measured from it. Empty input gives an empty list.
        const size_t head_end = out.find("\r\n\r\n", pos);
        const std::string head = out.substr(pos, head_end - pos);
        std::string summary = head.substr(0, head.find("\r\n"));
        // This order, not the order on the wire, is the order in a summary: Session comes before
        // Transport, and Authorization is last. Expected strings in the tables must follow it.
        for (const char* name : { "Session: ", "Transport: ", "Authorization: Basic", "Authorization: Digest" }) {
            // The line break in front ties the match to the start of a header line, so neither the
            // request line nor the middle of a value can match.
            const size_t at = head.find(std::string("\r\n") + name);
            if (at != std::string::npos) {
                // The head was cut before its blank line, so its last header has no line break and
                // this is npos. The count passed to substr is then very large, and substr stops at
                // the end of the text.
                const size_t end = head.find("\r\n", at + 2);
                const std::string line = head.substr(at + 2, end - at - 2);
                // Credentials are shortened to the scheme, so the tables need not contain an
                // encoded password or a digest computed at run time. Other headers are kept whole,
                // value included.
                summary += " | " + (std::strncmp(name, "Authorization", 13) == 0 ? std::string(name) : line);
            }
        }
        lines.push_back(summary);
        size_t next = head_end + 4;
        // ANNOUNCE carries an SDP body. Unless it were skipped by its declared length, its lines
        // would be taken for the head of a further message.
        const size_t len_at = head.find("Content-Length: ");
        if (len_at != std::string::npos) {
            next += std::stoul(head.substr(len_at + 16));
        }
        pos = next;
    }
    return lines;
}

// Feeds wire text to the machine the way the client does: through the
// receive demultiplexer, one parsed message at a time.
class Driver final : private RtspRxSink {
public:
    RtspMachine m;
    // The two clocks move separately: tests advance mono_ms to make an answer overdue and uptime_s
    // to bring on a keep-alive, so either can be tried without the other.
    RtspClock now { 1000000, 1000 };
    std::vector<uint16_t> opened; // ports asked for, in order

    // What the client does with a step's socket requests: `results` says
    // which opens succeed, in order (missing ones succeed).
    RtspStep settle(RtspStep step, const std::vector<bool>& results)
    {
        // An index below 0 means that no socket is asked for. A failed open can lead to a request
        // for the next port, and so to another round. The cap of 16 stops a machine that would ask
        // forever; the longest search in the tables takes 12 opens.
        for (size_t i = 0; i < 16 && step.open.index >= 0 && !step.end; ++i) {
            const RtspSocketOpen open = step.open;
            opened.push_back(open.port);
            // The request is cleared before the machine is told the outcome, so a request found
            // after the merge is a new one. Left in place, the same open would be made again.
            step.open = RtspSocketOpen {};
            // With { false, true }, 40000 is reported as taken and 40002 as opened. An empty list
            // lets every open succeed.
            const bool ok = i < results.size() ? results[i] : true;
            step.merge(m.sockets_opened(open.index, ok, now));
        }
        return step;
    }
    RtspStep input(const std::string& text, const std::vector<bool>& results = {})
    {
        // on_rtsp_message merges into this member, so what an earlier input left must go first or
        // its requests and events would be counted again.
        step_ = RtspStep {};
        // The number is read before feeding, because handling the answer normally sends the next
        // request and moves it on.
        const std::string wire = with_cseq(text, m.s.cseq);
        const int r = demux_.feed(reinterpret_cast<const uint8_t*>(wire.data()), static_cast<int>(wire.size()));
        // A step that ends the session makes on_rtsp_message return false, and the demultiplexer
        // reports that as -1; otherwise it returns 2. This checks the hand-over between the two on
        // every input.
        EXPECT_EQ(r, step_.end ? -1 : 2);
        // Sockets are settled only after the whole text has been fed, so the returned step
        // includes the requests that had to wait for a port.
        return settle(step_, results);
    }
    RtspStep start() { return settle(m.connected(addr(), false, now), {}); }

private:
    // The port is stored twice, in host order for the machine and in network order inside the
    // socket address. Both match the 8554 in kBase.
    static RCUA_SERVER_ADDR addr()
    {
        RCUA_SERVER_ADDR a {};
        a.ipv4 = true;
        a.port = 8554;
        a.addr4.sin_family = AF_INET;
        a.addr4.sin_port = htons(8554);
        inet_pton(AF_INET, "127.0.0.1", &a.addr4.sin_addr);
        return a;
    }
    bool on_rtsp_message(RTSP_MSG* msg) override
    {
        // One input may hold several messages, so results are merged rather than assigned.
        step_.merge(m.on_message(msg, now));
        return !step_.end;
    }
    // No interleaved media passes through the Driver; the tests that need RTP or RTCP hand their
    // packets to the session directly.
    void on_interleaved_frame(uint8_t*, int) override { }
    bool is_resync_channel(uint8_t) const override { return false; }

    // One demultiplexer serves the Driver for its whole life and has the Driver itself as its
    // sink, so parsed messages come back to on_rtsp_message during feed.
    RtspRxDemux demux_ { *this };
    RtspStep step_;
};

// PushUdpRing8: over UDP, with a port counter whose ring is 8 pairs.
enum Setup { Push, PushUdp, PushUdpRing8, Pull, PullUdp, PullMulticast };

// Puts into the session what its owner would have set before connecting, so it has to run before
// start. The URLs are written directly, which keeps URL formatting out of these tests.
void prepare(RtspMachine& m, Setup setup)
{
    RcuaSession& s = m.s;
    std::strcpy(s.request_url, kBase);
    std::strcpy(s.host, "127.0.0.1");
    s.port = 8554;
    // Credentials are present in every setup, so a 401 leads to a retry and can fail only through
    // its scheme or through too many refusals.
    std::strcpy(s.auth.auth_name, "user");
    std::strcpy(s.auth.auth_pwd, "secret");
    if (setup == PushUdpRing8) {
        g_ring_pairs = 8;
        // Folded into PushUdp so that the flags below need no separate case; only the ring size
        // differs. That size stays at 8 until the fixture's next SetUp.
        setup = PushUdp;
    }
    s.flags.push = setup == Push || setup == PushUdp;
    // Both UDP setups and multicast leave this clear, so their first SETUP already asks for
    // sockets. With it set, UDP is reached only after a 461.
    s.flags.rtp_tcp = setup == Push || setup == Pull;
    s.flags.rtp_mc = setup == PullMulticast;
    // A publisher announces media of its own, whereas a player's entries stay empty here and are
    // filled from the DESCRIBE answer.
    if (s.flags.push) {
        // The control name becomes the end of the SETUP URL, which is why kV is kBase followed by
        // "/realvideo".
        std::strcpy(s.media[0].ctl, "realvideo");
        s.media[0].pt_count = 1;
        s.media[0].pt[0] = 96;
        std::strcpy(s.media[0].lines[0], "a=rtpmap:96 H264/90000");
        std::strcpy(s.media[1].ctl, "realaudio");
        s.media[1].pt_count = 1;
        s.media[1].pt[0] = 0;
        std::strcpy(s.media[1].lines[0], "a=rtpmap:0 PCMU/8000");
    }
}

// One row of the main table. start and the answers in before run first with all opens succeeding;
// opens, out, events and ports describe the one input after them. The strings in out have the form
// that requests makes.
struct Case {
    const char* name;
    Setup setup;
    std::vector<std::string> before; // answers that bring the session to its state
    std::string input;
    std::vector<bool> opens;         // outcome of each socket open asked for
    std::vector<std::string> out;    // requests written
    std::vector<int> events;
    std::vector<uint16_t> ports;     // sockets asked for, in order
    bool end;
    unsigned state; // afterwards (when the session goes on)
    // GoogleTest finds this by argument lookup and prints the row's name instead of dumping the
    // bytes of the struct.
    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

const std::string kV = std::string(kBase) + "/realvideo";
const std::string kA = std::string(kBase) + "/realaudio";
// Each list is named after the request left in flight: this one answers OPTIONS and ANNOUNCE, so
// the first SETUP is waiting. kToRecord leaves RECORD unanswered, and kToRecording answers that as
// well.
const std::vector<std::string> kToSetup0 = { kOptionsOk, kOk };
const std::vector<std::string> kToRecord = { kOptionsOk, kOk, kSetupTcpOk, kSetupTcpOk2 };
const std::vector<std::string> kToRecording = { kOptionsOk, kOk, kSetupTcpOk, kSetupTcpOk2, kOk };

// ports lists only what the row's own input asks for: UdpSetupWithServerPort shows 40002 alone
// because 40000 was opened by the answers before it. FreePortPastEightTaken has eleven failures,
// so it lands on 40000 + 2 * 11 = 40022. A refusal is retried three times with credentials and the
// fourth ends the session. Rows that end give 0 as the state, which is not compared. The table
// copies the constants above and must stay below them, since they are initialised in order of
// definition.
const Case kCases[] = {
    // The publication, step by step.
    { "OptionsThenAnnounce", Push, {}, kOptionsOk, {}, { "ANNOUNCE " + std::string(kBase) + " RTSP/1.0" }, {}, {},
        false, RCUA_STATE_ANNOUNCE },
    { "AnnounceThenFirstSetup", Push, { kOptionsOk }, kOk, {},
        { "SETUP " + kV + " RTSP/1.0 | Transport: RTP/AVP/TCP;unicast;interleaved=0-1;mode=record" }, {}, {}, false,
        RCUA_STATE_SETUP + 0 },
    { "SetupThenNextWithSession", Push, kToSetup0, kSetupTcpOk, {},
        { "SETUP " + kA + " RTSP/1.0 | Session: s77 | Transport: RTP/AVP/TCP;unicast;interleaved=2-3;mode=record" },
        {}, {}, false, RCUA_STATE_SETUP + 1 },
    { "LastSetupThenRecord", Push, { kOptionsOk, kOk, kSetupTcpOk }, kSetupTcpOk2, {},
        { "RECORD " + std::string(kBase) + " RTSP/1.0 | Session: s77" }, {}, {}, false, RCUA_STATE_RECORD },
    { "RecordAnswered", Push, kToRecord, kOk, {}, {}, { RTSP_EVT_MEDIA_READY }, {}, false, RCUA_STATE_RECORDING },
    { "RecordRefused", Push, kToRecord, reply(454), {}, {}, {}, {}, true, 0 },
    { "AnnounceRefused", Push, { kOptionsOk }, reply(403), {}, {}, {}, {}, true, 0 },
    // Credentials.
    { "DigestChallengeRetried", Push, {}, kDigest, {},
        { "OPTIONS " + std::string(kBase) + " RTSP/1.0 | Authorization: Digest" }, {}, {}, false,
        RCUA_STATE_OPTIONS },
    { "BasicChallengeRetried", Push, { kOptionsOk }, kBasic, {},
        { "ANNOUNCE " + std::string(kBase) + " RTSP/1.0 | Authorization: Basic" }, {}, {}, false,
        RCUA_STATE_ANNOUNCE },
    { "NoUsableSchemeGivesUp", Push, {}, kNtlm, {}, {}, { RTSP_EVT_AUTH_FAILED }, {}, true, 0 },
    { "FourthRefusalGivesUp", Push, { kBasic, kBasic, kBasic }, kBasic, {}, {}, { RTSP_EVT_AUTH_FAILED }, {}, true,
        0 },
    // Interleaving refused: UDP from then on, with a local port pair first.
    { "Refused461FallsBackToUdp", Push, kToSetup0, reply(461), {},
        { "SETUP " + kV + " RTSP/1.0 | Transport: RTP/AVP;unicast;client_port=40000-40001;mode=record" }, {},
        { 40000 }, false, RCUA_STATE_SETUP + 0 },
    { "TakenPortIsSkipped", PushUdp, { kOptionsOk }, kOk, { false, true },
        { "SETUP " + kV + " RTSP/1.0 | Transport: RTP/AVP;unicast;client_port=40002-40003;mode=record" }, {},
        { 40000, 40002 }, false, RCUA_STATE_SETUP + 0 },
    // The search goes round the counter's whole ring, and ends when it is
    // back at the first port tried.
    { "NoFreePortEnds", PushUdpRing8, { kOptionsOk }, kOk,
        { false, false, false, false, false, false, false, false }, {}, {},
        { 40000, 40002, 40004, 40006, 40008, 40010, 40012, 40014 }, true, 0 },
    { "FreePortPastEightTaken", PushUdp, { kOptionsOk }, kOk,
        { false, false, false, false, false, false, false, false, false, false, false },
        { "SETUP " + kV + " RTSP/1.0 | Transport: RTP/AVP;unicast;client_port=40022-40023;mode=record" }, {},
        { 40000, 40002, 40004, 40006, 40008, 40010, 40012, 40014, 40016, 40018, 40020, 40022 }, false,
        RCUA_STATE_SETUP + 0 },
    { "UdpSetupWithServerPort", PushUdp, { kOptionsOk, kOk }, kSetupUdpOk, {},
        { "SETUP " + kA + " RTSP/1.0 | Session: s77 | Transport: RTP/AVP;unicast;client_port=40002-40003;mode=record" },
        {}, { 40002 }, false, RCUA_STATE_SETUP + 1 },
    { "UdpSetupWithoutServerPortEnds", PushUdp, { kOptionsOk, kOk }, kSetupUdpNoServerPort, {}, {}, {}, {}, true,
        0 },
    // Answers that belong to no request in flight change nothing.
    { "StaleCSeqDropped", Push, { kOptionsOk }, "RTSP/1.0 200 OK\r\nCSeq: {stale}\r\n\r\n", {}, {}, {}, {}, false,
        RCUA_STATE_ANNOUNCE },
    { "UnknownCSeqDropped", Push, {}, "RTSP/1.0 200 OK\r\nCSeq: 99\r\n\r\n", {}, {}, {}, {}, false,
        RCUA_STATE_OPTIONS },
    { "AnswerWithoutCSeqIsTheOldest", Push, {}, "RTSP/1.0 200 OK\r\n\r\n", {},
        { "ANNOUNCE " + std::string(kBase) + " RTSP/1.0" }, {}, {}, false, RCUA_STATE_ANNOUNCE },
    // Requests from the server are answered whatever the state.
    { "ServerOptionsAnswered", Push, kToRecording, "OPTIONS * RTSP/1.0\r\nCSeq: 5\r\n\r\n", {},
        { "RTSP/1.0 200 OK | Session: s77" }, {}, {}, false, RCUA_STATE_RECORDING },
    { "ServerGetParameterAnswered", Push, kToSetup0, "GET_PARAMETER * RTSP/1.0\r\nCSeq: 9\r\n\r\n", {},
        { "RTSP/1.0 200 OK" }, {}, {}, false, RCUA_STATE_SETUP + 0 },
    { "OtherServerRequestRefused", Push, kToRecording, "ANNOUNCE * RTSP/1.0\r\nCSeq: 6\r\n\r\n", {},
        { "RTSP/1.0 501 Not Implemented | Session: s77" }, {}, {}, false, RCUA_STATE_RECORDING },
    // Playing.
    { "PullOptionsThenDescribe", Pull, {}, kOptionsOk, {}, { "DESCRIBE " + std::string(kBase) + " RTSP/1.0" }, {},
        {}, false, RCUA_STATE_DESCRIBE },
    { "DescribeThenSetupOfItsControl", Pull, { kOptionsOk }, kDescribeOk, {},
        { "SETUP rtsp://127.0.0.1:8554/live/trackID=1 RTSP/1.0 | Transport: RTP/AVP/TCP;unicast;interleaved=0-1" }, {},
        {}, false, RCUA_STATE_SETUP + 0 },
    { "DescribeWithoutMediaEnds", Pull, { kOptionsOk }, kDescribeEmpty, {}, {}, {}, {}, true, 0 },
    { "PullSetupThenPlay", Pull, { kOptionsOk, kDescribeOk }, kSetupTcpOk, {},
        { "PLAY rtsp://127.0.0.1:8554/live/ RTSP/1.0 | Session: s77" }, {}, {}, false, RCUA_STATE_PLAY },
    { "PlayAnswered", Pull, { kOptionsOk, kDescribeOk, kSetupTcpOk }, reply(200, "Session: s77\r\n"), {}, {},
        { RTSP_EVT_MEDIA_READY, kRcuaDeferredVideoParams }, {}, false, RCUA_STATE_PLAYING },
    { "MulticastSetupJoinsTheGroup", PullMulticast, { kOptionsOk, kDescribeMulticast }, kSetupMcOk, {},
        { "PLAY " + std::string(kBase) + " RTSP/1.0 | Session: m1" }, {}, { 5000 }, false, RCUA_STATE_PLAY },
    { "MulticastJoinFailureEnds", PullMulticast, { kOptionsOk, kDescribeMulticast }, kSetupMcOk, { false }, {}, {},
        { 5000 }, true, 0 },
    // Playing: refusals.
    { "DescribeNotFoundEnds", Pull, { kOptionsOk }, reply(404), {}, {}, {}, {}, true, 0 },
    { "PlayRefusedEnds", Pull, { kOptionsOk, kDescribeOk, kSetupTcpOk }, reply(454), {}, {}, {}, {}, true, 0 },
    { "PullSetupOverUdpRefusedEnds", PullUdp, { kOptionsOk, kDescribeOk }, reply(454), {}, {}, {}, {}, true, 0 },
    { "PullSetup461FallsBackToUdp", Pull, { kOptionsOk, kDescribeOk }, reply(461), {},
        { "SETUP rtsp://127.0.0.1:8554/live/trackID=1 RTSP/1.0 | Transport: RTP/AVP;unicast;client_port=40000-40001" },
        {}, { 40000 }, false, RCUA_STATE_SETUP + 0 },
    { "PullUdpSetupAsksForPorts", PullUdp, { kOptionsOk }, kDescribeOk, {},
        { "SETUP rtsp://127.0.0.1:8554/live/trackID=1 RTSP/1.0 | Transport: RTP/AVP;unicast;client_port=40000-40001" },
        {}, { 40000 }, false, RCUA_STATE_SETUP + 0 },
    // Playing: credentials asked for by DESCRIBE, then given.
    { "DescribeBasicChallengeRetried", Pull, { kOptionsOk }, kBasic, {},
        { "DESCRIBE " + std::string(kBase) + " RTSP/1.0 | Authorization: Basic" }, {}, {}, false,
        RCUA_STATE_DESCRIBE },
    { "DescribeDigestChallengeRetried", Pull, { kOptionsOk }, kDigest, {},
        { "DESCRIBE " + std::string(kBase) + " RTSP/1.0 | Authorization: Digest" }, {}, {}, false,
        RCUA_STATE_DESCRIBE },
    { "DescribeAfterDigestGoesOnWithIt", Pull, { kOptionsOk, kDigest }, kDescribeOk, {},
        { "SETUP rtsp://127.0.0.1:8554/live/trackID=1 RTSP/1.0 | Transport: RTP/AVP/TCP;unicast;interleaved=0-1 | "
          "Authorization: Digest" },
        {}, {}, false, RCUA_STATE_SETUP + 0 },
    { "DescribeAfterBasicGoesOnWithIt", Pull, { kOptionsOk, kBasic }, kDescribeOk, {},
        { "SETUP rtsp://127.0.0.1:8554/live/trackID=1 RTSP/1.0 | Transport: RTP/AVP/TCP;unicast;interleaved=0-1 | "
          "Authorization: Basic" },
        {}, {}, false, RCUA_STATE_SETUP + 0 },
    { "FourthDescribeRefusalGivesUp", Pull, { kOptionsOk, kDigest, kDigest, kDigest }, kDigest, {}, {},
        { RTSP_EVT_AUTH_FAILED }, {}, true, 0 },
    // Playing: where each medium is set up.
    { "AbsoluteControl", Pull, { kOptionsOk }, describe_with_control("rtsp://10.9.8.7:554/cam/track1"), {},
        { "SETUP rtsp://10.9.8.7:554/cam/track1 RTSP/1.0 | Transport: RTP/AVP/TCP;unicast;interleaved=0-1" }, {}, {},
        false, RCUA_STATE_SETUP + 0 },
    { "RelativeControlWithoutContentBase", Pull, { kOptionsOk }, describe_with_control("track1"), {},
        { "SETUP " + std::string(kBase) + "/track1 RTSP/1.0 | Transport: RTP/AVP/TCP;unicast;interleaved=0-1" }, {},
        {}, false, RCUA_STATE_SETUP + 0 },
    { "RelativeControlUnderContentBase", Pull, { kOptionsOk },
        describe_with_control("track1", "Content-Base: rtsp://127.0.0.1:8554/other/\r\n"), {},
        { "SETUP rtsp://127.0.0.1:8554/other/track1 RTSP/1.0 | Transport: RTP/AVP/TCP;unicast;interleaved=0-1" }, {},
        {}, false, RCUA_STATE_SETUP + 0 },
    { "StarControlIsTheBase", Pull, { kOptionsOk },
        describe_with_control("*", "Content-Base: rtsp://127.0.0.1:8554/other/\r\n"), {},
        { "SETUP rtsp://127.0.0.1:8554/other/ RTSP/1.0 | Transport: RTP/AVP/TCP;unicast;interleaved=0-1" }, {}, {},
        false, RCUA_STATE_SETUP + 0 },
    { "SecondMediumAfterTheFirst", Pull, { kOptionsOk, kDescribeAv }, kSetupServerChannels, {},
        { "SETUP rtsp://127.0.0.1:8554/live/trackID=2 RTSP/1.0 | Session: s9 | "
          "Transport: RTP/AVP/TCP;unicast;interleaved=2-3" },
        {}, {}, false, RCUA_STATE_SETUP + 1 },
};

class PoolsTest : public ::testing::Test {
protected:
    // The message pool is set up after the general buffers and released before them. A Driver
    // local to a test is gone before TearDown runs, so its session is released while the pools
    // still exist.
    void SetUp() override
    {
        ASSERT_TRUE(sys_buf_init(64));
        ASSERT_TRUE(rtsp_msg_buf_init(8));
        g_next_port = 40000;
        g_ring_pairs = kWholeRing;
        // Port numbers appear in the expected Transport headers, so they must come from a counter
        // with a known start and not from the process's own.
        rtsp_set_port_allocator(test_ports);
    }
    void TearDown() override
    {
        rtsp_set_port_allocator(nullptr);
        rtsp_msg_buf_deinit();
        sys_buf_deinit();
    }
};

class MachineTest : public PoolsTest, public ::testing::WithParamInterface<Case> { };

TEST_P(MachineTest, AnswerInStateGivesRequestsEventsAndSockets)
{
    const Case& tc = GetParam();
    Driver d;
    prepare(d.m, tc.setup);
    // Whatever the setup, a connection begins with a bare OPTIONS: no session and no credentials
    // yet, even though the latter are known.
    ASSERT_EQ(requests(d.start().out), std::vector<std::string> { "OPTIONS " + std::string(kBase) + " RTSP/1.0" });
    for (const std::string& answer : tc.before) {
        // If an earlier answer already ended the session, the row would be testing another state
        // than it claims, so the test stops here.
        ASSERT_FALSE(d.input(answer).end);
    }
    // Ports opened on the way to the state are dropped, leaving those that the input under test
    // causes.
    d.opened.clear();
    // Taken before the input, as this is the number of the request still in flight; the next
    // request must carry one more.
    const uint32_t cseq = d.m.s.cseq;
    const RtspStep step = d.input(tc.input, tc.opens);

    EXPECT_EQ(requests(step.out), tc.out);
    EXPECT_EQ(std::vector<int>(step.events, step.events + step.event_count), tc.events);
    EXPECT_EQ(d.opened, tc.ports);
    EXPECT_EQ(step.end, tc.end);
    if (!tc.end) {
        EXPECT_EQ(d.m.s.state, tc.state);
        // Every request written carries the next CSeq; nothing else moves it.
        const bool request_out = !tc.out.empty() && tc.out[0].rfind("RTSP/", 0) != 0;
        // An answer to the server also appears in out, but it begins with "RTSP/" and carries the
        // server's own CSeq. After "RTSP/1.0 200 OK" the counter therefore stays put, while after
        // "SETUP ..." it is one higher.
        EXPECT_EQ(d.m.s.cseq, request_out ? cseq + 1 : cseq);
        if (request_out) {
            EXPECT_NE(step.out.find("CSeq: " + std::to_string(cseq + 1) + "\r\n"), std::string::npos);
        }
    }
}

// The row's name becomes part of the test's name, so it must be unique in the table and made of
// letters and digits only.
INSTANTIATE_TEST_SUITE_P(Table, MachineTest, ::testing::ValuesIn(kCases),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The timer: idleness, overdue answers and the keep-alive.
struct TickCase {
    const char* name;
    Setup setup;
    std::vector<std::string> before;
    bool get_parameter; // the server's Public lists it
    uint64_t after_ms;  // since the last request
    int64_t after_s;
    std::vector<std::string> out;
    bool end;
    // Compared only in rows that end; the others leave it at 0.
    int end_event;
    friend void PrintTo(const TickCase& c, std::ostream* os) { *os << c.name; }
};

// Without GET_PARAMETER in the list, the keep-alive has to fall back to OPTIONS.
const std::string kOptionsNoGp = reply(200, "Public: OPTIONS, ANNOUNCE, SETUP, RECORD\r\n");

// The rows sit on both sides of two limits. With a timeout of 30, nothing is sent at 24 seconds
// and a keep-alive at 25. An unanswered request is overdue at exactly 10000 ms and not at 9999.
// The recording rows have no request in flight, so the 1000 ms they add make nothing overdue.
const TickCase kTicks[] = {
    { "QuietBeforeTheInterval", Push, kToRecording, true, 1000, 24, {}, false, 0 },
    { "KeepAliveWithGetParameter", Push, kToRecording, true, 1000, 25,
        { "GET_PARAMETER " + std::string(kBase) + " RTSP/1.0 | Session: s77" }, false, 0 },
    { "KeepAliveWithOptions", Push, { kOptionsNoGp, kOk, kSetupTcpOk, kSetupTcpOk2, kOk }, false, 1000, 25,
        { "OPTIONS " + std::string(kBase) + " RTSP/1.0 | Session: s77" }, false, 0 },
    { "OverdueBeforeRecordFailsTheConnect", Push, kToSetup0, true, 10000, 0, {}, true, RTSP_EVT_CONNECT_FAILED },
    { "NotYetOverdue", Push, kToSetup0, true, 9999, 0, {}, false, 0 },
};

class TickTest : public PoolsTest { };

TEST_F(TickTest, TimerTable)
{
    for (const TickCase& tc : kTicks) {
        // A new session for each row, so that no request in flight or timer carries over.
        Driver d;
        prepare(d.m, tc.setup);
        d.start();
        for (const std::string& answer : tc.before) {
            ASSERT_FALSE(d.input(answer).end) << tc.name;
        }
        d.now.mono_ms += tc.after_ms;
        d.now.uptime_s += tc.after_s;
        // The second argument says whether input has come since the last tick. It is true here to
        // keep the idle count out of these rows.
        const RtspStep step = d.m.tick(d.now, true);
        EXPECT_EQ(requests(step.out), tc.out) << tc.name;
        EXPECT_EQ(step.end, tc.end) << tc.name;
        if (tc.end) {
            EXPECT_EQ(d.m.s.end_event, tc.end_event) << tc.name;
        }
    }
}

TEST_F(TickTest, UnansweredKeepAliveEndsTheSessionWithEvent0)
{
    Driver d;
    prepare(d.m, Push);
    d.start();
    for (const std::string& answer : kToRecording) {
        ASSERT_FALSE(d.input(answer).end);
    }
    d.now.uptime_s += 25;
    // This tick puts one keep-alive in flight, and the test never answers it. Without that request
    // the later tick would find nothing overdue.
    ASSERT_EQ(requests(d.m.tick(d.now, true).out).size(), 1u);
    d.now.mono_ms += 10000;
    EXPECT_TRUE(d.m.tick(d.now, true).end);
    // The same 10000 ms limit gives RTSP_EVT_CONNECT_FAILED before the media are running. Once
    // recording has begun, the session counts as closed instead.
    EXPECT_EQ(d.m.s.end_event, RTSP_EVT_CLOSED);
}

TEST_F(TickTest, IdleIsReportedOnceAndItsEndToo)
{
    Driver d;
    prepare(d.m, Push);
    // The limit is three ticks without input. The loop makes four, then two with input, so an
    // event repeated on each tick would show up as an extra entry.
    d.m.s.rx_timeout_count = 3;
    std::vector<int> seen;
    for (const bool input : { false, false, false, false, true, true }) {
        const RtspStep step = d.m.tick(d.now, input);
        seen.insert(seen.end(), step.events, step.events + step.event_count);
    }
    EXPECT_EQ(seen, (std::vector<int> { RTSP_EVT_RX_IDLE, RTSP_EVT_DATA_RESUMED }));
}

TEST_F(TickTest, TeardownAndPlayAgain)
{
    Driver d;
    prepare(d.m, Pull);
    EXPECT_TRUE(d.m.teardown(false).out.empty()); // idle: nothing to end
    d.start();
    for (const std::string& answer : { kOptionsOk, kDescribeOk, kSetupTcpOk, reply(200, "Session: s77\r\n") }) {
        ASSERT_FALSE(d.input(answer).end);
    }
    // play_again repeats PLAY within the running session, with the URL and session id of the first
    // one.
    EXPECT_EQ(requests(d.m.play_again().out),
        std::vector<std::string> { "PLAY rtsp://127.0.0.1:8554/live/ RTSP/1.0 | Session: s77" });
    // With the connection lost there is nobody to write to, so no text comes out, but the state
    // must still return to idle.
    EXPECT_TRUE(d.m.teardown(true).out.empty()); // the connection is gone
    EXPECT_EQ(d.m.s.state, static_cast<unsigned>(RCUA_STATE_IDLE));

    Driver p;
    prepare(p.m, Push);
    p.start();
    // A stop by the owner writes a TEARDOWN even this early, while OPTIONS is unanswered. No
    // answer has named a session yet, so the header is there with an empty value.
    EXPECT_EQ(requests(p.m.teardown(false).out),
        std::vector<std::string> { "TEARDOWN " + std::string(kBase) + " RTSP/1.0 | Session: " });
}

// A session that fails on an answer while the connection works leaves a
// TEARDOWN for the server once the server holds anything for it.
struct FarewellCase {
    const char* name;
    Setup setup;
    std::vector<std::string> before;
    std::string input;
    std::vector<bool> opens;
    std::vector<std::string> farewell;
};

// SETUP answers that name no session. They show where the id comes from when an earlier answer
// gave one, and when none did.
const std::string kSetupNoSession = reply(200, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
const std::string kSetupNoSession2 = reply(200, "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n");

// The dividing line for a publisher is an accepted ANNOUNCE: from then on a failure leaves a
// TEARDOWN, even if its session id is still empty. A refused ANNOUNCE or DESCRIBE leaves none.
const FarewellCase kFarewells[] = {
    { "RecordRefused", Push, kToRecord, reply(454), {},
        { "TEARDOWN " + std::string(kBase) + " RTSP/1.0 | Session: s77" } },
    { "RecordForbidden", Push, kToRecord, reply(403), {},
        { "TEARDOWN " + std::string(kBase) + " RTSP/1.0 | Session: s77" } },
    { "SecondSetupRefusedOverUdp", PushUdp, { kOptionsOk, kOk }, reply(454), {},
        { "TEARDOWN " + std::string(kBase) + " RTSP/1.0 | Session: " } },
    { "NoFreePortAfterAnnounce", PushUdpRing8, { kOptionsOk }, kOk,
        { false, false, false, false, false, false, false, false },
        { "TEARDOWN " + std::string(kBase) + " RTSP/1.0 | Session: " } },
    { "PlayRefused", Pull, { kOptionsOk, kDescribeOk, kSetupTcpOk }, reply(454), {},
        { "TEARDOWN rtsp://127.0.0.1:8554/live/ RTSP/1.0 | Session: s77" } },
    { "PlayNotFound", Pull, { kOptionsOk, kDescribeOk, kSetupTcpOk }, reply(404), {},
        { "TEARDOWN rtsp://127.0.0.1:8554/live/ RTSP/1.0 | Session: s77" } },
    // Nothing to end at the server yet.
    { "AnnounceRefused", Push, { kOptionsOk }, reply(403), {}, {} },
    { "DescribeNotFound", Pull, { kOptionsOk }, reply(404), {}, {} },
};

TEST_F(TickTest, FailedSessionLeavesATeardown)
{
    for (const FarewellCase& tc : kFarewells) {
        SCOPED_TRACE(tc.name);
        // The port counter is not reset between rows. The row without a free port therefore starts
        // wherever the UDP row before it stopped, and must end on meeting that first port again,
        // not on reaching 40000.
        Driver d;
        prepare(d.m, tc.setup);
        d.start();
        for (const std::string& answer : tc.before) {
            ASSERT_FALSE(d.input(answer).end);
        }
        const uint32_t cseq = d.m.s.cseq;
        const RtspStep step = d.input(tc.input, tc.opens);
        ASSERT_TRUE(step.end);
        // The last words are kept apart from ordinary output, so the owner can tell requests of a
        // running session from what it may still send while closing.
        EXPECT_TRUE(step.out.empty());
        EXPECT_EQ(requests(step.farewell), tc.farewell);
        if (!tc.farewell.empty()) {
            // A CSeq after every request written so far.
            const size_t at = step.farewell.find("CSeq: ");
            // Checked first, because the position is used to cut out the number; "CSeq: " is 6
            // characters long.
            ASSERT_NE(at, std::string::npos);
            EXPECT_GT(std::stoul(step.farewell.substr(at + 6)), cseq);
            // The owner's stop later must not send a second one.
            EXPECT_TRUE(d.m.teardown(false).out.empty());
        }
    }
}

TEST_F(TickTest, AnUnansweredRequestLeavesNoTeardown)
{
    Driver d;
    prepare(d.m, Push);
    d.start();
    for (const std::string& answer : kToRecord) {
        ASSERT_FALSE(d.input(answer).end);
    }
    // The session is as far along as in the RecordRefused row, which does leave a TEARDOWN. Here
    // the server has stopped answering, so none is prepared.
    d.now.mono_ms += 10000;
    const RtspStep step = d.m.tick(d.now, true);
    EXPECT_TRUE(step.end);
    EXPECT_TRUE(step.farewell.empty());
}

// The session id the server gives, in whichever answer, is the one used.
TEST_F(TickTest, SessionIdOfTheServerIsKept)
{
    // The type is written ::Setup because GoogleTest's base class has a member named Setup, which
    // would hide the enum inside a test body.
    struct SessionCase {
        const char* name;
        ::Setup setup;
        std::vector<std::string> answers;
        std::string expect_last; // the last request written, summarised
    };
    // The first row takes the id from the ANNOUNCE answer and cuts it at the semicolon, so
    // "ann-7;timeout=30" gives "ann-7". In the second, an id already given by the server outlasts
    // a different one in a later answer.
    const SessionCase cases[] = {
        { "OnlyInTheAnnounceAnswer", Push,
            { kOptionsOk, reply(200, "Session: ann-7;timeout=30\r\n"), kSetupNoSession, kSetupNoSession2 },
            "RECORD " + std::string(kBase) + " RTSP/1.0 | Session: ann-7" },
        { "LaterAnswersDoNotMoveIt", Push,
            { kOptionsOk, kOk, kSetupTcpOk, reply(200, "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\nSession: other\r\n") },
            "RECORD " + std::string(kBase) + " RTSP/1.0 | Session: s77" },
        { "ReplacesOneTheClientMadeUp", Pull,
            { kOptionsOk, kDescribeOk, kSetupNoSession, reply(200, "Session: srv-9;timeout=40\r\n") }, "" },
    };
    for (const SessionCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        Driver d;
        prepare(d.m, tc.setup);
        d.start();
        RtspStep last;
        for (const std::string& answer : tc.answers) {
            last = d.input(answer);
            ASSERT_FALSE(last.end);
        }
        // The row for a player expects nothing here, as the answer to PLAY causes no further
        // request.
        if (!tc.expect_last.empty()) {
            EXPECT_EQ(requests(last.out), std::vector<std::string> { tc.expect_last });
        }
    }
    // The made-up id of a SETUP answered without one goes once the PLAY
    // answer names the server's; the keep-alive then carries it.
    Driver d;
    prepare(d.m, Pull);
    d.start();
    for (const std::string& answer : { kOptionsOk, kDescribeOk, kSetupNoSession }) {
        ASSERT_FALSE(d.input(answer).end);
    }
    // The flag is what lets a later answer replace the id; one that came from the server would be
    // kept.
    EXPECT_TRUE(d.m.s.session_made_up);
    ASSERT_FALSE(d.input(reply(200, "Session: srv-9;timeout=40\r\n")).end);
    EXPECT_STREQ(d.m.s.session, "srv-9");
    EXPECT_EQ(d.m.s.session_timeout, 40u);
    // With a timeout of 40 the keep-alive is due after 35 seconds, five before the server would
    // drop the session.
    d.now.uptime_s += 35;
    EXPECT_EQ(requests(d.m.tick(d.now, true).out),
        std::vector<std::string> { "GET_PARAMETER rtsp://127.0.0.1:8554/live/ RTSP/1.0 | Session: srv-9" });
}

// RTCP BYE on every medium of a played session ends it.
std::vector<uint8_t> rtcp_packet(uint8_t type, int words_after_header)
{
    // The packet is the 4-byte header plus whole 32-bit words, all zero at first: 6 words give 28
    // bytes, 1 word gives 8.
    std::vector<uint8_t> p(static_cast<size_t>(4 + 4 * words_after_header), 0);
    // Version 2, no padding and a count of one.
    p[0] = 0x81;
    p[1] = type;
    // RTCP counts its length in words without the header. Only the low byte is written, so the
    // argument must stay below 256.
    p[3] = static_cast<uint8_t>(words_after_header);
    return p;
}

TEST_F(TickTest, ByeOnEveryMediumEndsAPlayedSession)
{
    // The BYE starts at byte 28 of 36, so it is found only by stepping over the report by its
    // length.
    std::vector<uint8_t> compound = rtcp_packet(200, 6); // a sender report, then the BYE
    const std::vector<uint8_t> bye = rtcp_packet(203, 1);
    compound.insert(compound.end(), bye.begin(), bye.end());
    const std::vector<uint8_t> report = rtcp_packet(200, 6);
    std::vector<uint8_t> cut = compound;
    cut[3] = 60; // a length past the end: read no further
    // A BYE in every respect but the version bits, which say 1; it must not count.
    const std::vector<uint8_t> not_v2 = { 0x41, 203, 0, 1, 0, 0, 0, 0 };

    Driver d;
    prepare(d.m, Pull);
    d.start();
    for (const std::string& answer :
        { kOptionsOk, kDescribeAv, kSetupServerChannels, kSetupTcpOk2, reply(200, "Session: s9\r\n") }) {
        ASSERT_FALSE(d.input(answer).end);
    }
    ASSERT_EQ(d.m.s.state, static_cast<unsigned>(RCUA_STATE_PLAYING));
    // A BYE on one of two media is remembered but does not end the session, as the other may still
    // be sending.
    EXPECT_FALSE(d.m.on_rtcp(0, compound.data(), static_cast<int>(compound.size())).end); // video only
    EXPECT_FALSE(d.m.on_rtcp(1, report.data(), static_cast<int>(report.size())).end);
    // The first header now claims 4 + 4 * 60 = 244 bytes where 36 exist. The walk must stop there,
    // so the BYE behind it is not seen.
    EXPECT_FALSE(d.m.on_rtcp(1, cut.data(), static_cast<int>(cut.size())).end);
    EXPECT_FALSE(d.m.on_rtcp(1, not_v2.data(), static_cast<int>(not_v2.size())).end);
    // The second medium says goodbye as well. If one of the three packets before had counted, the
    // session would have ended earlier.
    const RtspStep step = d.m.on_rtcp(1, compound.data(), static_cast<int>(compound.size()));
    EXPECT_TRUE(step.end);
    EXPECT_EQ(d.m.s.end_event, RTSP_EVT_CLOSED);
    EXPECT_EQ(requests(step.farewell),
        std::vector<std::string> { "TEARDOWN rtsp://127.0.0.1:8554/live/ RTSP/1.0 | Session: s9" });

    // A publication ignores what its server says in RTCP.
    Driver p;
    prepare(p.m, Push);
    p.start();
    for (const std::string& answer : kToRecording) {
        ASSERT_FALSE(p.input(answer).end);
    }
    // A publisher is the one sending, so even a BYE on both of its media leaves the session
    // running.
    EXPECT_FALSE(p.m.on_rtcp(0, bye.data(), static_cast<int>(bye.size())).end);
    EXPECT_FALSE(p.m.on_rtcp(1, bye.data(), static_cast<int>(bye.size())).end);
}

// What a DESCRIBE answer says the stream carries.
struct DescribeCase {
    const char* name;
    std::string media; // the SDP after the session lines
    // As the rows show, 1 is H264, 2 MPEG4, 3 JPEG and 4 H265; 0 means no video or an encoding
    // that is not known.
    int video_codec;
    // Here 1 is PCMA, 2 PCMU, 3 G726, 4 AAC, 5 G722 and 6 Opus, with 0 for no audio.
    int audio_codec;
    // 8000 and one channel are the values left standing when the SDP describes no audio.
    int sample_rate;
    int channels;
    int g726_bits;
    int jpeg_width;
    int jpeg_height;
};

// Encoding names match in either case, and payload types 0 and 26 are known without an rtpmap
// line. G722 is announced with a clock of 8000 but sampled at 16000, so the rate in its row
// differs from the SDP on purpose. G726-32 means 32 kbit/s at 8000 samples, hence 4 bits each. An
// unknown video encoding gives 0 and the session goes on.
const DescribeCase kDescribes[] = {
    { "H264", "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:v\r\n", 1, 0, 8000, 1, 0, 0, 0 },
    { "H265", "m=video 0 RTP/AVP 96\r\na=rtpmap:96 h265/90000\r\na=control:v\r\n", 4, 0, 8000, 1, 0, 0, 0 },
    { "Mpeg4", "m=video 0 RTP/AVP 96\r\na=rtpmap:96 MP4V-ES/90000\r\na=control:v\r\n", 2, 0, 8000, 1, 0, 0, 0 },
    { "JpegByPayloadTypeWithSize", "m=video 0 RTP/AVP 26\r\na=control:v\r\na=x-dimensions:1280,720\r\n", 3, 0, 8000, 1,
        0, 1280, 720 },
    { "JpegByName", "m=video 0 RTP/AVP 96\r\na=rtpmap:96 JPEG/90000\r\na=control:v\r\n", 3, 0, 8000, 1, 0, 0, 0 },
    { "OtherVideoUnknown", "m=video 0 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\na=control:v\r\n", 0, 0, 8000, 1, 0, 0, 0 },
    { "AacWithRateAndChannels", "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/44100/2\r\na=control:a\r\n", 0, 4,
        44100, 2, 0, 0, 0 },
    { "PcmuByPayloadType", "m=audio 0 RTP/AVP 0\r\na=control:a\r\n", 0, 2, 8000, 1, 0, 0, 0 },
    { "PcmaByName", "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=control:a\r\n", 0, 1, 8000, 1, 0, 0, 0 },
    { "G722IsWideband", "m=audio 0 RTP/AVP 9\r\na=rtpmap:9 G722/8000\r\na=control:a\r\n", 0, 5, 16000, 1, 0, 0, 0 },
    { "G726Bits", "m=audio 0 RTP/AVP 96\r\na=rtpmap:96 G726-32/8000\r\na=control:a\r\n", 0, 3, 8000, 1, 4, 0, 0 },
    { "Opus", "m=audio 0 RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\na=control:a\r\n", 0, 6, 48000, 2, 0, 0, 0 },
    { "VideoAndAudio",
        "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:v\r\n"
        "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=control:a\r\n",
        1, 2, 8000, 1, 0, 0, 0 },
};

class DescribeTest : public PoolsTest { };

TEST_F(DescribeTest, StreamDescriptionTable)
{
    for (const DescribeCase& tc : kDescribes) {
        Driver d;
        prepare(d.m, Pull);
        d.start();
        ASSERT_FALSE(d.input(kOptionsOk).end) << tc.name;
        // Only the media lines vary; the session lines before them are the same in each row.
        ASSERT_FALSE(d.input(reply(200, "", "v=0\r\ns=x\r\nt=0 0\r\n" + tc.media)).end) << tc.name;
        const RcuaSession& s = d.m.s;
        EXPECT_EQ(s.video_codec, tc.video_codec) << tc.name;
        EXPECT_EQ(s.audio_codec, tc.audio_codec) << tc.name;
        EXPECT_EQ(s.sample_rate, tc.sample_rate) << tc.name;
        EXPECT_EQ(s.channels, tc.channels) << tc.name;
        EXPECT_EQ(s.g726_bits, tc.g726_bits) << tc.name;
        EXPECT_EQ(s.jpeg_width, tc.jpeg_width) << tc.name;
        EXPECT_EQ(s.jpeg_height, tc.jpeg_height) << tc.name;
    }
}

// What the SETUP answers leave in the media entries and the session.
TEST_F(DescribeTest, SetupAnswersFillTheEntries)
{
    Driver tcp;
    prepare(tcp.m, Pull);
    tcp.start();
    for (const std::string& a : { kOptionsOk, kDescribeAv, kSetupServerChannels }) {
        ASSERT_FALSE(tcp.input(a).end);
    }
    // The client proposed 0 in its SETUP; received frames are told apart by the channel, so the
    // server's number must be stored.
    EXPECT_EQ(tcp.m.s.media[0].interleaved, 6); // the server's choice wins
    EXPECT_EQ(tcp.m.s.media[0].setup_done, 1);
    EXPECT_STREQ(tcp.m.s.session, "s9");
    EXPECT_EQ(tcp.m.s.session_timeout, 20u);

    Driver udp;
    prepare(udp.m, PullUdp);
    udp.start();
    for (const std::string& a : { kOptionsOk, kDescribeOk, kSetupUdpOk }) {
        ASSERT_FALSE(udp.input(a).end);
    }
    // The local port comes from the test's counter and the remote one from server_port in the
    // answer.
    EXPECT_EQ(udp.m.s.media[0].l_port, 40000);
    EXPECT_EQ(udp.m.s.media[0].r_port, 6970);

    Driver mc;
    prepare(mc.m, PullMulticast);
    mc.start();
    for (const std::string& a : { kOptionsOk, kDescribeMulticast, kSetupMcOk }) {
        ASSERT_FALSE(mc.input(a).end);
    }
    EXPECT_TRUE(mc.m.s.flags.mc_active);
    EXPECT_STREQ(mc.m.s.media[0].destination, "232.1.2.3");
    // Both ports are the group's own, since a receiver has to listen on the port the group is sent
    // to.
    EXPECT_EQ(mc.m.s.media[0].r_port, 5000);
    EXPECT_EQ(mc.m.s.media[0].l_port, 5000);
}

// Frames handed out by the session's receivers and parameter-set sends.
struct Collect final : RtspFrameSink {
    std::vector<std::pair<int, std::vector<uint8_t>>> units;
    void deliver_frame(int kind, uint8_t* data, int len, uint32_t, uint16_t) override
    {
        // The bytes are copied because the pointer is the caller's and need not stay valid after
        // this call.
        units.emplace_back(kind, std::vector<uint8_t>(data, data + len));
    }
};

TEST_F(DescribeTest, PlayAnswerGivesAacConfigAndParameterSets)
{
    Driver d;
    prepare(d.m, Pull);
    d.start();
    // The timeout given here replaces the 20 from the first SETUP answer, which the keep-alive at
    // the end depends on.
    const std::string play_ok = reply(200, "Session: s9;timeout=30\r\n");
    for (const std::string& a : { kOptionsOk, kDescribeAv, kSetupServerChannels, kSetupTcpOk2 }) {
        ASSERT_FALSE(d.input(a).end);
    }
    const RtspStep step = d.input(play_ok);
    // The second entry asks for the parameter sets to be delivered later, by the
    // rtsp_play_video_params call below; the answer itself hands out no frame.
    ASSERT_EQ(std::vector<int>(step.events, step.events + step.event_count),
        (std::vector<int> { RTSP_EVT_MEDIA_READY, kRcuaDeferredVideoParams }));
    RcuaSession& s = d.m.s;
    EXPECT_EQ(s.session_timeout, 30u);
    // The SDP writes the config as hexadecimal text, so the four characters "1190" become the two
    // bytes 0x11 and 0x90.
    ASSERT_EQ(s.aac_config_len, 2);
    EXPECT_EQ(s.aac_config[0], 0x11);
    EXPECT_EQ(s.aac_config[1], 0x90);

    Collect sink;
    rtsp_play_video_params(&s, sink);
    ASSERT_EQ(sink.units.size(), 2u);
    for (const auto& [kind, bytes] : sink.units) {
        EXPECT_EQ(kind, 0);
        ASSERT_GT(bytes.size(), 5u);
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4), (std::vector<uint8_t> { 0, 0, 0, 1 }));
    }
    // Byte 4 is the first after the start code, and its low five bits give the H.264 unit type: 7
    // for the sequence set, 8 for the picture set. The sequence set must come first, because the
    // picture set refers to it.
    EXPECT_EQ(sink.units[0].second[4] & 31, 7);
    EXPECT_EQ(sink.units[1].second[4] & 31, 8);

    uint8_t sps[64];
    uint8_t pps[64];
    // size is the buffer's capacity on the way in and the length written on the way out.
    RtspParamOut sps_out { sps, sizeof sps };
    RtspParamOut pps_out { pps, sizeof pps };
    ASSERT_TRUE(get_h264_params(&s, sps_out, pps_out));
    EXPECT_EQ(std::vector<uint8_t>(sps, sps + sps_out.size), sink.units[0].second);
    EXPECT_EQ(std::vector<uint8_t>(pps, pps + pps_out.size), sink.units[1].second);
    // Both media have their receivers while playing; a keep-alive comes 25 s on.
    EXPECT_TRUE(s.receivers.media[0] && s.receivers.media[1]);
    d.now.uptime_s += 25;
    EXPECT_EQ(requests(d.m.tick(d.now, true).out),
        std::vector<std::string> { "GET_PARAMETER rtsp://127.0.0.1:8554/live/ RTSP/1.0 | Session: s9" });
}

// A key in the server's SDP keys the medium when its SETUP is answered.
TEST_F(DescribeTest, CryptoLineKeysTheMediumAtItsSetup)
{
    // The SRTP library must be up before a SETUP answer makes a keyed session.
    ASSERT_TRUE(rtp_srtp_library_init());
    // The first suite can be keyed and the second cannot; the rest of the two descriptions is
    // identical.
    for (const auto& [suite, keyed] : { std::pair<std::string, bool> { "AES_CM_128_HMAC_SHA1_80", true },
             { "F8_128_HMAC_SHA1_80", false } }) {
        Driver d;
        prepare(d.m, Pull);
        d.start();
        ASSERT_FALSE(d.input(kOptionsOk).end);
        ASSERT_FALSE(d.input(describe_with_control("v\r\na=crypto:1 " + suite
                                   + " inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz"))
                         .end);
        // The mark is set for both suites, as it records only that the SDP offers a key. That is
        // how the SETUP answer for the unsupported one can fail instead of going on without
        // encryption.
        EXPECT_TRUE(d.m.s.media[0].srtp_keyed) << suite;
        const RtspStep step = d.input(kSetupTcpOk);
        EXPECT_EQ(step.end, !keyed) << suite;
        EXPECT_EQ(d.m.s.media[0].srtp_session != nullptr, keyed) << suite;
    }
}

// Without sets in the SDP, the getter has them once the stream carried them.
TEST_F(DescribeTest, ParameterSetsFromTheStreamWithoutSprop)
{
    Driver d;
    prepare(d.m, Pull);
    d.start();
    for (const std::string& a : { kOptionsOk, kDescribeOk, kSetupTcpOk, reply(200, "Session: s77\r\n") }) {
        ASSERT_FALSE(d.input(a).end);
    }
    RcuaSession& s = d.m.s;
    uint8_t sps[64];
    uint8_t pps[64];
    RtspParamOut sps_out { sps, sizeof sps };
    RtspParamOut pps_out { pps, sizeof pps };
    // This SDP has no sprop-parameter-sets and no packet has come yet, so there is nothing to
    // return.
    EXPECT_FALSE(get_h264_params(&s, sps_out, pps_out));

    Collect sink;
    // By their low five bits these are a sequence set (0x67, 7), a picture set (0x68, 8) and a key
    // frame slice (0x65, 5).
    const std::vector<std::vector<uint8_t>> units = { { 0x67, 0x42, 0xC0, 0x1E }, { 0x68, 0xCE, 0x3C, 0x80 },
        { 0x65, 0x88, 0x84, 0x00 } };
    uint16_t seq = 1;
    for (const auto& unit : units) {
        // A 12-byte RTP header of version 2 with payload type 96. The slice sets the marker bit,
        // 0xE0 instead of 0x60, to close the access unit. All three share the timestamp 3000, so
        // they belong together, and the sequence number rises from 1 to 3.
        std::vector<uint8_t> pkt = { 0x80, static_cast<uint8_t>(unit[0] == 0x65 ? 0xE0 : 0x60), 0,
            static_cast<uint8_t>(seq++), 0, 0, 0x0B, 0xB8, 1, 2, 3, 4 };
        pkt.insert(pkt.end(), unit.begin(), unit.end());
        rtsp_pull_media_rx(&s, 0, pkt.data(), static_cast<int>(pkt.size()), sink);
    }
    // The sizes are set back to the full capacity, as the failed call above was given the same
    // structs and may have changed them.
    sps_out.size = sizeof sps;
    pps_out.size = sizeof pps;
    ASSERT_TRUE(get_h264_params(&s, sps_out, pps_out));
    // The getter puts a 4-byte start code in front of the bare unit, so 4 bytes from the stream
    // come back as 8.
    EXPECT_EQ(std::vector<uint8_t>(sps, sps + sps_out.size), (std::vector<uint8_t> { 0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E }));
    EXPECT_EQ(std::vector<uint8_t>(pps, pps + pps_out.size), (std::vector<uint8_t> { 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80 }));
    // The access unit itself came out whole, in start-code form.
    ASSERT_EQ(sink.units.size(), 1u);
    EXPECT_EQ(sink.units[0].first, 0);
    EXPECT_EQ(std::vector<uint8_t>(sink.units[0].second.begin(), sink.units[0].second.begin() + 4),
        (std::vector<uint8_t> { 0, 0, 0, 1 }));
}

} // namespace
