/*
 * Composes an RTSP client's requests and its replies to the server as RTSP_MSG objects, then turns
 * them into text for the wire and for the log. A builder takes a fresh message, writes the first
 * line and adds headers from the session; ANNOUNCE also fills the body list with a session
 * description. rcua_render_rtsp_msg then has rcua_serialize_msg walk those lists and appends the
 * result to the caller's output. The builders read the CSeq, URL and session id but never advance
 * or change them, so the caller must set these before building. What they do change in the session
 * is the authentication state and the flag for the clear-key warning.
 */
#include "rtsp/rtsp_request.h"

#include "base/log.h"
#include "base/net_util.h"
#include "base/url.h"
#include "http/auth.h"
#include "rtsp/rtsp_msg.h"
#include "rtsp/rtsp_redact.h"
#include "rtsp/rtsp_session.h"
#include "util/base64.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

constexpr int kReplyOk = 200;
// A CSeq is a number; whatever a server puts there is echoed only this far.
constexpr int kReplyCSeqMax = 31;

// The method code stored here is separate from the method text on the first line, which the caller
// still has to write. `builder` only names the caller in the log.
RTSP_MSG* new_request(const char* builder, int method)
{
    RTSP_MSG* msg = rtsp_get_msg_buf();
    if (!msg) {
        log_print(LL_ERROR, "%s, rtsp_get_msg_buf return NULL!!!\r\n", builder);
        return nullptr;
    }
    msg->msg_type = RTSP_MSG_REQUEST;
    msg->msg_sub_type = method;
    return msg;
}

// The request line, "CSeq" and, when credentials are sent, "Authorization":
// the start every request except SETUP shares.
RTSP_MSG* start_request(RcuaSession* c, const char* builder, const char* method, int code)
{
    RTSP_MSG* msg = new_request(builder, code);
    if (!msg) {
        return nullptr;
    }
    // The method and the rest of the line are stored apart; rcua_serialize_msg puts the blank
    // between them.
    rtsp_add_tx_msg_fline(msg, method, "%s RTSP/1.0", c->request_url);
    rtsp_add_tx_msg_line(msg, "CSeq", "%u", c->cseq);
    // A Digest response hashes the method, so this must be the same text as on the request line.
    rcua_add_auth_line(c, msg, method);
    return msg;
}

void add_user_agent(const RcuaSession* c, RTSP_MSG* msg)
{
    rtsp_add_tx_msg_line(msg, "User-Agent", "%s", c->user_agent);
}

// Calls `fn` for every unit of a message's header or body list, in order.
template <typename Fn>
void for_each_unit(const PPSN_CTX* list, Fn fn)
{
    // The lookup functions want a mutable list, hence the cast; the walk itself changes nothing in
    // it.
    auto* ctx = const_cast<PPSN_CTX*>(list);
    for (void* p = pps_lookup_start(ctx); p; p = pps_lookup_next(ctx, p)) {
        fn(*static_cast<const HDRV*>(p));
    }
    pps_lookup_end(ctx);
}

// Gives the SDP media type of an entry. Metadata is announced as "application", and an index that
// is neither video nor metadata counts as audio.
const char* media_name(int index)
{
    switch (index) {
    case MEDIA_KIND_VIDEO:
        return "video";
    case MEDIA_KIND_META:
        return "application";
    default:
        return "audio";
    }
}

} // namespace

RTSP_MSG* rcua_build_options(RcuaSession* c)
{
    RTSP_MSG* msg = start_request(c, "rcua_build_options", "OPTIONS", RTSP_METHOD_OPTIONS);
    if (msg) {
        // OPTIONS can be sent before a SETUP has yielded a session id, so the header is left out
        // while the id is empty. PLAY, RECORD, GET_PARAMETER and TEARDOWN write it unconditionally
        // and need the id to be set.
        if (c->session[0]) {
            rtsp_add_tx_msg_line(msg, "Session", "%s", c->session);
        }
        add_user_agent(c, msg);
    }
    return msg;
}

RTSP_MSG* rcua_build_describe(RcuaSession* c)
{
    RTSP_MSG* msg = start_request(c, "rcua_build_describe", "DESCRIBE", RTSP_METHOD_DESCRIBE);
    if (msg) {
        rtsp_add_tx_msg_line(msg, "Accept", "application/sdp");
        add_user_agent(c, msg);
    }
    return msg;
}

