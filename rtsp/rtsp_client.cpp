// The RTSP client's life: construction, start, the receive thread with its
// keep-alive and time-outs, teardown and close.

#include "rtsp/rtsp_client.h"

#include "base/log.h"
#include "base/sys_os.h"
#include "base/url.h"
#include "rtsp/rtsp_msg.h"
#include "rtsp/rtsp_pull.h"
#include "rtsp/rtsp_request.h"
#include "rtsp/rtsp_srtp.h"
#include "rtsp/rtsp_transport.h"

#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

namespace {

constexpr int kEpollEvents = 10;
constexpr int kSocketBufferBytes = 2 * 1024 * 1024;
constexpr const char* kUserAgent = "wrenfield rtsp client";
// The keep-alive goes out this many seconds before the session would expire.
constexpr unsigned kKeepAliveMarginSec = 5;

// Copies a text cut to the field, always terminated.
template <size_t N>
void copy_text(char (&dst)[N], const char* src)
{
    const size_t n = src ? strnlen(src, N - 1) : 0;
    std::memcpy(dst, src ? src : "", n);
    dst[n] = '\0';
}

struct SchemeInfo {
    const char* name;
    int default_port;
    bool http;
    bool ws;
};

constexpr SchemeInfo kSchemes[] = {
    { "rtsp", 554, false, false },
    { "http", 80, true, false },
    { "https", 443, true, false },
    { "ws", 80, false, true },
    { "wss", 443, false, true },
};

} // namespace

CRtspClient::CRtspClient()
{
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) {
        log_print(LL_ERROR, "%s, epoll_create failed\r\n", "CRtspClient");
    }
    events_ = new (std::nothrow) epoll_event[kEpollEvents];
    if (!events_) {
        log_print(LL_ERROR, "%s, malloc failed\r\n", "CRtspClient");
    }
    reset_record();
}

CRtspClient::~CRtspClient()
{
    rtsp_close();
    if (epoll_fd_ >= 0) {
        ::close(epoll_fd_);
    }
    delete[] events_;
}

void CRtspClient::reset_record()
{
    flags = RCUA_FLAGS {};
    flags.rtp_tcp = true;
    state = RCUA_STATE_IDLE;
    rtsp_fd = 0;
    server_addr = RCUA_SERVER_ADDR {};
    keepalive_time = 0;
    cseq = 0;
    session[0] = '\0';
    request_url[0] = '\0';
    copy_text(user_agent, kUserAgent);
    session_timeout = 60;
    url[0] = '\0';
    host[0] = '\0';
    path[0] = '\0';
    port = 554;
    std::memset(&auth, 0, sizeof auth);
    start_pos_ms = 0;
    std::memset(media, 0, sizeof media);
    video_codec = 0;
    audio_codec = 0;
    sample_rate = 8000;
    channels = 1;
    g726_bits = 0;
    std::free(aac_config);
    aac_config = nullptr;
    aac_config_len = 0;
    jpeg_width = 0;
    jpeg_height = 0;
    rx_timeout_count = 10;
    conn_timeout = 5;

    demux_.reset();
    {
        std::lock_guard<std::mutex> guard(event_lock_);
        pending_count_ = 0;
    }
    answer_deadline_ms_ = 0;
    outbox_.clear();
    awaiting_count_ = 0;
    link_down_ = false;
    end_event_ = RTSP_EVT_CLOSED;
    idle_count_ = 0;
    idle_reported_ = false;
    clear_key_warned_ = false;
}

void CRtspClient::set_notify_cb(RtspNotifyCb cb, void* user)
{
    std::lock_guard<std::mutex> guard(cb_lock_);
    notify_cb_ = cb;
    user_ = user;
}

void CRtspClient::set_video_cb(RtspFrameCb cb)
{
    std::lock_guard<std::mutex> guard(cb_lock_);
    video_cb_ = cb;
}

void CRtspClient::set_audio_cb(RtspFrameCb cb)
{
    std::lock_guard<std::mutex> guard(cb_lock_);
    audio_cb_ = cb;
}

void CRtspClient::set_metadata_cb(RtspFrameCb cb)
{
    std::lock_guard<std::mutex> guard(cb_lock_);
    meta_cb_ = cb;
}

