// The RTSP client's state machine: what each answer means in the state the
// session is in, and which request goes out next. Runs on the receive thread
// with the session lock held.

#include "rtsp/rtsp_client.h"

#include "base/log.h"
#include "base/secure_random.h"
#include "base/sys_os.h"
#include "rtsp/port_alloc.h"
#include "rtsp/rtsp_auth.h"
#include "rtsp/rtsp_msg.h"
#include "rtsp/rtsp_pull.h"
#include "rtsp/rtsp_request.h"
#include "rtsp/rtsp_srtp.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// Advances a client session by one move per received message. rtsp_handle_answer is the entry
// point: it hands requests from the server to rtsp_answer_request, a 401 to rtsp_unauthorized and
// other answers to the handler for the current state. That handler stores what the answer brought,
// raises cseq, sets the next state and ends in rtsp_send_state_request, which builds the request
// from the state alone. State and cseq must therefore both be right before that call. A false
// return travels back up to the caller and means that the session is over.
constexpr int kStatusOk = 200;
constexpr int kStatusUnauthorized = 401;
constexpr int kStatusNotImplemented = 501;
// Entries set up in order; the fourth one is never filled.
constexpr int kSetupEntries = RCUA_MEDIA_AUDIO2;
// Local ports tried for one entry before its SETUP is given up.
constexpr int kPortAttempts = 8;

// Takes the descriptor out of epoll while it is still open, then closes it. Zero stands for "no
// socket" in this code, so the descriptor is reset to 0 and a second call does nothing. A negative
// epoll_fd skips only the removal.
void close_socket(int epoll_fd, int* fd)
{
    if (*fd > 0) {
        if (epoll_fd >= 0) {
            epoll_ctl(epoll_fd, EPOLL_CTL_DEL, *fd, nullptr);
        }
        ::close(*fd);
    }
    *fd = 0;
}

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
        // The SETUP states form a range with one value per media entry, so they are tested as a
        // range rather than by case. What is left, such as PLAYING, is reported as a keep-alive.
        return state >= RCUA_STATE_SETUP && state < RCUA_STATE_RECORD ? "SETUP" : "keep-alive";
    }
}

} // namespace

// Builds the request that the current state stands for and notes its number as awaiting an answer.
// Callers raise cseq beforehand, because the number noted at the end must be the one the builder
// put into the message. In PLAYING and RECORDING the request is a keep-alive and the state does
// not change. A state with no request returns false.
bool CRtspClient::rtsp_send_state_request()
{
    RTSP_MSG* msg = nullptr;
    switch (state) {
    case RCUA_STATE_OPTIONS:
        msg = rcua_build_options(this);
        break;
    case RCUA_STATE_DESCRIBE:
        msg = rcua_build_describe(this);
        break;
    case RCUA_STATE_ANNOUNCE:
        msg = rcua_build_announce(this);
        break;
    case RCUA_STATE_SETUP + 0:
    case RCUA_STATE_SETUP + 1:
    case RCUA_STATE_SETUP + 2:
    case RCUA_STATE_SETUP + 3:
        msg = rcua_build_setup(this, static_cast<int>(state - RCUA_STATE_SETUP));
        break;
    case RCUA_STATE_RECORD:
        msg = rcua_build_record(this);
        break;
    case RCUA_STATE_PLAY:
        msg = rcua_build_play(this);
        break;
    case RCUA_STATE_PLAYING:
    case RCUA_STATE_RECORDING:
        msg = flags.gp_cmd ? rcua_build_get_parameter(this) : rcua_build_options(this);
        break;
    default:
        return false;
    }
    // Without a message record nothing goes out; the answer time-out then
    // ends the session instead of leaving it waiting for ever.
    post(msg);
    expect_answer(cseq);
    arm_answer_timer();
    return true;
}

