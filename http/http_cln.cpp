// An HTTP client connection: setting it up from a URL, connecting, sending,
// receiving one answer, and reading the stream that may follow it.

#include "http/http_cln.h"

#include "base/log.h"
#include "base/net_util.h"
#include "base/sys_os.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// How long one TLS write may wait for room in the socket.
constexpr int kTlsWriteWaitMs = 5000;

// Waits for `events` on `fd`: >0 ready, 0 timed out, -1 error.
int poll_fd(int fd, short events, int timeout_ms)
{
    // The caller learns only that something happened: a hang-up or socket error also makes poll
    // return a positive count, and the read or write that follows reports which it was.
    pollfd p { fd, events, 0 };
    for (;;) {
        const int r = poll(&p, 1, timeout_ms);
        // A signal is no result, so the wait starts over with the full timeout.
        if (r < 0 && errno == EINTR) {
            continue;
        }
        return r;
    }
}

// Raw read into `buf`: >0 bytes, 0 closed, -1 error, HTTP_CLN_AGAIN nothing now.
int read_some(HTTP_CLN* cln, void* buf, int len)
{
    if (cln->ssl) {
        // The lock covers this one call, and the waiting for data is done outside it, so a writer
        // on another thread gets its turn.
        const std::lock_guard<std::mutex> lock(cln->ssl_mutex);
        const int n = SSL_read(cln->ssl, buf, len);
        if (n > 0) {
            return n;
        }
        const int err = SSL_get_error(cln->ssl, n);
        // errno is copied before ERR_clear_error can change it. The queue is then emptied because
        // SSL_get_error also looks at the thread's error queue, where a leftover entry would make
        // a later, harmless result look like a failure.
        const int saved_errno = errno;
        ERR_clear_error();
        switch (err) {
        case SSL_ERROR_ZERO_RETURN:
            return 0;
        // TLS may need to write in order to read, so both cases mean that no plain bytes are ready
        // yet.
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            return HTTP_CLN_AGAIN;
        case SSL_ERROR_SYSCALL:
            // No errno means that the peer ended the connection without a TLS close notice. This
            // counts as closed, like a plain recv that returns 0.
            if (saved_errno == 0) {
                return 0;
            }
            return (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK || saved_errno == EINTR) ? HTTP_CLN_AGAIN : -1;
        default:
            return -1;
        }
    }
    // MSG_DONTWAIT keeps this one call from blocking, whatever mode the socket is in.
    const ssize_t n = recv(cln->cfd, buf, static_cast<size_t>(len), MSG_DONTWAIT);
    if (n >= 0) {
        return static_cast<int>(n);
    }
    return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? HTTP_CLN_AGAIN : -1;
}

// Repeats the same SSL_write with the same buffer and length, as OpenSSL demands after a WANT
// result. The lock is held across the retries and the waits between them, so no other call on the
// session can come in between; a reader on another thread waits until the write has ended.
int tls_write(HTTP_CLN* cln, const void* data, int len)
{
    const std::lock_guard<std::mutex> lock(cln->ssl_mutex);
    const uint64_t start = sys_os_get_mono_ms();
    for (;;) {
        const int n = SSL_write(cln->ssl, data, len);
        if (n > 0) {
            return n;
        }
        const int err = SSL_get_error(cln->ssl, n);
        ERR_clear_error();
        if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) {
            return -1;
        }
        // The limit covers the whole write, not each wait: when 1200 ms are spent, the next poll
        // gets at most 3800 ms.
        const uint64_t spent = sys_os_get_mono_ms() - start;
        if (spent >= kTlsWriteWaitMs) {
            return -1;
        }
        const short events = err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
        // A poll that times out is not an error here. The loop tries the write once more, and the
        // check of the time spent then ends it.
        if (poll_fd(cln->cfd, events, static_cast<int>(kTlsWriteWaitMs - spent)) < 0) {
            return -1;
        }
    }
}

// Leaves p_rbuf alone, which may still point into the freed block, so each caller must set p_rbuf
// to another buffer or to null afterwards.
void free_dyn_buf(HTTP_CLN* cln)
{
    std::free(cln->dyn_recv_buf);
    cln->dyn_recv_buf = nullptr;
}