RTSP_MSG* rcua_build_announce(RcuaSession* c)
{
    RTSP_MSG* msg = start_request(c, "rcua_build_announce", "ANNOUNCE", RTSP_METHOD_ANNOUNCE);
    if (!msg) {
        return nullptr;
    }
    add_user_agent(c, msg);
    rtsp_add_tx_msg_line(msg, "Content-type", "application/sdp");
    // The body has to be complete before the loop below measures it.
    rcua_build_sdp(c, msg);
    int body_len = 0;
    for_each_unit(&msg->sdp_ctx, [&](const HDRV& line) {
        // Must count exactly what rcua_serialize_msg writes per body line: the value and CRLF,
        // plus the name and "=" when there is a name. For "v=0" that is 1 + 2 + 1 + 1 = 5 bytes. A
        // change to the body format there needs the same change here, or the server reads a wrong
        // body length.
        body_len += static_cast<int>(std::strlen(line.value_string)) + 2;
        if (line.header[0]) {
            body_len += static_cast<int>(std::strlen(line.header)) + 1;
        }
    });
    // This goes to the header list, so adding it after the count does not alter the body length.
    rtsp_add_tx_msg_line(msg, "Content-Length", "%d", body_len);
    return msg;
}

RTSP_MSG* rcua_build_setup(RcuaSession* c, int index)
{
    if (index < 0 || index >= RCUA_MEDIA_COUNT) {
        return nullptr;
    }
    // SETUP does not use start_request because its request line carries the medium's control URL,
    // not the session's request URL.
    RTSP_MSG* msg = new_request("rcua_build_setup", RTSP_METHOD_SETUP);
    if (!msg) {
        return nullptr;
    }
    const RCUA_MEDIA& m = c->media[index];
    // The owner writes the control; it may fill the whole field.
    const int ctl_len = static_cast<int>(strnlen(m.ctl, sizeof m.ctl));
    // An absolute control URL replaces the base URL entirely; the scheme is compared without
    // regard to case.
    if (strncasecmp(m.ctl, "rtsp://", 7) == 0 || strncasecmp(m.ctl, "rtsps://", 8) == 0) {
        rtsp_add_tx_msg_fline(msg, "SETUP", "%.*s RTSP/1.0", ctl_len, m.ctl);
    } else if (std::strcmp(m.ctl, "*") == 0) {
        // "*" names the aggregate itself: a single-medium stream set up at
        // the base URL.
        const int base_len = static_cast<int>(strnlen(c->request_url, sizeof c->request_url));
        rtsp_add_tx_msg_fline(msg, "SETUP", "%.*s RTSP/1.0", base_len, c->request_url);
    } else {
        const size_t base_len = strnlen(c->request_url, sizeof c->request_url);
        // Joins base and relative control with exactly one slash when the control has none in
        // front: "live" and "track1" give "live/track1", and so does "live/" with "track1".
        const bool slash = base_len > 0 && c->request_url[base_len - 1] == '/';
        rtsp_add_tx_msg_fline(msg, "SETUP", slash ? "%.*s%.*s RTSP/1.0" : "%.*s/%.*s RTSP/1.0",
            static_cast<int>(base_len), c->request_url, ctl_len, m.ctl);
    }
    rtsp_add_tx_msg_line(msg, "CSeq", "%u", c->cseq);
    // The first SETUP has no id yet; later ones send it so that the server adds the medium to the
    // same session.
    if (c->session[0]) {
        rtsp_add_tx_msg_line(msg, "Session", "%s", c->session);
    }
    rcua_add_auth_line(c, msg, "SETUP");
    // A publisher says so in its Transport: servers that accept publishing
    // (RFC 2326's default mode is PLAY) refuse the SETUP without it.
    const char* mode = c->flags.push ? ";mode=record" : "";
    // Interleaved TCP takes precedence over multicast, and unicast UDP is the fallback. Each form
    // names a pair, RTP on the first number and RTCP on the next, so `interleaved` 2 gives
    // "interleaved=2-3". Multicast announces `r_port` and unicast `l_port`, which must hold their
    // final values by now.
    if (c->flags.rtp_tcp) {
        rtsp_add_tx_msg_line(msg, "Transport", "RTP/AVP/TCP;unicast;interleaved=%u-%u%s", m.interleaved,
            m.interleaved + 1u, mode);
    } else if (c->flags.mc_active) {
        rtsp_add_tx_msg_line(msg, "Transport", "RTP/AVP;multicast;port=%u-%u%s", m.r_port, m.r_port + 1u, mode);
    } else {
        rtsp_add_tx_msg_line(msg, "Transport", "RTP/AVP;unicast;client_port=%u-%u%s", m.l_port, m.l_port + 1u,
            mode);
    }
    add_user_agent(c, msg);
    return msg;
}

