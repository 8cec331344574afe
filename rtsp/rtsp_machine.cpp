// What each answer means in the state the session is in, and which request
// goes out next.

#include "rtsp/rtsp_machine.h"

#include "base/log.h"
#include "base/log_limit.h"
#include "base/secure_random.h"
#include "base/net_util.h"
#include "http/http_redirect.h"
#include "rtp/rtcp_bye.h"
#include "rtsp/port_alloc.h"
#include "rtsp/rtsp_auth.h"
#include "rtsp/rtsp_msg.h"
#include "rtsp/rtsp_pull.h"
#include "rtsp/rtsp_request.h"
#include "rtsp/rtsp_srtp.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kStatusOk = 200;
constexpr int kStatusUnauthorized = 401;
constexpr int kStatusNotImplemented = 501;
// Entries set up in order; the fourth one is never filled.
constexpr int kSetupEntries = RCUA_MEDIA_AUDIO2;
// Local ports tried for one entry at most: every even port once. The
// allocator's ring is smaller; coming back to the first port tried ends the
// search earlier.
constexpr int kPortAttempts = 32768;
// Ports whose refusal is logged one by one; the search goes on quietly.
constexpr int kLoudPortAttempts = 8;
// The keep-alive goes out this many seconds before the session would expire.
constexpr unsigned kKeepAliveMarginSec = 5;

const char* state_request(unsigned state)
{
    switch (state) {
    case RCUA_STATE_OPTIONS:
        return "OPTIONS";
    case RCUA_STATE_DESCRIBE:
        return "DESCRIBE";
    case RCUA_STATE_ANNOUNCE:
        return "ANNOUNCE";
    case RCUA_STATE_RECORD:
        return "RECORD";
    case RCUA_STATE_PLAY:
        return "PLAY";
    default:
        // SETUP has one state per media entry, so the whole range below RECORD gets one name. The
        // remaining states send keep-alives.
        return state >= RCUA_STATE_SETUP && state < RCUA_STATE_RECORD ? "SETUP" : "keep-alive";
    }
}

// RTSP's redirects (RFC 2326 11.3): 305 names the server to use as well.
bool is_redirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 305 || status == 307;
}

bool media_flowing(unsigned state)
{
    return state == RCUA_STATE_PLAYING || state == RCUA_STATE_RECORDING;
}

// Renders and frees a composed message.
void emit(RTSP_MSG* msg, RtspStep& step)
{
    // A null message adds nothing to the step. Otherwise the text is appended to what the step
    // already holds and the message is freed here, so callers must not use it afterwards.
    if (msg) {
        rcua_render_rtsp_msg(msg, step.out);
        rtsp_free_msg(msg);
    }
}

} // namespace

void RtspStep::merge(const RtspStep& next)
{
    out += next.out;
    for (int i = 0; i < next.event_count; ++i) {
        event(next.events[i]);
    }
    open = next.open;
    farewell += next.farewell;
    end = end || next.end;
    if (end) {
        out.clear();
        open = RtspSocketOpen {};
    }
}

void RtspMachine::reset()
{
    rcua_srtp_free(&s);
    rtsp_release_depacketizers(&s);
    std::free(s.aac_config);
    s = RcuaSession {};
    pending_ = Pending::None;
    pending_index_ = -1;
    port_attempts_ = 0;
    first_port_ = 0;
    redirect_url_.clear();
    redirect_hops_ = 0;
}

