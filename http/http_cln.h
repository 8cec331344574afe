#pragma once
// A small HTTP/1.x client connection: socket, optional TLS (verified against
// the system's trusted certificates and the host name), one request and its
// answer, or a raw byte stream afterwards (the RTSP tunnels, WebSocket, an
// MJPEG stream).
//
// Ownership: an HTTP_CLN is held by value or in a unique_ptr; it cannot be
// copied, and its destructor releases what http_cln_free releases. The
// record is about 3 KB, so keep it off small thread stacks.
//
// Threads: one thread uses a connection at a time, except that
// http_cln_shutdown may be called from any thread to wake a blocked reader,
// and a reader and a writer may share a TLS connection (every TLS call runs
// under the connection's lock, so a reader waits for readability first:
// http_cln_wait, or epoll on `cfd` plus http_cln_pending).

#include "http/auth.h"
#include "http/http_msg.h"

#include <cstdint>
#include <mutex>

struct ssl_st;

// flags bits.
enum : uint32_t {
    HTTP_CLN_FLAG_AUTH = 1u << 0, // credentials in use (after a 401)
    HTTP_CLN_FLAG_TLS = 1u << 1,  // TLS (https, wss)
    // A 200 answer without Content-Length is a stream whatever its type
    // says: it ends with its head (a camera may label Motion JPEG wrongly).
    HTTP_CLN_FLAG_STREAM = 1u << 2,
};

// auth_mode values.
enum : int {
    HTTP_AUTH_BASIC = 0,
    HTTP_AUTH_DIGEST = 1,
};

constexpr int HTTP_CLN_RBUF_SIZE = 2048;
// Body length assumed when an answer gives none and its body runs until the
// server closes.
constexpr int HTTP_CLN_UNKNOWN_CTT_LEN = 2097152;

// http_cln_read result when nothing can be read now (not an error).
constexpr int HTTP_CLN_AGAIN = -2;

struct HTTP_CLN {
    uint32_t flags = 0;  // HTTP_CLN_FLAG_*
    int cfd = 0;         // the socket, 0 when none
    uint32_t port = 0;
    char host[256] = {}; // host name or address literal (no brackets)
    char url[256] = {};  // request path with query, "/" at least
    uint16_t family = 0; // address family connected with

    char rbuf[HTTP_CLN_RBUF_SIZE + 1] = {}; // +1: room for the NUL behind a full buffer
    char* dyn_recv_buf = nullptr;           // heap buffer for longer answers
    int rcv_dlen = 0;                       // bytes held in p_rbuf
    int hdr_len = 0;                        // of the answer being received
    int ctt_len = 0;                        // of the answer being received
    char* p_rbuf = nullptr;                 // rbuf, dyn_recv_buf or null before the first read
    int mlen = 0;                           // capacity of p_rbuf (the NUL byte not counted)
    int rest_off = 0;                       // bytes behind the last answer: offset in p_rbuf
    int rest_len = 0;                       //   and count (http_cln_take_rest)

    HTTP_MSG* rx_msg = nullptr; // the last complete answer, owned

    int auth_mode = HTTP_AUTH_BASIC;
    AUTH_INFO auth_info = {};

    ssl_st* ssl = nullptr;  // TLS session, when connected with TLS
    std::mutex ssl_mutex;   // serialises every call on `ssl`

    HTTP_CLN() = default;
    ~HTTP_CLN();
    HTTP_CLN(const HTTP_CLN&) = delete;
    HTTP_CLN& operator=(const HTTP_CLN&) = delete;
};

// ---------------------------------------------------------------------------
// Setting up

// Fills host, port, url (path with query, "/" when empty) and the TLS flag
// from `url`: schemes http and ws (default port 80), https and wss (443),
// case-insensitive. Credentials in the URL win over `user`/`pass` (either
// may be null); they are stored in auth_info for http_cln_auth_set, but not
// put in use. Clears the other flags. False for another scheme, no host, a
// bad port or a part that does not fit.
bool http_cln_set_url(HTTP_CLN* cln, const char* url, const char* user, const char* pass);