RTSP_MSG* rcua_build_play(RcuaSession* c)
{
    RTSP_MSG* msg = start_request(c, "rcua_build_play", "PLAY", RTSP_METHOD_PLAY);
    if (msg) {
        rtsp_add_tx_msg_line(msg, "Session", "%s", c->session);
        // An open-ended range in seconds: a start of 1500 ms becomes "npt=1.500-". Dividing as
        // double keeps the milliseconds.
        rtsp_add_tx_msg_line(msg, "Range", "npt=%0.3f-", static_cast<double>(c->start_pos_ms) / 1000.0);
        add_user_agent(c, msg);
    }
    return msg;
}

RTSP_MSG* rcua_build_record(RcuaSession* c)
{
    RTSP_MSG* msg = start_request(c, "rcua_build_record", "RECORD", RTSP_METHOD_RECORD);
    if (msg) {
        rtsp_add_tx_msg_line(msg, "Session", "%s", c->session);
        rtsp_add_tx_msg_line(msg, "Range", "npt=0.0-");
        add_user_agent(c, msg);
    }
    return msg;
}

// Sent without a body, which RTSP allows as a check that the session is still alive.
RTSP_MSG* rcua_build_get_parameter(RcuaSession* c)
{
    RTSP_MSG* msg = start_request(c, "rcua_build_get_parameter", "GET_PARAMETER", RTSP_METHOD_GET_PARAMETER);
    if (msg) {
        rtsp_add_tx_msg_line(msg, "Session", "%s", c->session);
        add_user_agent(c, msg);
    }
    return msg;
}

// Only composes the message; the session id stays in the session afterwards.
RTSP_MSG* rcua_build_teardown(RcuaSession* c)
{
    RTSP_MSG* msg = start_request(c, "rcua_build_teardown", "TEARDOWN", RTSP_METHOD_TEARDOWN);
    if (msg) {
        rtsp_add_tx_msg_line(msg, "Session", "%s", c->session);
        add_user_agent(c, msg);
    }
    return msg;
}

// Carries neither credentials nor a User-Agent. A status other than 200 gets the reason text "Not
// Implemented", so it suits 200 and 501.
RTSP_MSG* rcua_build_reply(const RcuaSession* c, const RTSP_MSG* request, int status)
{
    RTSP_MSG* msg = rtsp_get_msg_buf();
    if (!msg) {
        log_print(LL_ERROR, "%s, rtsp_get_msg_buf return NULL!!!\r\n", "rcua_build_reply");
        return nullptr;
    }
    msg->msg_type = RTSP_MSG_RESPONSE;
    msg->msg_sub_type = status;
    rtsp_add_tx_msg_fline(msg, "RTSP/1.0", "%d %s", status, status == kReplyOk ? "OK" : "Not Implemented");
    // A request without a CSeq is answered without one.
    const HDRV* cseq = rtsp_get_header(request, "CSeq");
    if (cseq && cseq->value_string) {
        rtsp_add_tx_msg_line(msg, "CSeq", "%.*s", kReplyCSeqMax, cseq->value_string);
    }
    if (c->session[0]) {
        rtsp_add_tx_msg_line(msg, "Session", "%s", c->session);
    }
    if (request->msg_sub_type == RTSP_METHOD_OPTIONS && status == kReplyOk) {
        rtsp_add_tx_msg_line(msg, "Public", "OPTIONS, GET_PARAMETER");
    }
    return msg;
}