void RtspMachine::restart_for_redirect(bool keep_credentials)
{
    // Keys made for the old server are not used for the new one.
    rcua_srtp_free(&s);
    s.state = RCUA_STATE_IDLE;
    s.session[0] = '\0';
    s.session_made_up = false;
    s.bye_mask = 0;
    s.awaiting_count = 0;
    s.answer_deadline_ms = 0;
    s.end_event = RTSP_EVT_CLOSED;
    s.idle_count = 0;
    s.idle_reported = false;
    s.flags.need_auth = false;
    s.flags.auth_retry = 0;
    s.flags.gp_cmd = false;
    s.flags.mc_active = false;
    AUTH_INFO kept {};
    if (keep_credentials) {
        std::memcpy(kept.auth_name, s.auth.auth_name, sizeof kept.auth_name);
        std::memcpy(kept.auth_pwd, s.auth.auth_pwd, sizeof kept.auth_pwd);
    }
    // A challenge of the old server means nothing to the new one.
    explicit_bzero(&s.auth, sizeof s.auth);
    std::memcpy(s.auth.auth_name, kept.auth_name, sizeof kept.auth_name);
    std::memcpy(s.auth.auth_pwd, kept.auth_pwd, sizeof kept.auth_pwd);
    explicit_bzero(&kept, sizeof kept);
    pending_ = Pending::None;
    pending_index_ = -1;
    port_attempts_ = 0;
    first_port_ = 0;
    redirect_url_.clear();
    ++redirect_hops_;
}

// The URL asked, with the scheme the client was started with (a tunnel's
// http or ws included) and an IPv6 host in brackets.
std::string RtspMachine::current_url() const
{
    const char* end = std::strstr(s.url, "://");
    const std::string scheme = end ? std::string(s.url, static_cast<size_t>(end - s.url)) : "rtsp";
    const bool v6 = is_ipv6_addr(s.host);
    return scheme + "://" + (v6 ? "[" : "") + s.host + (v6 ? "]:" : ":") + std::to_string(s.port)
        + (s.path[0] == '/' ? "" : "/") + s.path;
}

// The session ends here either way; when the redirect is one to follow,
// redirect_url_ tells the client where to go next.
bool RtspMachine::redirected(const RTSP_MSG* msg)
{
    constexpr const char* kTag = "rtsp_redirect";
    const HDRV* h = rtsp_get_header(msg, "Location");
    const char* location = h && h->value_string ? h->value_string : "";
    const std::string from = current_url();
    const std::string to = http_redirect_target(kTag, from, location, redirect_hops_);
    if (to.empty()) {
        return false;
    }
    const std::string scheme = http_url_scheme(to);
    const bool encrypted = http_scheme_encrypted(scheme);
    if (!encrypted && scheme != "rtsp" && scheme != "http" && scheme != "ws") {
        http_log_redirect(kTag, from, to.c_str(), "not an rtsp, http or ws URL");
        return false;
    }
    if (s.transport_encrypted && !encrypted) {
        http_log_redirect(kTag, from, to.c_str(), "from an encrypted connection to a plain one");
        return false;
    }
    http_log_redirect(kTag, from, to.c_str(), nullptr);
    redirect_url_ = to;
    return false;
}

// Applies a handler's verdict to the step. On false the events are kept, so that an authentication
// failure, for one, still reaches the owner. The session state is left as it is, which lets
// teardown see that there is something to end.
void RtspMachine::finish(RtspStep& step, bool go_on)
{
    if (!go_on) {
        // Whatever this input composed belongs to a session that is over.
        step.out.clear();
        step.open = RtspSocketOpen {};
        step.end = true;
        pending_ = Pending::None;
    }
}

void RtspMachine::fail_with_teardown(RtspStep& step)
{
    finish(step, false);
    // Before the first SETUP (OPTIONS, DESCRIBE, ANNOUNCE refused) the
    // server holds nothing for this client.
    if (s.state < RCUA_STATE_SETUP) {
        return;
    }
    ++s.cseq;
    s.state = RCUA_STATE_IDLE;
    s.answer_deadline_ms = 0;
    s.awaiting_count = 0;
    if (RTSP_MSG* msg = rcua_build_teardown(&s)) {
        rcua_render_rtsp_msg(msg, step.farewell);
        rtsp_free_msg(msg);
    }
}