// Resolves `host` (IPv4 preferred), connects `port` with tcp_connect_timeout
// and, with HTTP_CLN_FLAG_TLS, runs the TLS handshake (http_cln_ssl_conn).
// Releases an older connection first. On failure logs
// "%s, %s:%d connect failed\r\n" with `tag`, leaves no socket and is false.
bool http_cln_connect(HTTP_CLN* cln, int timeout_ms, const char* tag);

// TLS client handshake on the connected `cfd`, waiting at most `timeout_ms`:
// the chain is verified against the system's trusted certificates
// (SSL_CERT_FILE / SSL_CERT_DIR honoured) and the name against `host`. A
// refusal logs one line with the reason. Sets HTTP_CLN_FLAG_TLS on success.
bool http_cln_ssl_conn(HTTP_CLN* cln, int timeout_ms);

// ---------------------------------------------------------------------------
// Request and answer

// Sends `len` bytes (one TLS write, or one send). Returns the bytes sent or
// -1; the caller compares the result with `len`.
int http_cln_tx(HTTP_CLN* cln, const void* data, int len);

// Receives until rx_msg holds one complete answer (the previous one is
// dropped), waiting at most about `timeout_ms`. Bytes held from before (see
// http_cln_take_rest) are taken as the start of the answer. An answer
// without Content-Length completes with its head when it is a stream
// (application/x-rtsp-tunnelled, multipart/x-mixed-replace, status 1xx, 204,
// 304, or any 200 with HTTP_CLN_FLAG_STREAM); bytes received behind the answer stay available through
// http_cln_take_rest. False on timeout, error, close or a malformed answer.
bool http_cln_rx_timeout(HTTP_CLN* cln, int timeout_ms);

// Releases rx_msg now. The answer holds units of small process-wide pools
// (its record and, up to 2048 bytes, a net_buf shared with RTSP), so an
// owner that keeps the connection for a stream drops the answer once it has
// read it. http_cln_auth_set needs it, so keep a 401 until then. The bytes
// behind the answer stay.
void http_cln_drop_answer(HTTP_CLN* cln);

// Bytes held behind the last answer.
int http_cln_rest_len(const HTTP_CLN* cln);
// Moves up to `size` of those bytes to `out` and returns how many.
int http_cln_take_rest(HTTP_CLN* cln, uint8_t* out, int size);

// ---------------------------------------------------------------------------
// Raw byte stream

// One read of at most `len` bytes, TLS (under the lock) or plain, without
// blocking when nothing is there: >0 bytes, 0 the peer closed, -1 error,
// HTTP_CLN_AGAIN nothing now.
int http_cln_read(HTTP_CLN* cln, void* buf, int len);

// True when the TLS session holds decrypted bytes not read yet (a poll on
// the socket does not see them).
bool http_cln_pending(HTTP_CLN* cln);

// Waits at most `timeout_ms` until http_cln_read has something (bytes, close
// or error): 1 ready, 0 timeout, -1 error or no socket.
int http_cln_wait(HTTP_CLN* cln, int timeout_ms);

// Shuts the socket down for both directions, so that a reader blocked in
// another thread returns; the socket stays open until http_cln_free. Safe
// from any thread; does nothing without a socket.
void http_cln_shutdown(HTTP_CLN* cln);

// Closes the TLS session and the socket and releases the buffers and
// rx_msg. `flags`, host, port, url and the credentials stay, so a reconnect
// sends them again.
void http_cln_free(HTTP_CLN* cln);

// ---------------------------------------------------------------------------
// Authentication (after a 401 in rx_msg)

// Reads the challenges of rx_msg. True when one offers usable Digest.
bool http_get_digest_info(HTTP_MSG* msg, AUTH_INFO* auth);

// Stores the credentials (null: keep the ones stored by http_cln_set_url)
// and chooses Digest (auth_uri := url) or Basic from rx_msg, and marks the
// connection as having credentials; Basic only when the server offered it,
// else none are put in use. True for Digest.
bool http_cln_auth_set(HTTP_CLN* cln, const char* user, const char* pass);

// Writes the "Authorization: ...\r\n" line for a request with `method`
// ("GET", "POST") into `buf`. Returns its length; 0 (buffer emptied) when the
// connection has no credentials or the line does not fit. Digest advances
// the request counter.
int http_build_auth_line(HTTP_CLN* cln, const char* method, char* buf, int size);