bool CRtspClient::rtsp_answer_request(const RTSP_MSG* msg)
{
    // Servers probe a session with OPTIONS or GET_PARAMETER (RFC 2326
    // allows both directions); anything else they ask is not for a client.
    const bool probe = msg->msg_sub_type == RTSP_METHOD_OPTIONS || msg->msg_sub_type == RTSP_METHOD_GET_PARAMETER;
    const int status = probe ? kStatusOk : kStatusNotImplemented;
    log_print(probe ? LL_DEBUG : LL_INFO, "%s, %s from the server answered with %d\r\n", "rtsp_answer_request",
        msg->first_word, status);
    // The reply is posted without touching state, cseq or the list of awaited answers, so a probe
    // from the server can arrive in the middle of the handshake without disturbing it.
    post(rcua_build_reply(this, msg, status));
    return true;
}

bool CRtspClient::rtsp_handle_answer(RTSP_MSG* msg)
{
    if (msg->msg_type != RTSP_MSG_RESPONSE) {
        return rtsp_answer_request(msg);
    }
    const int status = msg->msg_sub_type;
    if (status == kStatusUnauthorized) {
        return rtsp_unauthorized(msg);
    }
    // Any answer other than 401 restarts the count, so the limit in rtsp_unauthorized applies to
    // refusals in a row and not to the whole session.
    flags.auth_retry = 0;
    // SETUP is left out because a refusal there may still lead to a second try over UDP, which
    // rtsp_setup_res decides. PLAYING and RECORDING are left out because a keep-alive answered
    // with an error does not end a running stream.
    if (status != kStatusOk && (state == RCUA_STATE_OPTIONS || state == RCUA_STATE_DESCRIBE
            || state == RCUA_STATE_ANNOUNCE || state == RCUA_STATE_RECORD || state == RCUA_STATE_PLAY)) {
        log_print(LL_ERROR, "%s, %s answered %d, ending the session\r\n", "rtsp_handle_answer", state_request(state),
            status);
        return false;
    }
    switch (state) {
    case RCUA_STATE_RECORDING:
        return true;
    case RCUA_STATE_OPTIONS:
        // Remembered for the whole session: it decides whether later keep-alives are GET_PARAMETER
        // or OPTIONS.
        flags.gp_cmd = rtsp_msg_has_value(msg, "Public", "GET_PARAMETER");
        ++cseq;
        if (flags.push) {
            if (flags.srtp) {
                // Must come before rtsp_send_state_request below, which builds the ANNOUNCE from
                // the session as it stands at that moment.
                rcua_srtp_outbound_init(this);
            }
            state = RCUA_STATE_ANNOUNCE;
        } else {
            state = RCUA_STATE_DESCRIBE;
        }
        return rtsp_send_state_request();
    case RCUA_STATE_DESCRIBE:
        return rtsp_describe_res(msg);
    case RCUA_STATE_ANNOUNCE:
        ++cseq;
        return setup_next_from(0);
    case RCUA_STATE_SETUP + 0:
    case RCUA_STATE_SETUP + 1:
    case RCUA_STATE_SETUP + 2:
        return rtsp_setup_res(msg, static_cast<int>(state - RCUA_STATE_SETUP));
    case RCUA_STATE_RECORD:
        queue_event(RTSP_EVT_MEDIA_READY);
        state = RCUA_STATE_RECORDING;
        keepalive_time = sys_os_get_uptime();
        log_print(LL_DEBUG, "session timeout : %d\n", static_cast<int>(session_timeout));
        return true;
    case RCUA_STATE_PLAY:
        return rtsp_play_res(msg);
    case RCUA_STATE_PLAYING:
        // The result is dropped on purpose: this answers a keep-alive, and a status other than 200
        // must not stop the media.
        rtsp_play_res(msg);
        return true;
    default:
        return true;
    }
}