void RtspMachine::take_session(const RTSP_MSG* msg)
{
    char id[sizeof s.session];
    int timeout = static_cast<int>(s.session_timeout);
    if (!rtsp_get_session(msg, id, sizeof id - 1, &timeout)) {
        return;
    }
    // The server's id is the session's from then on (RFC 2326 12.37): it
    // replaces one the client made up, and a later answer does not move it.
    if (s.session[0] && !s.session_made_up && std::strcmp(id, s.session) != 0) {
        return;
    }
    std::memcpy(s.session, id, sizeof s.session);
    s.session_made_up = false;
    s.session_timeout = static_cast<unsigned>(timeout);
}

RtspStep RtspMachine::connected(const RCUA_SERVER_ADDR& addr, bool encrypted, const RtspClock& now)
{
    RtspStep step;
    s.server_addr = addr;
    s.transport_encrypted = encrypted;
    // Numbering starts at 1 with the OPTIONS request sent below; later requests raise the number
    // before they are built.
    s.cseq = 1;
    s.state = RCUA_STATE_OPTIONS;
    send_state_request(now, step);
    return step;
}

RtspStep RtspMachine::on_message(RTSP_MSG* msg, const RtspClock& now)
{
    RtspStep step;
    bool go_on = true;
    // An answer that belongs to no request in flight (a repeated one, or one
    // with a stale CSeq) must not move the session on.
    if (msg->msg_type != RTSP_MSG_RESPONSE || take_answer(msg)) {
        go_on = handle_answer(msg, now, step);
    }
    if (go_on) {
        finish(step, true);
    } else {
        fail_with_teardown(step);
    }
    return step;
}

RtspStep RtspMachine::sockets_opened(int index, bool ok, const RtspClock& now)
{
    RtspStep step;
    if (pending_ == Pending::None || index != pending_index_) {
        return step;
    }
    const Pending was = pending_;
    pending_ = Pending::None;
    bool go_on;
    if (was == Pending::MulticastAnswer) {
        go_on = ok && setup_done(index, now, step);
    } else if (ok) {
        if (port_attempts_ > kLoudPortAttempts) {
            log_print(LL_INFO, "%s, local rtp port %u for entry %d, after %d taken ones\r\n", "rtsp_setup_channel",
                static_cast<unsigned>(s.media[index].l_port), index, port_attempts_ - 1);
        }
        go_on = send_state_request(now, step);
    } else {
        // A port another program holds is skipped rather than failing the
        // session: the search goes on through the allocator's whole ring,
        // until it hands out the first port tried again.
        const uint16_t port = port_attempts_ < kPortAttempts ? rtsp_alloc_udp_port() : first_port_;
        if (port != first_port_) {
            ++port_attempts_;
            s.media[index].l_port = port;
            step.open = RtspSocketOpen { index, false, port, {} };
            step.open.quiet = port_attempts_ > kLoudPortAttempts;
            pending_ = Pending::UnicastSetup;
            go_on = true;
        } else {
            log_print(LL_ERROR, "%s, no local rtp port for entry %d\r\n", "rtsp_setup_channel", index);
            log_print(LL_ERROR, "%s, all %d local ports tried were taken\r\n", "rtsp_setup_channel", port_attempts_);
            go_on = false;
        }
    }
    if (go_on) {
        finish(step, true);
    } else {
        fail_with_teardown(step);
    }
    return step;
}

