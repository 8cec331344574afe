// The RTSP client's life: construction, start, the receive thread that feeds
// the protocol machine and carries out its steps, teardown and close.

#include "rtsp/rtsp_client.h"

#include "base/log.h"
#include "base/sys_os.h"
#include "base/url.h"
#include "http/http_redirect.h"
#include "rtp/rtp_send.h"
#include "rtsp/rtsp_client_url.h"
#include "rtsp/rtsp_msg.h"
#include "rtsp/rtsp_request.h"
#include "rtsp/rtsp_transport.h"
#include "rtsp/rtsp_tunnel_start.h"

#include <arpa/inet.h>
#include <string.h>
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

// Copies a text cut to the field, always terminated.
template <size_t N>
void copy_text(char (&dst)[N], const char* src)
{
    // Reads at most N - 1 bytes of the source, which leaves room for the terminator; a null source
    // gives an empty text.
    const size_t n = src ? strnlen(src, N - 1) : 0;
    std::memcpy(dst, src ? src : "", n);
    dst[n] = '\0';
}

} // namespace

// Binds the public views to the session values inside machine_, so they show changes without
// copying. A failed epoll_create1 is only logged and leaves epoll_fd_ negative, which is why the
// epoll_ctl calls below test it first.
CRtspClient::CRtspClient()
    : media(machine_.s.media)
    , server_addr(machine_.s.server_addr)
    , session_timeout(machine_.s.session_timeout)
    , video_codec(machine_.s.video_codec)
    , audio_codec(machine_.s.audio_codec)
    , sample_rate(machine_.s.sample_rate)
    , channels(machine_.s.channels)
    , g726_bits(machine_.s.g726_bits)
    , aac_config(machine_.s.aac_config)
    , aac_config_len(machine_.s.aac_config_len)
{
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) {
        log_print(LL_ERROR, "%s, epoll_create failed\r\n", "CRtspClient");
    }
    events_ = new (std::nothrow) epoll_event[kEpollEvents];
    if (!events_) {
        log_print(LL_ERROR, "%s, malloc failed\r\n", "CRtspClient");
    }
}

CRtspClient::~CRtspClient()
{
    // Comes first because it joins the receive thread, which still uses the epoll descriptor.
    rtsp_close();
    if (epoll_fd_ >= 0) {
        ::close(epoll_fd_);
    }
    delete[] events_;
}

// cb_lock_ is also held while a callback runs. Once a setter returns, the previous callback is
// therefore no longer running, and a setter called from inside a callback would deadlock.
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
    std::lock_guard<std::mutex> guard(session_lock_);
    machine_.s.flags.rtp_tcp = !udp;
}

void CRtspClient::set_rtp_multicast(bool mc)
{
    std::lock_guard<std::mutex> guard(session_lock_);
    // Multicast needs UDP, so it switches interleaving off; clearing multicast leaves the TCP or
    // UDP choice as it was.
    if (mc) {
        machine_.s.flags.rtp_tcp = false;
    }
    machine_.s.flags.rtp_mc = mc;
}