// Starts a new answer: bytes held behind the previous one come first.
bool begin_answer(HTTP_CLN* cln)
{
    http_free_msg(cln->rx_msg);
    cln->rx_msg = nullptr;
    cln->hdr_len = 0;
    cln->ctt_len = 0;
    const int rest = cln->rest_len;
    const char* from = cln->p_rbuf ? cln->p_rbuf + cln->rest_off : nullptr;
    cln->rest_off = 0;
    cln->rest_len = 0;
    if (rest > HTTP_CLN_RBUF_SIZE) {
        // Stays in the heap buffer it is in.
        std::memmove(cln->p_rbuf, from, static_cast<size_t>(rest));
        cln->rcv_dlen = rest;
        cln->p_rbuf[rest] = '\0';
        return true;
    }
    // The rest may lie in rbuf itself, where source and target can overlap, hence memmove. It may
    // also lie in the heap buffer, so the move has to come before free_dyn_buf.
    if (rest > 0) {
        std::memmove(cln->rbuf, from, static_cast<size_t>(rest));
    }
    free_dyn_buf(cln);
    cln->p_rbuf = cln->rbuf;
    cln->mlen = HTTP_CLN_RBUF_SIZE;
    cln->rcv_dlen = rest;
    cln->rbuf[rest] = '\0';
    return true;
}

// An answer that carries a stream rather than a body ends with its head when
// it gives no length; what follows is the stream.
bool is_stream_head(const HTTP_MSG* msg)
{
    const int status = msg->msg_sub_type;
    return msg->ctt_type == HTTP_CTT_RTSP_TUNNELLED || msg->ctt_type == HTTP_CTT_MULTIPART
        || (msg->msg_type == HTTP_MSG_RESPONSE && ((status >= 100 && status < 200) || status == 204 || status == 304));
}

// Parses `len` bytes of the received head into a fresh message.
HTTP_MSG* parse_head_copy(HTTP_CLN* cln, int len, int size, const char* fail_fmt)
{
    // The parser works on a writable copy, so p_rbuf stays as received and the same head can be
    // parsed a second time. `size` must be greater than `len` to leave room for the NUL.
    HTTP_MSG* msg = http_get_msg_buf(size);
    if (!msg) {
        log_print(LL_ERROR, "%s, get msg buf failed\r\n", "http_cln_rx");
        return nullptr;
    }
    std::memcpy(msg->msg_buf, cln->p_rbuf, static_cast<size_t>(len));
    msg->msg_buf[len] = '\0';
    const int n = http_msg_parse_part1(msg->msg_buf, len, msg);
    // The parser has to consume exactly the head that was measured; a shorter count or -1 refuses
    // the answer.
    if (n != len) {
        log_print(LL_ERROR, fail_fmt, "http_cln_rx", n, len);
        http_free_msg(msg);
        return nullptr;
    }
    return msg;
}