bool CRtspClient::rtsp_unauthorized(RTSP_MSG* msg)
{
    // With the count at 0, three 401 answers in a row raise it to 1, 2 and 3 and each leads to
    // another try; the fourth finds 3 > 2 and gives up.
    if (flags.need_auth && flags.auth_retry > 2) {
        log_print(LL_ERROR, "%s, authentication failed: %s refused the credentials %d times, giving up\r\n", "rtsp_unauthorized",
            state_request(state), flags.auth_retry + 1);
        queue_event(RTSP_EVT_AUTH_FAILED);
        return false;
    }
    bool basic_offered = false;
    // Digest wins when both schemes are offered, since Basic is looked at only if no usable Digest
    // challenge was read.
    if (rtsp_read_challenges(msg, &auth, &basic_offered)) {
        flags.auth_mode = RCUA_AUTH_DIGEST;
        std::snprintf(auth.auth_uri, sizeof auth.auth_uri, "%s", request_url);
    } else if (basic_offered) {
        flags.auth_mode = RCUA_AUTH_BASIC;
    } else {
        // Never send the password in the clear to a server that did not
        // ask for Basic.
        log_print(LL_ERROR, "%s, %s needs authentication but no usable scheme is offered (offered: %s)\r\n",
            "rtsp_unauthorized", state_request(state), rtsp_offered_schemes(msg).c_str());
        queue_event(RTSP_EVT_AUTH_FAILED);
        return false;
    }
    flags.need_auth = true;
    switch (state) {
    case RCUA_STATE_OPTIONS:
    case RCUA_STATE_DESCRIBE:
    case RCUA_STATE_ANNOUNCE:
    case RCUA_STATE_SETUP + 0:
    case RCUA_STATE_SETUP + 1:
    case RCUA_STATE_SETUP + 2:
    case RCUA_STATE_RECORD:
    case RCUA_STATE_PLAY:
        break;
    // A 401 to a keep-alive ends up here and ends the session; only handshake requests are
    // repeated with credentials.
    default:
        return false;
    }
    ++cseq;
    if (flags.auth_retry < 7) {
        ++flags.auth_retry;
    }
    // The state is unchanged, so the same request goes out again under a new number. For a SETUP
    // this bypasses rtsp_setup_channel, so the sockets and ports already prepared for the entry
    // stay in use.
    return rtsp_send_state_request();
}

// Starts SETUP for the first entry from the given index that has a control string. Returns false
// when no entry has one, and also when the chosen entry could not be started.
bool CRtspClient::setup_next_from(int first)
{
    for (int i = first; i < kSetupEntries; ++i) {
        if (media[i].ctl[0]) {
            return rtsp_setup_channel(i);
        }
    }
    return false;
}

bool CRtspClient::prepare_udp_entry(int index)
{
    RCUA_MEDIA& m = media[index];
    if (flags.mc_active) {
        // A port known from earlier is kept and 0 means none is known yet. No socket is opened
        // here, because the group to join is read from the SETUP answer in rtsp_setup_res.
        if (m.r_port == 0) {
            m.r_port = rtsp_alloc_udp_port();
        }
        m.l_port = m.r_port;
        return true;
    }
    // The entry may still hold sockets from an earlier try. Closing them also sets rtp_fd to 0,
    // which the loop below needs in order to run at all.
    close_socket(epoll_fd_, &m.rtp_fd);
    close_socket(epoll_fd_, &m.rtcp_fd);
    const int family = server_addr.ipv6 ? AF_INET6 : AF_INET;
    // A port another program holds is skipped rather than failing the
    // session; the allocator's ring wraps, so collisions do happen.
    for (int attempt = 0; attempt < kPortAttempts && m.rtp_fd <= 0; ++attempt) {
        m.l_port = rtsp_alloc_udp_port();
        const int fd = rcua_init_udp_connection(m.l_port, family);
        if (fd > 0) {
            m.rtp_fd = fd;
        }
    }
    if (m.rtp_fd <= 0) {
        m.rtp_fd = 0;
        log_print(LL_ERROR, "%s, no local rtp port for entry %d\r\n", "rtsp_setup_channel", index);
        return false;
    }
    // RTCP takes the port after RTP, so an l_port of 6000 gives 6000 and 6001. Media can flow
    // without RTCP, so a failure here is logged and the entry goes on.
    const int rtcp = rcua_init_udp_connection(m.l_port + 1, family);
    if (rtcp > 0) {
        m.rtcp_fd = rtcp;
    } else {
        log_print(LL_WARN, "%s, init rtcp udp connection failed\r\n", "rtsp_setup_channel");
    }
    watch_socket(m.rtp_fd);
    watch_socket(m.rtcp_fd);
    return true;
}