// Runs the time-outs. The input flag says whether anything arrived since the last call. The answer
// deadline is checked before the keep-alive, so a session that is over does not compose another
// request.
RtspStep RtspMachine::tick(const RtspClock& now, bool input)
{
    RtspStep step;
    if (!input) {
        // Counts calls and not seconds. With a limit of 10 the tenth call in a row without input
        // raises the idle event once; the flag then holds it back until input returns.
        if (++s.idle_count >= s.rx_timeout_count && !s.idle_reported) {
            s.idle_reported = true;
            step.event(RTSP_EVT_RX_IDLE);
        }
    } else {
        s.idle_count = 0;
        if (s.idle_reported) {
            s.idle_reported = false;
            step.event(RTSP_EVT_DATA_RESUMED);
        }
    }
    const bool flowing = media_flowing(s.state);
    // Zero means that no answer is awaited. Keep-alives arm the deadline as well, so a peer that
    // goes silent during streaming is noticed here.
    if (s.answer_deadline_ms != 0 && now.mono_ms >= s.answer_deadline_ms) {
        log_print(LL_ERROR, "%s, no answer from %s:%d within %u ms (state %u), ending the session\r\n",
            "tcp_rx_thread", s.host, s.port, answer_timeout_ms_, s.state);
        s.answer_deadline_ms = 0;
        // The same time-out counts as a lost session once media flow and as a failed connection
        // before that.
        s.end_event = flowing ? RTSP_EVT_CLOSED : RTSP_EVT_CONNECT_FAILED;
        finish(step, false);
        return step;
    }
    if (flowing) {
        const int64_t interval
            = s.session_timeout > kKeepAliveMarginSec ? s.session_timeout - kKeepAliveMarginSec : 1;
        if (now.uptime_s - s.keepalive_time >= interval) {
            ++s.cseq;
            // Counted from the sending and not from the answer, so a slow answer does not delay
            // the next keep-alive.
            s.keepalive_time = now.uptime_s;
            send_state_request(now, step);
        }
    }
    return step;
}

RtspStep RtspMachine::on_rtcp(int index, const uint8_t* data, int len)
{
    RtspStep step;
    if (s.flags.push || s.state != RCUA_STATE_PLAYING || index < 0 || index >= kSetupEntries
        || !rtcp_has_bye(data, len)) {
        return step;
    }
    const unsigned bit = 1u << index;
    if ((s.bye_mask & bit) == 0) {
        s.bye_mask |= bit;
        log_print(LL_DEBUG, "%s, BYE from the source of entry %d\r\n", "rtsp_rtcp_rx", index);
    }
    unsigned media = 0;
    for (int i = 0; i < kSetupEntries; ++i) {
        if (s.media[i].setup_done) {
            media |= 1u << i;
        }
    }
    if (media != 0 && (s.bye_mask & media) == media) {
        log_print(LL_INFO, "%s, the source of %s:%d said BYE on every medium, ending the session\r\n",
            "rtsp_rtcp_rx", s.host, s.port);
        s.end_event = RTSP_EVT_CLOSED;
        fail_with_teardown(step);
    }
    return step;
}

// Sends another PLAY without changing the state or adding its number to the awaited ones, so an
// answer with that CSeq is dropped by take_answer. An idle or publishing session gives an empty
// step.
RtspStep RtspMachine::play_again()
{
    RtspStep step;
    if (s.state != RCUA_STATE_IDLE && !s.flags.push) {
        ++s.cseq;
        emit(rcua_build_play(&s), step);
    }
    return step;
}

RtspStep RtspMachine::teardown(bool link_down)
{
    RtspStep step;
    if (s.state == RCUA_STATE_IDLE) {
        return step;
    }
    ++s.cseq;
    // Going idle makes a second teardown return an empty step. With no awaited answers left,
    // take_answer drops whatever still comes in, so a late answer cannot start the session again.
    s.state = RCUA_STATE_IDLE;
    s.answer_deadline_ms = 0;
    s.awaiting_count = 0;
    pending_ = Pending::None;
    if (link_down) {
        log_print(LL_DEBUG, "%s, the connection to %s:%d is gone, no TEARDOWN\r\n", "rtsp_teardown", s.host, s.port);
        return step;
    }
    emit(rcua_build_teardown(&s), step);
    return step;
}