// Reads the head once it is all there and decides the body length. Returns
// 1 when known, 0 when the head is incomplete, -1 on failure.
int read_head(HTTP_CLN* cln, bool* until_close)
{
    // The message made here is thrown away once type and length are known. complete_answer parses
    // the head again, into a buffer that also has room for the body.
    const int head = http_get_head_len(cln->p_rbuf);
    if (head == 0) {
        // The buffer grows only after the head has been read, so a full buffer without the end of
        // a head can never be completed.
        if (cln->rcv_dlen >= cln->mlen) {
            log_print(LL_ERROR, "%s, head longer than %d bytes\r\n", "http_cln_rx", cln->mlen);
            return -1;
        }
        return 0;
    }
    if (log_enabled(LL_DEBUG)) {
        log_print(LL_DEBUG, "RX from %s << %.*s\r\n", cln->host, head, cln->p_rbuf);
    }
    HTTP_MSG* msg = parse_head_copy(cln, head, head + 1, "%s, http_msg_parse_part1=%d, http_pkt_len=%d!!!\r\n");
    if (!msg) {
        return -1;
    }
    int body = msg->ctt_len;
    const bool stream_expected = (cln->flags & HTTP_CLN_FLAG_STREAM) && msg->msg_sub_type == 200;
    // Without Content-Length, the body runs until the server closes if the type is JPEG or if
    // bytes already follow the head. A text/html answer with nothing behind its head is complete
    // at once with an empty body, while one with 10 bytes behind it is read until the close.
    if (body == 0 && !http_get_header(msg, "Content-Length") && !is_stream_head(msg) && !stream_expected
        && (msg->ctt_type == HTTP_CTT_JPEG || cln->rcv_dlen > head)) {
        body = HTTP_CLN_UNKNOWN_CTT_LEN;
        *until_close = true;
    }
    http_free_msg(msg);
    cln->hdr_len = head;
    cln->ctt_len = body;
    const int total = head + body;
    // For a head of 300 bytes and a body of 5000, the total of 5300 exceeds the 2048 of rbuf: 5301
    // bytes are allocated and mlen becomes 5300, so reads stop exactly at the end of the answer.
    if (total > cln->mlen) {
        char* buf = static_cast<char*>(std::malloc(static_cast<size_t>(total) + 1));
        if (!buf) {
            log_print(LL_ERROR, "%s, malloc(%d) failed\r\n", "http_cln_rx", total + 1);
            return -1;
        }
        // Copies the NUL too, and comes before free_dyn_buf because p_rbuf may point into the
        // block released there.
        std::memcpy(buf, cln->p_rbuf, static_cast<size_t>(cln->rcv_dlen) + 1);
        free_dyn_buf(cln);
        cln->dyn_recv_buf = buf;
        cln->p_rbuf = buf;
        cln->mlen = total;
    }
    return 1;
}

// Builds rx_msg from the first hdr_len + ctt_len held bytes; the bytes after
// them stay as the rest.
bool complete_answer(HTTP_CLN* cln)
{
    const int total = cln->hdr_len + cln->ctt_len;
    HTTP_MSG* msg = parse_head_copy(cln, cln->hdr_len, total + 1, "%s, http_msg_parse_part1=%d, hdr_len=%d!!!\r\n");
    if (!msg) {
        return false;
    }
    char* body = msg->msg_buf + cln->hdr_len;
    std::memcpy(body, cln->p_rbuf + cln->hdr_len, static_cast<size_t>(cln->ctt_len));
    body[cln->ctt_len] = '\0';
    // Must be set before part2, which compares the text length with it. For a body that ran until
    // the close, the head gave no length to store.
    msg->ctt_len = cln->ctt_len;
    if (http_ctt_is_text(msg->ctt_type) && log_enabled(LL_DEBUG)) {
        log_print(LL_DEBUG, "%s\r\n\r\n", body);
    }
    const int n = http_msg_parse_part2(body, cln->ctt_len, msg);
    // A binary body always gives back its full length, but a text body is counted up to its first
    // NUL. With a NUL at offset 40 of 100 bytes the result is 40, and the answer is refused.
    if (n != cln->ctt_len) {
        log_print(LL_ERROR, "%s, http_msg_parse_part2=%d, ctt_len=%d!!!\r\n", "http_cln_rx", n, cln->ctt_len);
        http_free_msg(msg);
        return false;
    }
    cln->rx_msg = msg;
    // With a head of 200, a body of 100 and 350 bytes held, rest_off is 300 and rest_len is 50.
    // The next begin_answer moves those 50 bytes to the front of the buffer.
    cln->rest_off = total;
    cln->rest_len = cln->rcv_dlen - total;
    return true;
}

// Looks at what is held: 1 a complete answer is in rx_msg, 0 more is needed,
// -1 failure.
int try_complete(HTTP_CLN* cln, bool* until_close)
{
    // Too little to judge: a start cut in the middle of "HTTP/1.1" would otherwise be refused as
    // not HTTP.
    if (cln->rcv_dlen < 16) {
        return 0;
    }
    if (!is_http_msg(cln->p_rbuf)) {
        log_print(LL_ERROR, "%s, not an http answer\r\n", "http_cln_rx");
        return -1;
    }
    // hdr_len stays 0 until the head has been read, so the head is examined once per answer and
    // later calls only compare byte counts.
    if (cln->hdr_len == 0) {
        const int r = read_head(cln, until_close);
        if (r <= 0) {
            return r;
        }
    }
    if (cln->rcv_dlen < cln->hdr_len + cln->ctt_len) {
        return 0;
    }
    return complete_answer(cln) ? 1 : -1;
}