void CRtspClient::set_rtcp_cb(RtspRtcpCb cb)
{
    std::lock_guard<std::mutex> guard(cb_lock_);
    rtcp_cb_ = cb;
}

void CRtspClient::set_rtp_over_udp(bool udp)
{
    flags.rtp_tcp = !udp;
}

void CRtspClient::set_rtp_multicast(bool mc)
{
    if (mc) {
        flags.rtp_tcp = false;
    }
    flags.rtp_mc = mc;
}

bool CRtspClient::rtsp_start(const char* in_url, const char* user, const char* pass, bool push, bool srtp)
{
    if (!in_url) {
        return false;
    }
    char scheme[32];
    // One byte more than the credential fields: a value that fills them is
    // one that did not fit, and is refused rather than cut.
    char url_user[sizeof auth.auth_name + 1];
    char url_pass[sizeof auth.auth_pwd + 1];
    char url_host[100];
    char url_path[200];
    int url_port = -1;
    url_split(in_url, scheme, sizeof scheme, url_user, sizeof url_user, url_pass, sizeof url_pass, url_host,
        sizeof url_host, url_path, sizeof url_path, &url_port);
    const bool credentials_fit
        = std::strlen(url_user) < sizeof auth.auth_name && std::strlen(url_pass) < sizeof auth.auth_pwd;

    char safe_url[256];
    const SchemeInfo* info = nullptr;
    for (const SchemeInfo& s : kSchemes) {
        if (strcasecmp(scheme, s.name) == 0) {
            info = &s;
        }
    }
    if (!info || !url_host[0] || !credentials_fit) {
        log_print(LL_ERROR, "%s, unusable url %s\r\n", "rtsp_start",
            url_strip_userinfo(in_url, safe_url, sizeof safe_url));
        return false;
    }

    std::unique_lock<std::mutex> lock(session_lock_);
    if (info->http || info->ws) {
        flags.over_http = info->http;
        flags.over_ws = info->ws;
        flags.rtp_tcp = true;
        flags.rtp_mc = false;
    }
    copy_text(host, url_host);
    if (url_user[0]) {
        copy_text(auth.auth_name, url_user);
    } else if (user && user[0]) {
        copy_text(auth.auth_name, user);
    }
    if (url_pass[0]) {
        copy_text(auth.auth_pwd, url_pass);
    } else if (pass && pass[0]) {
        copy_text(auth.auth_pwd, pass);
    }
    copy_text(path, url_path);
    const int p = url_port > 0 ? url_port : info->default_port;
    const char* sep = path[0] == '/' ? "" : "/";
    char full[sizeof scheme + sizeof host + sizeof path + 16];
    std::snprintf(full, sizeof full, "%s://%s:%d%s%s", scheme, host, p, sep, path);
    copy_text(url, full);
    port = p;

    if (state != RCUA_STATE_IDLE) {
        if (!flags.push) {
            ++cseq;
            if (RTSP_MSG* msg = rcua_build_play(this)) {
                rcua_send_rtsp_msg(this, msg);
                rtsp_free_msg(msg);
            }
        }
        return true;
    }
    if (thread_.joinable()) {
        if (thread_active_) {
            log_print(LL_WARN, "%s, session already starting\r\n", "rtsp_start");
            return true;
        }
        thread_.join();
    }

    flags.push = push;
    flags.srtp = srtp;
    const bool v6 = is_ipv6_addr(host);
    std::snprintf(full, sizeof full, v6 ? "rtsp://[%s]:%d%s%s" : "rtsp://%s:%d%s%s", host, port, sep, path);
    copy_text(request_url, full);
    lock.unlock();

    running_ = true;
    thread_active_ = true;
    try {
        thread_ = std::thread([this] { rx_thread(); });
    } catch (const std::system_error&) {
        thread_active_ = false;
        running_ = false;
        log_print(LL_ERROR, "%s, sys_os_create_thread failed!!!\r\n", "rtsp_start");
        return false;
    }
    return true;
}