// Composes the request for the current state into the step, then notes its number and starts the
// answer deadline. The number is read from s.cseq after building, so callers raise it before the
// call and not after. Returns false in a state that has no request.
bool RtspMachine::send_state_request(const RtspClock& now, RtspStep& step)
{
    RTSP_MSG* msg = nullptr;
    switch (s.state) {
    case RCUA_STATE_OPTIONS:
        msg = rcua_build_options(&s);
        break;
    case RCUA_STATE_DESCRIBE:
        msg = rcua_build_describe(&s);
        break;
    case RCUA_STATE_ANNOUNCE:
        msg = rcua_build_announce(&s);
        break;
    case RCUA_STATE_SETUP + 0:
    case RCUA_STATE_SETUP + 1:
    case RCUA_STATE_SETUP + 2:
    case RCUA_STATE_SETUP + 3:
        msg = rcua_build_setup(&s, static_cast<int>(s.state - RCUA_STATE_SETUP));
        break;
    case RCUA_STATE_RECORD:
        msg = rcua_build_record(&s);
        break;
    case RCUA_STATE_PLAY:
        msg = rcua_build_play(&s);
        break;
    case RCUA_STATE_PLAYING:
    case RCUA_STATE_RECORDING:
        msg = s.flags.gp_cmd ? rcua_build_get_parameter(&s) : rcua_build_options(&s);
        break;
    default:
        return false;
    }
    // Without a message record nothing goes out; the answer time-out then
    // ends the session instead of leaving it waiting for ever.
    emit(msg, step);
    expect_answer(s.cseq);
    s.answer_deadline_ms = now.mono_ms + answer_timeout_ms_;
    return true;
}

void RtspMachine::expect_answer(uint32_t seq)
{
    if (s.awaiting_count == kRcuaAwaitSlots) {
        // Only unanswered keep-alives pile up; the oldest is the least missed.
        std::copy(s.awaiting + 1, s.awaiting + kRcuaAwaitSlots, s.awaiting);
        --s.awaiting_count;
    }
    // Numbers are kept in sending order, oldest first; take_answer relies on that. In a full list
    // of three, adding 8 to 5, 6, 7 leaves 6, 7, 8.
    s.awaiting[s.awaiting_count++] = seq;
}

bool RtspMachine::take_answer(const RTSP_MSG* msg)
{
    const HDRV* h = rtsp_get_header(msg, "CSeq");
    int slot = -1;
    if (!h || !h->value_string) {
        // Some servers leave CSeq out; answers come in the order of the
        // requests, so such an answer is the oldest one's.
        slot = s.awaiting_count > 0 ? 0 : -1;
    } else {
        char* end = nullptr;
        const unsigned long seq = std::strtoul(h->value_string, &end, 10);
        const bool numeric = end != h->value_string && (*end == '\0' || *end == ' ' || *end == '\t');
        for (int i = 0; numeric && i < s.awaiting_count; ++i) {
            if (s.awaiting[i] == seq) {
                slot = i;
                break;
            }
        }
    }
    if (slot < 0) {
        LOG_LIMITED(LL_DEBUG, "%s, answer with CSeq %s matches no request, dropped\r\n", "rtsp_msg_parser",
            h && h->value_string ? h->value_string : "(none)");
        return false;
    }
    // Answers come in the order of the requests: older ones still waiting
    // were skipped by the server and will not come any more.
    std::copy(s.awaiting + slot + 1, s.awaiting + s.awaiting_count, s.awaiting);
    s.awaiting_count -= slot + 1;
    if (s.awaiting_count == 0) {
        s.answer_deadline_ms = 0;
    }
    return true;
}

bool RtspMachine::answer_request(const RTSP_MSG* msg, RtspStep& step)
{
    // Servers probe a session with OPTIONS or GET_PARAMETER (RFC 2326
    // allows both directions); anything else they ask is not for a client.
    const bool probe = msg->msg_sub_type == RTSP_METHOD_OPTIONS || msg->msg_sub_type == RTSP_METHOD_GET_PARAMETER;
    const int status = probe ? kStatusOk : kStatusNotImplemented;
    LOG_LIMITED(probe ? LL_DEBUG : LL_INFO, "%s, %s from the server answered with %d\r\n", "rtsp_answer_request",
        msg->first_word, status);
    emit(rcua_build_reply(&s, msg, status), step);
    return true;
}

