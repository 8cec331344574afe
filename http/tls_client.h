#pragma once
// A verified TLS client handshake on a connected TCP socket: the system's
// trust store (SSL_CERT_FILE / SSL_CERT_DIR honoured), SNI for names, the
// host name or address checked against the certificate, TLS 1.2 at least.

struct ssl_st;

// Runs the handshake on the blocking socket `fd`, with `timeout_ms` (0: no
// limit) for every read and write of it. Returns the session, owned by the
// caller (SSL_free), or null after one ERROR line with `tag` that says why:
// for a refused certificate, whose it was and the verification error.
ssl_st* tls_client_handshake(int fd, const char* host, int timeout_ms, const char* tag);