// Gives the failure paths one common log line and the value to return. A plain timeout does not
// pass through here.
bool rx_failed()
{
    log_print(LL_ERROR, "%s, http_cln_rx failed\r\n", "http_cln_rx_timeout");
    return false;
}

} // namespace

HTTP_CLN::~HTTP_CLN() { http_cln_free(this); }

// Every part is split into local buffers and checked first. The record is written only after the
// last check, so a refused URL leaves it unchanged.
bool http_cln_set_url(HTTP_CLN* cln, const char* url, const char* user, const char* pass)
{
    if (!cln || !url) {
        return false;
    }
    char scheme[16];
    char url_user[sizeof(AUTH_INFO::auth_name)];
    char url_pass[sizeof(AUTH_INFO::auth_pwd)];
    // One byte larger than the record's fields, to tell a part that was cut.
    char host[sizeof(HTTP_CLN::host) + 1];
    char path[sizeof(HTTP_CLN::url) + 1];
    int port = -1;
    url_split(url, scheme, sizeof scheme, url_user, sizeof url_user, url_pass, sizeof url_pass, host, sizeof host,
        path, sizeof path, &port);
    bool tls = false;
    int default_port = 80;
    if (strcasecmp(scheme, "https") == 0 || strcasecmp(scheme, "wss") == 0) {
        tls = true;
        default_port = 443;
    } else if (strcasecmp(scheme, "http") != 0 && strcasecmp(scheme, "ws") != 0) {
        return false;
    }
    // A host of 256 characters fills the local buffer of 257 and is refused here; 255 characters
    // are the most that fit the record with their NUL.
    if (host[0] == '\0' || std::strlen(host) >= sizeof cln->host || std::strlen(path) >= sizeof cln->url) {
        return false;
    }
    if (port == -1) {
        // No port, or one that is not a number: tell them apart.
        const char* sep = std::strstr(url, "://");
        const char* authority = sep ? sep + 3 : url;
        const char* end = authority + std::strcspn(authority, "/?");
        for (const char* c = authority; c < end; ++c) {
            if (*c == '@') {
                authority = c + 1;
            }
        }
        // The colons inside an IPv6 literal such as "[::1]" are no port separator, so the search
        // begins at the closing bracket.
        const char* bracket = static_cast<const char*>(std::memchr(authority, ']', static_cast<size_t>(end - authority)));
        const char* after_host = bracket ? bracket : authority;
        if (std::memchr(after_host, ':', static_cast<size_t>(end - after_host))) {
            return false;
        }
        port = default_port;
    }
    if (port <= 0 || port > 65535) {
        return false;
    }
    std::snprintf(cln->host, sizeof cln->host, "%s", host);
    std::snprintf(cln->url, sizeof cln->url, "%s", path[0] ? path : "/");
    cln->port = static_cast<uint32_t>(port);
    // This assignment replaces all flags, so HTTP_CLN_FLAG_STREAM has to be set after this call.
    cln->flags = tls ? static_cast<uint32_t>(HTTP_CLN_FLAG_TLS) : 0u;
    cln->auth_mode = HTTP_AUTH_BASIC;
    // Also forgets nonce, realm and request counter, which belonged to the previous server.
    explicit_bzero(&cln->auth_info, sizeof cln->auth_info);
    // Name and password come from the same source: a user name in the URL brings its own password,
    // and `pass` is then ignored even if the URL has none.
    const bool url_has_user = url_user[0] != '\0';
    const char* u = url_has_user ? url_user : user;
    const char* p = url_has_user ? url_pass : pass;
    std::snprintf(cln->auth_info.auth_name, sizeof cln->auth_info.auth_name, "%s", u ? u : "");
    std::snprintf(cln->auth_info.auth_pwd, sizeof cln->auth_info.auth_pwd, "%s", p ? p : "");
    // A plain memset of a buffer that is not read again may be optimised away; explicit_bzero is
    // not.
    explicit_bzero(url_pass, sizeof url_pass);
    return true;
}