bool RtspMachine::handle_answer(RTSP_MSG* msg, const RtspClock& now, RtspStep& step)
{
    if (msg->msg_type != RTSP_MSG_RESPONSE) {
        return answer_request(msg, step);
    }
    const int status = msg->msg_sub_type;
    if (status == kStatusUnauthorized) {
        return unauthorized(msg, now, step);
    }
    s.flags.auth_retry = 0;
    if (status >= kStatusOk && status < 300) {
        take_session(msg);
    }
    const unsigned st = s.state;
    if (is_redirect(status) && (st == RCUA_STATE_OPTIONS || st == RCUA_STATE_DESCRIBE || st == RCUA_STATE_ANNOUNCE)) {
        return redirected(msg);
    }
    if (status != kStatusOk && (st == RCUA_STATE_OPTIONS || st == RCUA_STATE_DESCRIBE || st == RCUA_STATE_ANNOUNCE
            || st == RCUA_STATE_RECORD || st == RCUA_STATE_PLAY)) {
        log_print(LL_ERROR, "%s, %s answered %d, ending the session\r\n", "rtsp_handle_answer", state_request(st),
            status);
        return false;
    }
    switch (st) {
    case RCUA_STATE_RECORDING:
        return true;
    case RCUA_STATE_OPTIONS:
        s.flags.gp_cmd = rtsp_msg_has_value(msg, "Public", "GET_PARAMETER");
        ++s.cseq;
        if (s.flags.push) {
            if (s.flags.srtp) {
                rcua_srtp_outbound_init(&s);
            }
            s.state = RCUA_STATE_ANNOUNCE;
        } else {
            s.state = RCUA_STATE_DESCRIBE;
        }
        return send_state_request(now, step);
    case RCUA_STATE_DESCRIBE:
        return describe_answer(msg, now, step);
    case RCUA_STATE_ANNOUNCE:
        ++s.cseq;
        return setup_next_from(0, now, step);
    case RCUA_STATE_SETUP + 0:
    case RCUA_STATE_SETUP + 1:
    case RCUA_STATE_SETUP + 2:
        return setup_answer(msg, static_cast<int>(st - RCUA_STATE_SETUP), now, step);
    case RCUA_STATE_RECORD:
        step.event(RTSP_EVT_MEDIA_READY);
        s.state = RCUA_STATE_RECORDING;
        s.keepalive_time = now.uptime_s;
        log_print(LL_DEBUG, "session timeout : %d\n", static_cast<int>(s.session_timeout));
        return true;
    case RCUA_STATE_PLAY:
        return play_answer(msg, now, step);
    case RCUA_STATE_PLAYING:
        play_answer(msg, now, step);
        return true;
    default:
        return true;
    }
}