// Does nothing while no authentication is needed. If the credentials can't be made, the failure is
// logged and the message stays usable, just without the header.
void rcua_add_auth_line(RcuaSession* c, RTSP_MSG* msg, const char* method)
{
    if (!c->flags.need_auth || !msg) {
        return;
    }
    if (c->flags.auth_mode == RCUA_AUTH_DIGEST) {
        // Room for every field of AUTH_INFO at its longest.
        char value[1280];
        // The order matters: the response is computed into the session's AUTH_INFO first, and the
        // header value is then formatted from it. The || skips the formatting when the first step
        // fails.
        if (!make_digest_response(&c->auth, method) || auth_build_digest_value(&c->auth, value, sizeof value) <= 0) {
            log_print(LL_ERROR, "%s, no digest credentials could be made for %s\r\n", "rcua_add_auth_line", method);
            return;
        }
        rtsp_add_tx_msg_line(msg, "Authorization", "%s", value);
        return;
    }
    // Base64 of the longest "user:password" AUTH_INFO holds.
    char basic[700];
    if (auth_build_basic(c->auth.auth_name, c->auth.auth_pwd, basic, sizeof basic) <= 0) {
        log_print(LL_ERROR, "%s, no basic credentials could be made for %s\r\n", "rcua_add_auth_line", method);
        return;
    }
    rtsp_add_tx_msg_line(msg, "Authorization", "Basic %s", basic);
}

void rcua_build_sdp(RcuaSession* c, RTSP_MSG* msg)
{
    rtsp_add_tx_msg_sdp_line(msg, "v", "0");
    char addr[64] = "";
    // IPv4 wins when both address families are flagged.
    if (c->server_addr.ipv4) {
        get_addr_str(reinterpret_cast<const sockaddr*>(&c->server_addr.addr4), addr, sizeof addr);
        rtsp_add_tx_msg_sdp_line(msg, "o", "- 0 0 IN IP4 %s", addr);
        rtsp_add_tx_msg_sdp_line(msg, "c", "IN IP4 %s", addr);
    } else if (c->server_addr.ipv6) {
        get_addr_str(reinterpret_cast<const sockaddr*>(&c->server_addr.addr6), addr, sizeof addr);
        rtsp_add_tx_msg_sdp_line(msg, "o", "- 0 0 IN IP6 %s", addr);
        rtsp_add_tx_msg_sdp_line(msg, "c", "IN IP6 %s", addr);
    }
    rtsp_add_tx_msg_sdp_line(msg, "s", "session");
    rtsp_add_tx_msg_sdp_line(msg, "t", "0 0");
    rtsp_add_tx_msg_sdp_line(msg, "a", "control:*");

    bool keys_announced = false;
    for (int i = 0; i < RCUA_MEDIA_COUNT; ++i) {
        const RCUA_MEDIA& m = c->media[i];
        // A medium without payload types is not in use and gets no "m=" section.
        if (m.pt_count <= 0) {
            continue;
        }
        char pts[128] = "";
        size_t used = 0;
        const int count = m.pt_count < 8 ? m.pt_count : 8;
        for (int k = 0; k < count && used < sizeof pts; ++k) {
            const int n = std::snprintf(pts + used, sizeof pts - used, "%u ", static_cast<unsigned>(m.pt[k]));
            // A number that did not fit was written in part; ending the string at `used` removes
            // it and keeps the complete ones before it.
            if (n < 0 || static_cast<size_t>(n) >= sizeof pts - used) {
                pts[used] = '\0';
                break;
            }
            used += static_cast<size_t>(n);
        }
        // Each number was written with a blank after it, so "96 97 " becomes "96 97".
        if (used > 0 && pts[used - 1] == ' ') {
            pts[used - 1] = '\0';
        }
        rtsp_add_tx_msg_sdp_line(msg, "m", c->flags.srtp ? "%s %u RTP/SAVP %s" : "%s %u RTP/AVP %s", media_name(i),
            static_cast<unsigned>(m.l_port), pts);
        for (const auto& line : m.lines) {
            if (line[0]) {
                // Stored lines already hold their own "a=" or similar prefix, so the name stays
                // empty and the serializer adds no "=". The precision bounds the read if a line
                // fills its whole array.
                rtsp_add_tx_msg_sdp_line(msg, "", "%.*s", RCUA_LINE_SIZE, line);
            }
        }
        rtsp_add_tx_msg_sdp_line(msg, "a", "control:%.*s", static_cast<int>(sizeof m.ctl), m.ctl);
        // A key of another length is not announced, and the medium then goes out without a crypto
        // line.
        if (c->flags.srtp && m.srtp_key_len == RCUA_SRTP_KEY_SALT_LEN) {
            char key[64];
            if (base64_encode(m.srtp_key, RCUA_SRTP_KEY_SALT_LEN, key, sizeof key) > 0) {
                rtsp_add_tx_msg_sdp_line(msg, "a", "crypto:1 AES_CM_128_HMAC_SHA1_80 inline:%s", key);
                keys_announced = true;
            }
        }
    }
    // Checked after the loop, so several keyed media give one warning. The flag stays set in the
    // session, which keeps a repeated ANNOUNCE quiet.
    if (keys_announced && !c->transport_encrypted && !c->clear_key_warned) {
        c->clear_key_warned = true;
        log_print(LL_WARN, "%s, SRTP master keys are announced over an unencrypted RTSP connection; anyone who "
            "can read the connection can decrypt the media\r\n", "rcua_build_sdp");
    }
}