// Tries a single address: IPv6 is used only when the name has no IPv4 address, not when the IPv4
// connection fails.
bool http_cln_connect(HTTP_CLN* cln, int timeout_ms, const char* tag)
{
    if (!cln) {
        return false;
    }
    http_cln_free(cln);
    HOST_ADDR addr {};
    int fd = -1;
    if (get_sock_addr(cln->host, SOCK_KIND_STREAM, &addr)) {
        if (addr.ipv4) {
            addr.addr4.sin_port = htons(static_cast<uint16_t>(cln->port));
            fd = tcp_connect_timeout(reinterpret_cast<const sockaddr*>(&addr.addr4), timeout_ms);
            cln->family = AF_INET;
        } else if (addr.ipv6) {
            addr.addr6.sin6_port = htons(static_cast<uint16_t>(cln->port));
            fd = tcp_connect_timeout(reinterpret_cast<const sockaddr*>(&addr.addr6), timeout_ms);
            cln->family = AF_INET6;
        }
    }
    if (fd > 0) {
        cln->cfd = fd;
        // cfd is set before the handshake, which runs on it. If the handshake fails, http_cln_free
        // closes the socket but keeps host and port for the log line below.
        if (!(cln->flags & HTTP_CLN_FLAG_TLS) || http_cln_ssl_conn(cln, timeout_ms)) {
            return true;
        }
        http_cln_free(cln);
    }
    log_print(LL_ERROR, "%s, %s:%d connect failed\r\n", tag ? tag : "http_cln_connect", cln->host,
        static_cast<int>(cln->port));
    return false;
}