bool RtspMachine::unauthorized(RTSP_MSG* msg, const RtspClock& now, RtspStep& step)
{
    // Only 401 answers in a row count, since other answers reset the counter. Three of them are
    // met with a new try, and the fourth finds the counter at 3 and ends the session.
    if (s.flags.need_auth && s.flags.auth_retry > 2) {
        log_print(LL_ERROR, "%s, authentication failed: %s refused the credentials %d times, giving up\r\n",
            "rtsp_unauthorized", state_request(s.state), s.flags.auth_retry + 1);
        step.event(RTSP_EVT_AUTH_FAILED);
        return false;
    }
    bool basic_offered = false;
    if (rtsp_read_challenges(msg, &s.auth, &basic_offered)) {
        s.flags.auth_mode = RCUA_AUTH_DIGEST;
        std::snprintf(s.auth.auth_uri, sizeof s.auth.auth_uri, "%s", s.request_url);
    } else if (basic_offered) {
        s.flags.auth_mode = RCUA_AUTH_BASIC;
    } else {
        // Never send the password in the clear to a server that did not
        // ask for Basic.
        log_print(LL_ERROR, "%s, %s needs authentication but no usable scheme is offered (offered: %s)\r\n",
            "rtsp_unauthorized", state_request(s.state), rtsp_offered_schemes(msg).c_str());
        step.event(RTSP_EVT_AUTH_FAILED);
        return false;
    }
    s.flags.need_auth = true;
    // Only requests of the handshake are tried again. A 401 to a keep-alive takes the default
    // branch and ends the session.
    switch (s.state) {
    case RCUA_STATE_OPTIONS:
    case RCUA_STATE_DESCRIBE:
    case RCUA_STATE_ANNOUNCE:
    case RCUA_STATE_SETUP + 0:
    case RCUA_STATE_SETUP + 1:
    case RCUA_STATE_SETUP + 2:
    case RCUA_STATE_RECORD:
    case RCUA_STATE_PLAY:
        break;
    default:
        return false;
    }
    // The repeated request needs a number of its own: the refused one was already taken off the
    // awaited list.
    ++s.cseq;
    if (s.flags.auth_retry < 7) {
        ++s.flags.auth_retry;
    }
    return send_state_request(now, step);
}

bool RtspMachine::setup_next_from(int first, const RtspClock& now, RtspStep& step)
{
    for (int i = first; i < kSetupEntries; ++i) {
        if (s.media[i].ctl[0]) {
            return setup_channel(i, now, step);
        }
    }
    return false;
}

bool RtspMachine::unicast_sockets(int index, const RtspClock& now, RtspStep& step)
{
    RCUA_MEDIA& m = s.media[index];
    if (s.flags.mc_active) {
        // The group's sockets are opened once the answer names the group.
        if (m.r_port == 0) {
            m.r_port = rtsp_alloc_udp_port();
        }
        m.l_port = m.r_port;
        return send_state_request(now, step);
    }
    port_attempts_ = 1;
    m.l_port = rtsp_alloc_udp_port();
    first_port_ = m.l_port;
    step.open = RtspSocketOpen { index, false, m.l_port, {} };
    pending_ = Pending::UnicastSetup;
    pending_index_ = index;
    return true;
}

bool RtspMachine::setup_channel(int index, const RtspClock& now, RtspStep& step)
{
    s.state = RCUA_STATE_SETUP + static_cast<unsigned>(index);
    if (s.flags.rtp_tcp) {
        // Even channels carry RTP and the next odd one RTCP, so entry 2 asks for 4 and 5. The
        // answer may replace the number in setup_answer.
        s.media[index].interleaved = static_cast<uint16_t>(2 * index);
        return send_state_request(now, step);
    }
    return unicast_sockets(index, now, step);
}