bool CRtspClient::rtsp_teardown()
{
    std::string text;
    {
        std::lock_guard<std::mutex> guard(session_lock_);
        if (state == RCUA_STATE_IDLE) {
            return true;
        }
        ++cseq;
        state = RCUA_STATE_IDLE;
        answer_deadline_ms_ = 0;
        awaiting_count_ = 0;
        if (link_down_) {
            log_print(LL_DEBUG, "%s, the connection to %s:%d is gone, no TEARDOWN\r\n", "rtsp_teardown", host, port);
            return true;
        }
        if (RTSP_MSG* msg = rcua_build_teardown(this)) {
            rcua_render_rtsp_msg(msg, text);
            rtsp_free_msg(msg);
        }
    }
    if (!text.empty()) {
        rcua_send_rtsp_text(this, text, kRtspTeardownTimeoutMs);
    }
    return true;
}

bool CRtspClient::rtsp_close()
{
    if (thread_.joinable() && std::this_thread::get_id() == thread_.get_id()) {
        log_print(LL_ERROR, "%s, called from the client's own thread, ignored\r\n", "rtsp_close");
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(cb_lock_);
        notify_cb_ = nullptr;
        video_cb_ = nullptr;
        audio_cb_ = nullptr;
        meta_cb_ = nullptr;
        rtcp_cb_ = nullptr;
        user_ = nullptr;
    }
    running_ = false;
    // Wake the receive thread at once; the descriptor stays open until the
    // thread has ended, so nobody can be handed its number meanwhile.
    shutdown_connection();
    if (thread_.joinable()) {
        thread_.join();
    }

    for (RCUA_MEDIA& m : media) {
        for (int* fd : { &m.rtp_fd, &m.rtcp_fd }) {
            if (*fd > 0) {
                if (epoll_fd_ >= 0) {
                    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, *fd, nullptr);
                }
                ::close(*fd);
            }
            *fd = 0;
        }
    }
    rcua_srtp_free(this);
    rtsp_release_depacketizers(this);
    {
        std::lock_guard<std::mutex> guard(transport_lock_);
        if (transport_) {
            if (epoll_fd_ >= 0 && transport_->control_fd() > 0) {
                epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, transport_->control_fd(), nullptr);
            }
            transport_->close();
            transport_.reset();
        }
    }
    std::lock_guard<std::mutex> guard(session_lock_);
    reset_record();
    return true;
}

int CRtspClient::send_bytes(const char* data, int len, int timeout_ms)
{
    std::shared_ptr<RtspTransport> t;
    {
        std::lock_guard<std::mutex> guard(transport_lock_);
        t = transport_;
    }
    return t ? t->send(data, len, timeout_ms) : -1;
}

bool CRtspClient::transport_encrypted() const
{
    std::lock_guard<std::mutex> guard(transport_lock_);
    return transport_ && transport_->encrypted();
}

void CRtspClient::shutdown_connection()
{
    link_down_ = true;
    std::lock_guard<std::mutex> guard(transport_lock_);
    if (transport_) {
        transport_->shutdown();
    }
}

void CRtspClient::watch_socket(int fd)
{
    if (fd <= 0 || epoll_fd_ < 0) {
        return;
    }
    epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.u64 = static_cast<uint64_t>(fd);
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
}

void CRtspClient::queue_event(int event)
{
    std::lock_guard<std::mutex> guard(event_lock_);
    if (pending_count_ < static_cast<int>(std::size(pending_events_))) {
        pending_events_[pending_count_++] = event;
    }
}

void CRtspClient::flush_events()
{
    for (;;) {
        int events[std::size(pending_events_)];
        int count;
        {
            std::lock_guard<std::mutex> guard(event_lock_);
            count = pending_count_;
            std::copy(pending_events_, pending_events_ + count, events);
            pending_count_ = 0;
        }
        if (count == 0) {
            return;
        }
        for (int i = 0; i < count; ++i) {
            if (events[i] == kRcuaDeferredVideoParams) {
                rtsp_play_video_params(this);
            } else {
                notify(events[i]);
            }
        }
    }
}

void CRtspClient::notify(int event)
{
    std::lock_guard<std::mutex> guard(cb_lock_);
    if (notify_cb_) {
        notify_cb_(event, user_);
    }
}