// Serves both wire and log so that the two differ only in what is hidden. A null message gives an
// empty string.
std::string rcua_serialize_msg(const RTSP_MSG* msg, bool for_log)
{
    std::string out;
    if (!msg) {
        return out;
    }
    out.reserve(1024);
    out.append(msg->first_word);
    out.push_back(' ');
    const std::string_view first_line = msg->first_line_value ? msg->first_line_value : "";
    if (for_log) {
        // A URI taken from a server (Content-Base, an absolute control) could
        // carry user information; the log never does.
        const size_t uri_len = std::min(first_line.find(' '), first_line.size());
        // Splits at the first blank, or takes the whole line if there is none. The copy is needed
        // because the view has no NUL where the URI ends.
        const std::string uri(first_line.substr(0, uri_len));
        char safe[512];
        out.append(url_strip_userinfo(uri.c_str(), safe, sizeof safe));
        out.append(first_line.substr(uri_len));
    } else {
        out.append(first_line);
    }
    out.append("\r\n");
    for_each_unit(&msg->hdr_ctx, [&](const HDRV& h) {
        out.append(h.header);
        out.append(": ");
        // The header name is still logged, which shows that credentials were sent.
        if (!(for_log && strcasecmp(h.header, "Authorization") == 0)) {
            out.append(h.value_string ? h.value_string : "");
        }
        out.append("\r\n");
    });
    // This empty line ends the headers and is required even when no body follows.
    out.append("\r\n");
    for_each_unit(&msg->sdp_ctx, [&](const HDRV& line) {
        if (line.header[0]) {
            out.append(line.header);
            out.push_back('=');
        }
        const char* value = line.value_string ? line.value_string : "";
        out.append(for_log ? rtsp_redact_keys(value) : std::string(value));
        out.append("\r\n");
    });
    return out;
}

// The text is built apart and measured first, so `out` is untouched when the message is too long.
// Exactly kRtspTxBufSize bytes still pass.
bool rcua_render_rtsp_msg(const RTSP_MSG* msg, std::string& out)
{
    if (!msg) {
        return false;
    }
    const std::string text = rcua_serialize_msg(msg, false);
    const int len = static_cast<int>(text.size());
    if (len > kRtspTxBufSize) {
        log_print(LL_ERROR, "%s, %s request of %d bytes exceeds %d bytes, not sent\r\n", "rcua_send_rtsp_msg",
            msg->first_word, len, kRtspTxBufSize);
        return false;
    }
    // Spares the second serialization when debug logging is off; the log gets the redacted form,
    // not `text`.
    if (log_enabled(LL_DEBUG)) {
        log_print(LL_DEBUG, "TX >> %s\r\n", rcua_serialize_msg(msg, true).c_str());
    }
    // Appending keeps text that is already waiting in `out` ahead of this message.
    out += text;
    return true;
}