bool RtspMachine::setup_answer(RTSP_MSG* msg, int index, const RtspClock& now, RtspStep& step)
{
    RCUA_MEDIA& m = s.media[index];
    if (msg->msg_sub_type != kStatusOk) {
        if (!s.flags.rtp_tcp) {
            log_print(LL_ERROR, "%s, SETUP of entry %d answered %d, ending the session\r\n", "rtsp_setup_res", index,
                msg->msg_sub_type);
            return false;
        }
        // The server refuses interleaving: the rest of the session goes over UDP.
        log_print(LL_INFO, "%s, SETUP over TCP answered %d, trying UDP\r\n", "rtsp_setup_res", msg->msg_sub_type);
        ++s.cseq;
        s.flags.rtp_tcp = false;
        return unicast_sockets(index, now, step);
    }

    char base[256];
    if (rtsp_get_content_base(msg, base, sizeof base - 1)) {
        std::snprintf(s.request_url, sizeof s.request_url, "%s", base);
        std::snprintf(s.auth.auth_uri, sizeof s.auth.auth_uri, "%s", base);
    }
    bool transport_ok;
    if (s.flags.rtp_tcp) {
        transport_ok = rtsp_get_tcp_transport_info(msg, &m.interleaved);
    } else if (s.flags.mc_active) {
        transport_ok = rtsp_get_mc_transport_info(msg, m.destination, &m.r_port);
    } else {
        if (s.flags.push) {
            m.r_port = 0; // only the answer says where the media go
        }
        transport_ok = rtsp_get_udp_transport_info(msg, &m.l_port, &m.r_port);
    }
    if (!transport_ok) {
        log_print(LL_ERROR, "%s, no usable Transport in the SETUP answer of entry %d\r\n", "rtsp_setup_res", index);
        return false;
    }
    if (s.flags.push && !s.flags.rtp_tcp && !s.flags.mc_active && m.r_port == 0) {
        // Publishing over UDP without a server port has nowhere to send to.
        const HDRV* t = rtsp_get_header(msg, "Transport");
        log_print(LL_ERROR, "%s, the SETUP answer of entry %d gives no usable server port, Transport: %s\r\n",
            "rtsp_setup_res", index, t && t->value_string ? t->value_string : "");
        return false;
    }
    if (s.flags.mc_active) {
        m.l_port = m.r_port;
        step.open = RtspSocketOpen { index, true, m.r_port, {} };
        std::memcpy(step.open.group, m.destination, sizeof step.open.group);
        step.open.group[sizeof step.open.group - 1] = '\0';
        pending_ = Pending::MulticastAnswer;
        pending_index_ = index;
        return true;
    }
    return setup_done(index, now, step);
}

bool RtspMachine::setup_done(int index, const RtspClock& now, RtspStep& step)
{
    RCUA_MEDIA& m = s.media[index];
    if (!s.session[0]) {
        std::snprintf(s.session, sizeof s.session, "%x%x", sys_random_u32(), sys_random_u32());
        s.session_made_up = true;
    }
    if (m.srtp_keyed && !rcua_srtp_inbound_init(&s, index)) {
        return false;
    }
    m.setup_done = 1;
    ++s.cseq;
    for (int i = index + 1; i < kSetupEntries; ++i) {
        if (s.media[i].ctl[0]) {
            return setup_channel(i, now, step);
        }
    }
    if (s.flags.push) {
        s.state = RCUA_STATE_RECORD;
    } else {
        rtsp_init_depacketizers(&s);
        s.state = RCUA_STATE_PLAY;
    }
    return send_state_request(now, step);
}

bool RtspMachine::describe_answer(RTSP_MSG* msg, const RtspClock& now, RtspStep& step)
{
    char base[256];
    if (rtsp_get_content_base(msg, base, sizeof base - 1)) {
        std::snprintf(s.request_url, sizeof s.request_url, "%s", base);
    }
    rtsp_parse_media_info(&s, msg);
    if (s.flags.rtp_mc) {
        s.flags.mc_active = rtsp_is_broadcast(msg);
    }
    ++s.cseq;
    if (!setup_next_from(0, now, step)) {
        log_print(LL_ERROR, "%s, the stream description has no medium to set up\r\n", "rtsp_describe_res");
        return false;
    }
    return true;
}

bool RtspMachine::play_answer(RTSP_MSG* msg, const RtspClock& now, RtspStep& step)
{
    if (msg->msg_sub_type != kStatusOk) {
        return false;
    }
    if (s.state == RCUA_STATE_PLAYING) {
        return true;
    }
    s.state = RCUA_STATE_PLAYING;
    s.keepalive_time = now.uptime_s;
    rtsp_play_audio_params(&s);
    step.event(RTSP_EVT_MEDIA_READY);
    // The parameter sets go out through the video callback after the event,
    // and like the event outside the session lock.
    step.event(kRcuaDeferredVideoParams);
    return true;
}