void CRtspClient::deliver_frame(int kind, uint8_t* data, int len, uint32_t ts, uint16_t seq)
{
    std::lock_guard<std::mutex> guard(cb_lock_);
    RtspFrameCb cb = kind == RCUA_MEDIA_VIDEO ? video_cb_ : kind == RCUA_MEDIA_AUDIO ? audio_cb_ : meta_cb_;
    if (cb) {
        cb(data, len, ts, seq, user_);
    }
}

void CRtspClient::deliver_rtcp(uint8_t* data, int len, int index)
{
    std::lock_guard<std::mutex> guard(cb_lock_);
    if (rtcp_cb_) {
        rtcp_cb_(data, len, index, user_);
    }
}

void CRtspClient::arm_answer_timer()
{
    answer_deadline_ms_ = sys_os_get_mono_ms() + answer_timeout_ms_;
}

void CRtspClient::post(RTSP_MSG* msg)
{
    if (msg) {
        rcua_render_rtsp_msg(msg, outbox_);
        rtsp_free_msg(msg);
    }
}

void CRtspClient::flush_outbox(int timeout_ms)
{
    std::string text;
    {
        std::lock_guard<std::mutex> guard(session_lock_);
        text.swap(outbox_);
    }
    if (!text.empty()) {
        rcua_send_rtsp_text(this, text, timeout_ms);
    }
}

void CRtspClient::expect_answer(uint32_t seq)
{
    const int slots = static_cast<int>(std::size(awaiting_));
    if (awaiting_count_ == slots) {
        // Only unanswered keep-alives pile up; the oldest is the least missed.
        std::copy(awaiting_ + 1, awaiting_ + slots, awaiting_);
        --awaiting_count_;
    }
    awaiting_[awaiting_count_++] = seq;
}

bool CRtspClient::take_answer(const RTSP_MSG* msg)
{
    const HDRV* h = rtsp_get_header(msg, "CSeq");
    int slot = -1;
    if (!h || !h->value_string) {
        // Some servers leave CSeq out; answers come in the order of the
        // requests, so such an answer is the oldest one's.
        slot = awaiting_count_ > 0 ? 0 : -1;
    } else {
        char* end = nullptr;
        const unsigned long seq = std::strtoul(h->value_string, &end, 10);
        const bool numeric = end != h->value_string && (*end == '\0' || *end == ' ' || *end == '\t');
        for (int i = 0; numeric && i < awaiting_count_; ++i) {
            if (awaiting_[i] == seq) {
                slot = i;
                break;
            }
        }
    }
    if (slot < 0) {
        log_print(LL_DEBUG, "%s, answer with CSeq %s matches no request, dropped\r\n", "rtsp_msg_parser",
            h && h->value_string ? h->value_string : "(none)");
        return false;
    }
    // Answers come in the order of the requests: older ones still waiting
    // were skipped by the server and will not come any more.
    std::copy(awaiting_ + slot + 1, awaiting_ + awaiting_count_, awaiting_);
    awaiting_count_ -= slot + 1;
    if (awaiting_count_ == 0) {
        answer_deadline_ms_ = 0;
    }
    return true;
}

bool CRtspClient::rtsp_client_start()
{
    HOST_ADDR addrs {};
    if (!get_sock_addr(host, SOCK_KIND_STREAM, &addrs)) {
        log_print(LL_ERROR, "%s, %s:%d connect fail!!!\r\n", "rtsp_client_start", host, port);
        return false;
    }
    // The address the connection uses is the only one kept: the UDP sockets
    // and the owner's RTP destinations then follow the same family.
    RCUA_SERVER_ADDR used {};
    used.port = static_cast<uint16_t>(port);
    const sockaddr* target;
    if (addrs.ipv4) {
        used.ipv4 = true;
        used.addr4 = addrs.addr4;
        used.addr4.sin_port = htons(used.port);
        target = reinterpret_cast<const sockaddr*>(&used.addr4);
    } else {
        used.ipv6 = true;
        used.addr6 = addrs.addr6;
        used.addr6.sin6_port = htons(used.port);
        target = reinterpret_cast<const sockaddr*>(&used.addr6);
    }
    const int fd = tcp_connect_timeout(target, conn_timeout * 1000);
    if (fd <= 0) {
        log_print(LL_ERROR, "%s, %s:%d connect fail!!!\r\n", "rtsp_client_start", host, port);
        return false;
    }
    if (!running_) {
        ::close(fd);
        return false;
    }
    const int size = kSocketBufferBytes;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
        log_print(LL_WARN, "%s, setsockopt SO_RCVBUF error!\n", "rtsp_client_start");
    }
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) {
        log_print(LL_WARN, "%s, setsockopt SO_SNDBUF error!\n", "rtsp_client_start");
    }

    std::lock_guard<std::mutex> guard(session_lock_);
    server_addr = used;
    {
        std::lock_guard<std::mutex> tguard(transport_lock_);
        transport_ = rtsp_make_tcp_transport(fd, tcp_lock_);
        rtsp_fd = fd;
    }
    cseq = 1;
    state = RCUA_STATE_OPTIONS;
    link_down_ = false;
    rtsp_send_state_request();
    return true;
}