bool CRtspClient::rtsp_start(const char* in_url, const char* user, const char* pass, bool push, bool srtp)
{
    if (!in_url) {
        return false;
    }
    RcuaSession& s = machine_.s;
    RtspClientUrl u;
    if (!rtsp_client_url_parse(in_url, &u)) {
        char safe_url[256];
        log_print(LL_ERROR, "%s, unusable url %s\r\n", "rtsp_start",
            url_strip_userinfo(in_url, safe_url, sizeof safe_url));
        return false;
    }

    std::unique_lock<std::mutex> lock(session_lock_);
    if (u.info->http || u.info->ws) {
        s.flags.over_http = u.info->http;
        s.flags.over_ws = u.info->ws;
        s.flags.rtp_tcp = true;
        s.flags.rtp_mc = false;
    }
    copy_text(s.host, u.host);
    if (u.user[0]) {
        copy_text(s.auth.auth_name, u.user);
    } else if (user && user[0]) {
        copy_text(s.auth.auth_name, user);
    }
    if (u.pass[0]) {
        copy_text(s.auth.auth_pwd, u.pass);
    } else if (pass && pass[0]) {
        copy_text(s.auth.auth_pwd, pass);
    }
    copy_text(s.path, u.path);
    s.port = u.port > 0 ? u.port : u.info->default_port;
    rtsp_format_url(s.url, sizeof s.url, u.scheme, s.host, s.port, s.path);

    if (s.state != RCUA_STATE_IDLE) {
        const RtspStep step = machine_.play_again();
        lock.unlock();
        if (!step.out.empty()) {
            send_text(step.out, kRtspSendTimeoutMs);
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

    s.flags.push = push;
    s.flags.srtp = srtp;
    rtsp_set_request_url(s);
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

// The machine composes the request under the lock and the send happens outside it. The result is
// true whether or not anything was sent.
bool CRtspClient::rtsp_teardown()
{
    RtspStep step;
    {
        std::lock_guard<std::mutex> guard(session_lock_);
        step = machine_.teardown(link_down_);
    }
    if (!step.out.empty()) {
        send_text(step.out, kRtspTeardownTimeoutMs);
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

    std::lock_guard<std::mutex> guard(session_lock_);
    for (RCUA_MEDIA& m : machine_.s.media) {
        close_entry_sockets(m);
    }
    {
        std::lock_guard<std::mutex> tguard(transport_lock_);
        if (transport_) {
            if (epoll_fd_ >= 0 && transport_->control_fd() > 0) {
                epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, transport_->control_fd(), nullptr);
            }
            transport_->close();
            transport_.reset();
        }
        rtsp_fd = 0;
    }
    machine_.reset();
    demux_.reset();
    {
        std::lock_guard<std::mutex> eguard(event_lock_);
        pending_count_ = 0;
    }
    outbox_.clear();
    farewell_.clear();
    link_down_ = false;
    session_over_ = false;
    return true;
}

bool CRtspClient::rcua_send_rtsp_msg(RTSP_MSG* msg)
{
    std::string text;
    // A null message or a failed rendering stops the chain before anything is written.
    return msg && rcua_render_rtsp_msg(msg, text) && send_text(text, kRtspSendTimeoutMs);
}

bool CRtspClient::send_text(const std::string& text, int timeout_ms)
{
    if (text.empty()) {
        return false;
    }
    const int len = static_cast<int>(text.size());
    const int sent = send_bytes(text.data(), len, timeout_ms);
    if (sent < 0 && rtsp_fd <= 0) {
        return false; // no connection (yet): nothing to send on
    }
    // Anything short of the full length counts as a failure, including a write that ran out of
    // time halfway.
    if (sent != len) {
        // Once the connection is known to be gone, a failed write is expected.
        log_print(link_down_ ? LL_DEBUG : LL_ERROR, "%s, slen=%d, offset=%d, send message failed!!!\r\n",
            "rcua_send_rtsp_msg", sent, len);
        // A request cut short leaves the stream in an unknown state for the
        // server; end the connection rather than go on with garbage.
        shutdown_connection();
        return false;
    }
    return true;
}

int CRtspClient::send_bytes(const char* data, int len, int timeout_ms)
{
    // The pointer is copied under the lock and used outside it. shutdown_connection needs the same
    // lock and must be able to get in while a send blocks, and the copy keeps the transport object
    // alive if rtsp_close drops its own reference meanwhile.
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
    // Set before the shutdown, so a writer that fails because of it already sees the flag and logs
    // at debug level.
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
    // The descriptor itself is the event's tag, with bit 63 clear; rx_thread sets that bit for the
    // control connection, which tells the two kinds apart.
    ev.data.u64 = static_cast<uint64_t>(fd);
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
}

// Zero means no socket, so a repeated call does nothing. Each descriptor leaves the epoll set
// before it is closed.
void CRtspClient::close_entry_sockets(RCUA_MEDIA& m)
{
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

bool CRtspClient::open_sockets(const RtspSocketOpen& open)
{
    RCUA_MEDIA& m = machine_.s.media[open.index];
    close_entry_sockets(m);
    int rtp;
    int rtcp;
    if (open.multicast) {
        rtp = rcua_init_mc_connection(open.port, open.group);
        if (rtp <= 0) {
            return false;
        }
        rtcp = rcua_init_mc_connection(open.port + 1, open.group);
        if (rtcp <= 0) {
            log_print(LL_WARN, "%s, init rtcp multicast connection failed\r\n", "rtsp_setup_res");
        }
    } else {
        const int family = machine_.s.server_addr.ipv6 ? AF_INET6 : AF_INET;
        rtp = rcua_init_udp_connection(open.port, family, !open.quiet);
        if (rtp <= 0) {
            return false;
        }
        rtcp = rcua_init_udp_connection(open.port + 1, family);
        if (rtcp <= 0) {
            log_print(LL_WARN, "%s, init rtcp udp connection failed\r\n", "rtsp_setup_channel");
        }
    }
    m.rtp_fd = rtp;
    m.rtcp_fd = rtcp > 0 ? rtcp : 0;
    watch_socket(m.rtp_fd);
    watch_socket(m.rtcp_fd);
    return true;
}

RtspClock CRtspClient::clock()
{
    // Both from the monotonic clock: reading /proc/uptime after every wait
    // cost a file open and read per received packet.
    const uint64_t ms = sys_os_get_mono_ms();
    // Both values come from one reading, so they cannot disagree: 12345 ms gives 12 s.
    return RtspClock { ms, static_cast<int64_t>(ms / 1000) };
}

bool CRtspClient::apply(RtspStep step)
{
    // Each failed open asks for another port; the machine bounds the search
    // (the allocator's ring), this loop only guards against a runaway.
    constexpr int kMaxOpenRounds = 65536;
    for (int round = 0; round < kMaxOpenRounds && step.open.index >= 0 && !step.end; ++round) {
        const RtspSocketOpen open = step.open;
        step.open = RtspSocketOpen {};
        step.merge(machine_.sockets_opened(open.index, open_sockets(open), clock()));
    }
    for (int i = 0; i < step.event_count; ++i) {
        queue_event(step.events[i]);
    }
    if (step.end) {
        outbox_.clear();
        farewell_ += step.farewell;
        return false;
    }
    outbox_ += step.out;
    return true;
}

// apply runs under session_lock_, so events wait here until flush_events delivers them without
// that lock.
void CRtspClient::queue_event(int event)
{
    std::lock_guard<std::mutex> guard(event_lock_);
    // The array holds 8 events; one that arrives when it is full is dropped.
    if (pending_count_ < static_cast<int>(std::size(pending_events_))) {
        pending_events_[pending_count_++] = event;
    }
}

// Takes the queue over in batches, so event_lock_ is free while callbacks run, and repeats until a
// pass finds it empty, which picks up events queued in the meantime.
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
            // This number is work for the client itself and is not passed to the notify callback.
            // Deferring it to this point lets the video callback run without session_lock_ held.
            if (events[i] == kRcuaDeferredVideoParams) {
                rtsp_play_video_params(&machine_.s, *this);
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
    // Every kind other than video and audio goes to the metadata callback.
    RtspFrameCb cb = kind == MEDIA_KIND_VIDEO ? video_cb_ : kind == MEDIA_KIND_AUDIO ? audio_cb_ : meta_cb_;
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

void CRtspClient::send_farewell()
{
    std::string text;
    {
        std::lock_guard<std::mutex> guard(session_lock_);
        text.swap(farewell_);
    }
    if (text.empty() || link_down_) {
        return;
    }
    // A server that refused the session may close at once: a write that
    // fails then is no news, and the connection is closed next anyway.
    const int len = static_cast<int>(text.size());
    if (send_bytes(text.data(), len, kRtspTeardownTimeoutMs) != len) {
        log_print(LL_DEBUG, "%s, the TEARDOWN to %s:%d could not be written\r\n", "rtsp_teardown", machine_.s.host,
            machine_.s.port);
    }
}

void CRtspClient::flush_outbox(int timeout_ms)
{
    std::string text;
    {
        std::lock_guard<std::mutex> guard(session_lock_);
        // The swap empties the outbox under the lock, so text queued during the write waits for
        // the next flush. Text whose write fails is not queued again.
        text.swap(outbox_);
    }
    if (!text.empty()) {
        send_text(text, timeout_ms);
    }
}

// Copies what it needs first, so that name lookup and connecting, which can take seconds, run
// without session_lock_ and do not hold up the owner's calls.
bool CRtspClient::rtsp_client_start()
{
    char host[sizeof machine_.s.host];
    int port;
    int conn_timeout;
    {
        std::lock_guard<std::mutex> guard(session_lock_);
        copy_text(host, machine_.s.host);
        port = machine_.s.port;
        conn_timeout = machine_.s.conn_timeout;
    }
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
    // IPv4 is preferred when the host has both kinds of address; the IPv6 address is used only
    // when there is no IPv4 one.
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
    // conn_timeout is in seconds and the call takes milliseconds: 5 becomes 5000.
    const int fd = tcp_connect_timeout(target, conn_timeout * 1000);
    if (fd <= 0) {
        log_print(LL_ERROR, "%s, %s:%d connect fail!!!\r\n", "rtsp_client_start", host, port);
        return false;
    }
    // rtsp_close may have run while the connect was in progress, when there was no transport yet
    // for it to shut down. Without this test the session would start on a client that is being
    // closed.
    if (!running_) {
        ::close(fd);
        return false;
    }
    const int size = kSocketBufferBytes;
    // The larger buffers are a wish: if the system refuses either one, the session goes on with
    // the size it has.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
        log_print(LL_WARN, "%s, setsockopt SO_RCVBUF error!\n", "rtsp_client_start");
    }
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) {
        log_print(LL_WARN, "%s, setsockopt SO_SNDBUF error!\n", "rtsp_client_start");
    }

    use_transport(rtsp_make_tcp_transport(fd, tcp_lock_), used);
    return true;
}

void CRtspClient::use_transport(std::unique_ptr<RtspTransport> transport, const RCUA_SERVER_ADDR& used)
{
    std::lock_guard<std::mutex> guard(session_lock_);
    {
        std::lock_guard<std::mutex> tguard(transport_lock_);
        rtsp_fd = transport->control_fd();
        transport_ = std::move(transport);
    }
    link_down_ = false;
    session_over_ = false;
    apply(machine_.connected(used, transport_encrypted(), clock()));
}

bool CRtspClient::rtsp_tunnel_start(bool ws)
{
    std::string url;
    char user[sizeof machine_.s.auth.auth_name];
    char pass[sizeof machine_.s.auth.auth_pwd];
    int conn_timeout;
    {
        std::lock_guard<std::mutex> guard(session_lock_);
        const RcuaSession& s = machine_.s;
        // The stored URL writes an IPv6 host bare; the tunnel's HTTP side
        // needs it in brackets.
        url = rtsp_tunnel_url(s);
        copy_text(user, s.auth.auth_name);
        copy_text(pass, s.auth.auth_pwd);
        conn_timeout = s.conn_timeout;
    }
    const RtspTunnelTarget target { url.c_str(), user, pass, conn_timeout * 1000 };
    RtspTunnel tunnel = ws ? rtsp_over_ws_start(target, tcp_lock_) : rtsp_over_http_start(target, tcp_lock_);
    explicit_bzero(pass, sizeof pass);
    if (!tunnel.transport) {
        if (tunnel.auth_failed) {
            queue_event(RTSP_EVT_AUTH_FAILED);
        }
        return false;
    }
    if (!running_) {
        return false;
    }
    // The peer of the connection stands for the server: the session's
    // address family follows it, as over plain TCP.
    RCUA_SERVER_ADDR used {};
    sockaddr_storage peer {};
    socklen_t peer_len = sizeof peer;
    if (getpeername(tunnel.transport->control_fd(), reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0) {
        if (peer.ss_family == AF_INET6) {
            used.ipv6 = true;
            std::memcpy(&used.addr6, &peer, sizeof used.addr6);
            used.port = ntohs(used.addr6.sin6_port);
        } else {
            used.ipv4 = true;
            std::memcpy(&used.addr4, &peer, sizeof used.addr4);
            used.port = ntohs(used.addr4.sin_port);
        }
    }
    use_transport(std::move(tunnel.transport), used);
    return true;
}

RtpStreamWriter* CRtspClient::rtp_writer()
{
    std::lock_guard<std::mutex> guard(session_lock_);
    return machine_.s.flags.over_http || machine_.s.flags.over_ws ? this : nullptr;
}

int CRtspClient::write_locked(const iovec* iov, int iovcnt)
{
    std::shared_ptr<RtspTransport> t;
    {
        std::lock_guard<std::mutex> guard(transport_lock_);
        t = transport_;
    }
    return t ? t->send_locked(iov, iovcnt, kRtpTcpStallMs) : -1;
}

void CRtspClient::rx_thread()
{
    notify(RTSP_EVT_STARTED);
    // A redirect is followed on the same thread: the owner sees one session.
    while (run_session() && running_ && take_redirect()) {
    }
    thread_active_ = false;
    log_print(LL_DEBUG, "%s, exit\r\n", "tcp_rx_thread");
}

bool CRtspClient::run_session()
{
    bool connected = false;
    bool over_http;
    bool over_ws;
    {
        std::lock_guard<std::mutex> guard(session_lock_);
        over_http = machine_.s.flags.over_http;
        over_ws = machine_.s.flags.over_ws;
    }
    connected = over_http || over_ws ? rtsp_tunnel_start(over_ws) : rtsp_client_start();
    if (connected) {
        flush_outbox(kRtspSendTimeoutMs);
    }
    flush_events();
    if (!connected) {
        notify(RTSP_EVT_CONNECT_FAILED);
        return false;
    }
    {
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
            if (r < 0 || session_over_) {
                break;
            }
            bool go_on;
            {
                std::lock_guard<std::mutex> guard(session_lock_);
                go_on = apply(machine_.tick(clock(), r != 1));
            }
            flush_events();
            if (!go_on) {
                break;
            }
            flush_outbox(kRtspSendTimeoutMs);
        }
        if (epoll_fd_ >= 0 && control_fd > 0) {
            epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, control_fd, nullptr);
        }
        // A session that failed on a working connection says goodbye first.
        send_farewell();
        // Writers on the connection (the owner's RTP senders) fail from now
        // on; the descriptor itself is closed by rtsp_close.
        shutdown_connection();
        demux_.reset();
        flush_events();
        int end_event;
        bool redirect;
        {
            std::lock_guard<std::mutex> guard(session_lock_);
            end_event = machine_.s.end_event;
            redirect = !machine_.redirect_url().empty();
        }
        if (!redirect || !running_) {
            notify(end_event);
        }
    }
    return true;
}

bool CRtspClient::take_redirect()
{
    RcuaSession& s = machine_.s;
    std::unique_lock<std::mutex> lock(session_lock_);
    const std::string to = machine_.redirect_url();
    if (to.empty()) {
        return false;
    }
    char scheme[32];
    char host[sizeof s.host + 1];
    char path[sizeof s.path + 1];
    int port = -1;
    url_split(to.c_str(), scheme, sizeof scheme, nullptr, 0, nullptr, 0, host, sizeof host, path, sizeof path, &port);
    const RtspScheme* info = rtsp_scheme_of(scheme);
    const int p = port > 0 ? port : info ? info->default_port : 0;
    char full[kRtspUrlText];
    const int full_len = rtsp_format_url(full, sizeof full, scheme, host, p, path);
    if (!info || !host[0] || std::strlen(host) >= sizeof s.host || std::strlen(path) >= sizeof s.path || p > 65535
        || full_len < 0 || static_cast<size_t>(full_len) >= sizeof s.url) {
        char old_url[sizeof s.url];
        copy_text(old_url, s.url);
        // Ends the session the usual way: the owner hears the end event.
        machine_.restart_for_redirect(false);
        lock.unlock();
        http_log_redirect("rtsp_redirect", old_url, to.c_str(), "the Location does not fit");
        notify(RTSP_EVT_CLOSED);
        return false;
    }
    const bool same_host = strcasecmp(host, s.host) == 0;
    // The old connection goes; nobody else writes on it before the session
    // reaches RECORD or PLAY.
    {
        std::lock_guard<std::mutex> tguard(transport_lock_);
        if (transport_) {
            transport_->close();
            transport_.reset();
        }
        rtsp_fd = 0;
    }
    for (RCUA_MEDIA& m : s.media) {
        close_entry_sockets(m);
    }
    machine_.restart_for_redirect(same_host);
    s.flags.over_http = info->http;
    s.flags.over_ws = info->ws;
    if (info->http || info->ws) {
        s.flags.rtp_tcp = true;
        s.flags.rtp_mc = false;
    }
    copy_text(s.host, host);
    copy_text(s.path, path);
    copy_text(s.url, full);
    s.port = p;
    rtsp_set_request_url(s);
    outbox_.clear();
    return true;
}