bool CRtspClient::rtsp_setup_channel(int index)
{
    state = RCUA_STATE_SETUP + static_cast<unsigned>(index);
    if (flags.rtp_tcp) {
        // Each entry gets a pair of channels, the even one for RTP and the next for RTCP: entry 0
        // has 0 and 1, entry 1 has 2 and 3, entry 2 has 4 and 5.
        media[index].interleaved = static_cast<uint16_t>(2 * index);
    } else if (!prepare_udp_entry(index)) {
        return false;
    }
    return rtsp_send_state_request();
}

bool CRtspClient::rtsp_setup_res(RTSP_MSG* msg, int index)
{
    RCUA_MEDIA& m = media[index];
    if (msg->msg_sub_type != kStatusOk) {
        if (!flags.rtp_tcp) {
            log_print(LL_ERROR, "%s, SETUP of entry %d answered %d, ending the session\r\n", "rtsp_setup_res", index,
                msg->msg_sub_type);
            return false;
        }
        // The server refuses interleaving: the rest of the session goes over UDP.
        log_print(LL_INFO, "%s, SETUP over TCP answered %d, trying UDP\r\n", "rtsp_setup_res", msg->msg_sub_type);
        ++cseq;
        // Cleared before the sockets are prepared and the request is built. The state still names
        // this entry, so the same SETUP is repeated with a UDP transport.
        flags.rtp_tcp = false;
        if (!prepare_udp_entry(index)) {
            return false;
        }
        return rtsp_send_state_request();
    }

    char base[256];
    if (rtsp_get_content_base(msg, base, sizeof base - 1)) {
        std::snprintf(request_url, sizeof request_url, "%s", base);
        std::snprintf(auth.auth_uri, sizeof auth.auth_uri, "%s", base);
    }
    // The first session id received is kept; one that came with the DESCRIBE answer is not
    // replaced by those of later SETUP answers.
    if (!session[0]) {
        int timeout = static_cast<int>(session_timeout);
        if (rtsp_get_session(msg, session, sizeof session - 1, &timeout)) {
            session_timeout = static_cast<unsigned>(timeout);
        }
    }
    bool transport_ok;
    if (flags.rtp_tcp) {
        transport_ok = rtsp_get_tcp_transport_info(msg, &m.interleaved);
    } else if (flags.mc_active) {
        transport_ok = rtsp_get_mc_transport_info(msg, m.destination, &m.r_port);
    } else {
        if (flags.push) {
            m.r_port = 0; // only the answer says where the media go
        }
        transport_ok = rtsp_get_udp_transport_info(msg, &m.l_port, &m.r_port);
    }
    if (!transport_ok) {
        log_print(LL_ERROR, "%s, no usable Transport in the SETUP answer of entry %d\r\n", "rtsp_setup_res", index);
        return false;
    }
    if (flags.push && !flags.rtp_tcp && !flags.mc_active && m.r_port == 0) {
        // Publishing over UDP without a server port has nowhere to send to.
        const HDRV* t = rtsp_get_header(msg, "Transport");
        log_print(LL_ERROR, "%s, the SETUP answer of entry %d gives no usable server port, Transport: %s\r\n",
            "rtsp_setup_res", index, t && t->value_string ? t->value_string : "");
        return false;
    }
    if (flags.mc_active) {
        m.l_port = m.r_port;
        // The group and port are known only now. Closing first resets both descriptors, so if the
        // RTCP socket cannot be opened its field reads 0 and not an old number.
        close_socket(epoll_fd_, &m.rtp_fd);
        close_socket(epoll_fd_, &m.rtcp_fd);
        const int fd = rcua_init_mc_connection(m.r_port, m.destination);
        if (fd <= 0) {
            return false;
        }
        m.rtp_fd = fd;
        const int rtcp = rcua_init_mc_connection(m.l_port + 1, m.destination);
        if (rtcp > 0) {
            m.rtcp_fd = rtcp;
        } else {
            log_print(LL_WARN, "%s, init rtcp multicast connection failed\r\n", "rtsp_setup_res");
        }
        watch_socket(m.rtp_fd);
        watch_socket(m.rtcp_fd);
    }
    if (!session[0]) {
        // A server that named no session gets a locally made id of two random numbers in hex
        // without padding: 0x1f and 0xabc give "1fabc".
        std::snprintf(session, sizeof session, "%x%x", sys_random_u32(), sys_random_u32());
    }
    if (m.srtp_keyed && !rcua_srtp_inbound_init(this, index)) {
        return false;
    }
    m.setup_done = 1;
    ++cseq;
    // Entries without a control string are passed over: with strings in entries 0 and 2, the
    // answer for 0 leads to SETUP of 2, and the answer for 2 leads to PLAY or RECORD.
    for (int i = index + 1; i < kSetupEntries; ++i) {
        if (media[i].ctl[0]) {
            return rtsp_setup_channel(i);
        }
    }
    if (flags.push) {
        state = RCUA_STATE_RECORD;
    } else {
        // Done before PLAY is sent, since media may follow right behind the answer to it.
        rtsp_init_depacketizers(this);
        state = RCUA_STATE_PLAY;
    }
    return rtsp_send_state_request();
}