bool CRtspClient::check_timers()
{
    {
        std::lock_guard<std::mutex> guard(session_lock_);
        const bool media_flowing = state == RCUA_STATE_PLAYING || state == RCUA_STATE_RECORDING;
        if (answer_deadline_ms_ != 0 && sys_os_get_mono_ms() >= answer_deadline_ms_) {
            log_print(LL_ERROR, "%s, no answer from %s:%d within %u ms (state %u), ending the session\r\n",
                "tcp_rx_thread", host, port, answer_timeout_ms_, state);
            answer_deadline_ms_ = 0;
            end_event_ = media_flowing ? RTSP_EVT_CLOSED : RTSP_EVT_CONNECT_FAILED;
            return false;
        }
        if (media_flowing) {
            const int64_t interval = session_timeout > kKeepAliveMarginSec ? session_timeout - kKeepAliveMarginSec : 1;
            const int64_t now = sys_os_get_uptime();
            if (now - keepalive_time >= interval) {
                ++cseq;
                keepalive_time = now;
                rtsp_send_state_request();
            }
        }
    }
    flush_outbox(kRtspSendTimeoutMs);
    return true;
}

void CRtspClient::rx_thread()
{
    notify(RTSP_EVT_STARTED);
    bool connected = false;
    if (flags.over_http || flags.over_ws) {
        log_print(LL_ERROR, "%s, RTSP over %s is not available in this build\r\n", "tcp_rx_thread",
            flags.over_http ? "HTTP" : "WebSocket");
    } else {
        connected = rtsp_client_start();
        flush_outbox(kRtspSendTimeoutMs);
    }
    flush_events();
    if (!connected) {
        notify(RTSP_EVT_CONNECT_FAILED);
    } else {
        int control_fd = 0;
        {
            std::lock_guard<std::mutex> guard(transport_lock_);
            control_fd = transport_ ? transport_->control_fd() : 0;
        }
        if (epoll_fd_ >= 0 && control_fd > 0) {
            epoll_event ev {};
            ev.events = EPOLLIN;
            ev.data.u64 = (uint64_t { 1 } << 63) | static_cast<uint64_t>(control_fd);
            epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, control_fd, &ev);
        }
        while (running_) {
            const int r = rtsp_epoll_rx();
            flush_events();
            if (r < 0) {
                break;
            }
            if (r == 1) {
                if (++idle_count_ >= rx_timeout_count && !idle_reported_) {
                    idle_reported_ = true;
                    notify(RTSP_EVT_RX_IDLE);
                }
            } else {
                idle_count_ = 0;
                if (idle_reported_) {
                    idle_reported_ = false;
                    notify(RTSP_EVT_DATA_RESUMED);
                }
            }
            const bool go_on = check_timers();
            flush_events();
            if (!go_on) {
                break;
            }
        }
        if (epoll_fd_ >= 0 && control_fd > 0) {
            epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, control_fd, nullptr);
        }
        // Writers on the connection (the owner's RTP senders) fail from now
        // on; the descriptor itself is closed by rtsp_close.
        shutdown_connection();
        demux_.reset();
        flush_events();
        notify(end_event_);
    }
    thread_active_ = false;
    log_print(LL_DEBUG, "%s, exit\r\n", "tcp_rx_thread");
}