int http_cln_tx(HTTP_CLN* cln, const void* data, int len)
{
    if (!cln || cln->cfd <= 0 || !data || len < 0) {
        return -1;
    }
    if (cln->ssl) {
        return tls_write(cln, data, len);
    }
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a
    // SIGPIPE, which by default ends the process. A plain send may also take fewer bytes than
    // asked.
    const ssize_t n = send(cln->cfd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
    return n < 0 ? -1 : static_cast<int>(n);
}

bool http_cln_rx_timeout(HTTP_CLN* cln, int timeout_ms)
{
    if (!cln || cln->cfd <= 0) {
        return rx_failed();
    }
    begin_answer(cln);
    // Time is counted in empty polls of one second: 2500 ms allows 2 of them, 300 ms still allows
    // 1. Arriving data neither counts nor resets the count, so an answer that keeps coming may
    // take longer than `timeout_ms`.
    const int max_waits = timeout_ms >= 1000 ? timeout_ms / 1000 : 1;
    int empty_waits = 0;
    bool until_close = false;
    for (;;) {
        // What is held is examined before any wait, because the rest of the previous read may
        // already contain the whole answer.
        const int state = try_complete(cln, &until_close);
        if (state > 0) {
            return true;
        }
        if (state < 0) {
            return rx_failed();
        }
        // Bytes already decrypted inside the TLS session do not make the socket readable, so
        // polling for them could wait in vain.
        if (!http_cln_pending(cln)) {
            const int r = poll_fd(cln->cfd, POLLIN, 1000);
            if (r < 0) {
                log_print(LL_ERROR, "%s, select err[%s], sret[%d]!!!\r\n", "http_cln_rx_timeout", std::strerror(errno), r);
                return rx_failed();
            }
            if (r == 0) {
                if (++empty_waits >= max_waits) {
                    log_print(LL_WARN, "%s, timeout!!!\r\n", "http_cln_rx_timeout");
                    return false;
                }
                continue;
            }
        }
        // The length is never 0 here: try_complete fails a buffer filled by an unfinished head,
        // and read_head makes mlen large enough for head and body.
        const int n = read_some(cln, cln->p_rbuf + cln->rcv_dlen, cln->mlen - cln->rcv_dlen);
        if (n == HTTP_CLN_AGAIN) {
            continue;
        }
        // The close marks the end of a body of unknown length, so the assumed length is replaced
        // by what arrived: 1700 bytes held with a head of 200 give a body of 1500. Any other close
        // before the answer is complete is a failure.
        if (n == 0 && until_close && cln->hdr_len > 0) {
            cln->ctt_len = cln->rcv_dlen - cln->hdr_len;
            return complete_answer(cln) ? true : rx_failed();
        }
        if (n <= 0) {
            log_print(LL_INFO, "%s, recv return = %d, dlen[%d], mlen[%d]\r\n", "http_cln_rx", n, cln->rcv_dlen,
                cln->mlen);
            return rx_failed();
        }
        cln->rcv_dlen += n;
        // is_http_msg and http_get_head_len stop at this NUL. The buffers have one byte more than
        // mlen, so it fits even when they are full.
        cln->p_rbuf[cln->rcv_dlen] = '\0';
    }
}

void http_cln_drop_answer(HTTP_CLN* cln)
{
    if (cln) {
        http_free_msg(cln->rx_msg);
        cln->rx_msg = nullptr;
    }
}

int http_cln_rest_len(const HTTP_CLN* cln) { return cln ? cln->rest_len : 0; }

int http_cln_take_rest(HTTP_CLN* cln, uint8_t* out, int size)
{
    if (!cln || !out || size <= 0 || cln->rest_len <= 0 || !cln->p_rbuf) {
        return 0;
    }
    // Can be called repeatedly: 50 held bytes taken with a size of 20 come out as 20, 20 and 10,
    // then 0. Bytes not taken become the start of the next answer.
    const int n = cln->rest_len < size ? cln->rest_len : size;
    std::memcpy(out, cln->p_rbuf + cln->rest_off, static_cast<size_t>(n));
    cln->rest_off += n;
    cln->rest_len -= n;
    return n;
}

// Reads from the connection only. Bytes held behind the last answer are older and must be fetched
// first with http_cln_take_rest.
int http_cln_read(HTTP_CLN* cln, void* buf, int len)
{
    if (!cln || cln->cfd <= 0 || !buf || len <= 0) {
        return -1;
    }
    return read_some(cln, buf, len);
}

bool http_cln_pending(HTTP_CLN* cln)
{
    if (!cln || !cln->ssl) {
        return false;
    }
    const std::lock_guard<std::mutex> lock(cln->ssl_mutex);
    // `ssl` is tested again under the lock because http_cln_free may have cleared it since the
    // first test.
    return cln->ssl && SSL_pending(cln->ssl) > 0;
}

int http_cln_wait(HTTP_CLN* cln, int timeout_ms)
{
    if (!cln || cln->cfd <= 0) {
        return -1;
    }
    if (http_cln_pending(cln)) {
        return 1;
    }
    // Readable does not promise plain bytes: with TLS a record may have arrived only in part, and
    // http_cln_read then gives HTTP_CLN_AGAIN.
    const int r = poll_fd(cln->cfd, POLLIN, timeout_ms);
    if (r < 0) {
        return -1;
    }
    return r > 0 ? 1 : 0;
}

// Leaves cfd open on purpose: once closed, its number could be given to a new descriptor while the
// reader still uses it.
void http_cln_shutdown(HTTP_CLN* cln)
{
    if (cln && cln->cfd > 0) {
        shutdown(cln->cfd, SHUT_RDWR);
    }
}

// The TLS session goes first because its close notice is sent through the socket. Everything
// released is reset to null or 0, so a second call, such as the one from the destructor, finds
// nothing left to release.
void http_cln_free(HTTP_CLN* cln)
{
    if (!cln) {
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(cln->ssl_mutex);
        if (cln->ssl) {
            // The socket is non-blocking: the close notice goes out if it can,
            // nobody waits for the peer's.
            SSL_shutdown(cln->ssl);
            SSL_free(cln->ssl);
            cln->ssl = nullptr;
            ERR_clear_error();
        }
    }
    if (cln->cfd > 0) {
        close(cln->cfd);
    }
    cln->cfd = 0;
    free_dyn_buf(cln);
    http_free_msg(cln->rx_msg);
    cln->rx_msg = nullptr;
    cln->rcv_dlen = 0;
    cln->hdr_len = 0;
    cln->ctt_len = 0;
    cln->p_rbuf = nullptr;
    cln->mlen = 0;
    cln->rest_off = 0;
    cln->rest_len = 0;
}