bool CRtspClient::rtsp_describe_res(RTSP_MSG* msg)
{
    int timeout = static_cast<int>(session_timeout);
    if (rtsp_get_session(msg, session, sizeof session - 1, &timeout)) {
        session_timeout = static_cast<unsigned>(timeout);
    }
    char base[256];
    if (rtsp_get_content_base(msg, base, sizeof base - 1)) {
        std::snprintf(request_url, sizeof request_url, "%s", base);
    }
    // Has to run before setup_next_from, which picks the entries by their control strings. The
    // multicast choice below must be settled by then too, as it decides how ports are prepared.
    rtsp_parse_media_info(this, msg);
    if (flags.rtp_mc) {
        flags.mc_active = rtsp_is_broadcast(msg);
    }
    ++cseq;
    if (!setup_next_from(0)) {
        log_print(LL_ERROR, "%s, the stream description has no medium to set up\r\n", "rtsp_describe_res");
        return false;
    }
    return true;
}

bool CRtspClient::rtsp_play_res(RTSP_MSG* msg)
{
    if (msg->msg_sub_type != kStatusOk) {
        return false;
    }
    int timeout = static_cast<int>(session_timeout);
    if (rtsp_get_session(msg, session, sizeof session - 1, &timeout)) {
        session_timeout = static_cast<unsigned>(timeout);
    }
    // Keep-alive answers get this far to refresh the session timeout. Going on would announce the
    // media a second time.
    if (state == RCUA_STATE_PLAYING) {
        return true;
    }
    state = RCUA_STATE_PLAYING;
    keepalive_time = sys_os_get_uptime();
    rtsp_play_audio_params(this);
    queue_event(RTSP_EVT_MEDIA_READY);
    // The parameter sets go out through the video callback after the event,
    // and like the event outside the session lock.
    queue_event(kRcuaDeferredVideoParams);
    return true;
}
