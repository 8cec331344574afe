// A verified TLS client handshake, and the TLS side of an HTTP connection.

#include "http/http_cln.h"
#include "http/tls_client.h"

#include "base/log.h"
#include "base/net_util.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <memory>

namespace {

struct CtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

void set_socket_timeouts(int fd, int timeout_ms)
{
    timeval tv {};
    if (timeout_ms > 0) {
        tv.tv_sec = timeout_ms / 1000;
        tv.tv_usec = (timeout_ms % 1000) * 1000;
    }
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One line that says why the handshake failed: for a refused certificate the
// verification error, else the TLS library's last error.
void log_handshake_failure(SSL* ssl, const char* host, const char* tag)
{
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
        log_print(LL_ERROR, "%s, SSL_connect failed! certificate of %s refused: %s\r\n", tag, host,
            X509_verify_cert_error_string(verify));
        return;
    }
    const unsigned long err = ERR_peek_last_error();
    char text[256] = "handshake failed";
    if (err != 0) {
        ERR_error_string_n(err, text, sizeof text);
    }
    log_print(LL_ERROR, "%s, SSL_connect failed! %s: %s\r\n", tag, host, text);
}

} // namespace

SSL* tls_client_handshake(int fd, const char* host, int timeout_ms, const char* tag)
{
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    ERR_clear_error();
    std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) {
        log_print(LL_ERROR, "%s, SSL_CTX_new failed!\r\n", tag);
        return nullptr;
    }
    // The system's trust store; SSL_CERT_FILE / SSL_CERT_DIR take effect here.
    SSL_CTX_set_default_verify_paths(ctx.get());
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    // A stream server that just closes is an end of stream, not an error.
    SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);

    set_socket_timeouts(fd, timeout_ms);
    SSL* ssl = SSL_new(ctx.get());
    if (!ssl) {
        log_print(LL_ERROR, "%s, SSL_new failed!\r\n", tag);
        return nullptr;
    }
    SSL_set_fd(ssl, fd);
    if (!is_ip_addr(host)) {
        SSL_set_tlsext_host_name(ssl, host);
    }
    // Address literals are matched against the certificate's IP entries.
    SSL_set1_host(ssl, host);
    if (SSL_connect(ssl) != 1 || SSL_get_verify_result(ssl) != X509_V_OK) {
        log_handshake_failure(ssl, host, tag);
        SSL_free(ssl);
        ERR_clear_error();
        return nullptr;
    }
    return ssl;
}

bool http_cln_ssl_conn(HTTP_CLN* cln, int timeout_ms)
{
    if (!cln || cln->cfd <= 0 || cln->ssl) {
        return false;
    }
    SSL* ssl = tls_client_handshake(cln->cfd, cln->host, timeout_ms, "http_cln_ssl_conn");
    if (!ssl) {
        return false;
    }
    // From here on reads must not block while holding the session lock (a
    // writer shares it), so the socket turns non-blocking; writes wait for
    // room themselves.
    const int fl = fcntl(cln->cfd, F_GETFL);
    fcntl(cln->cfd, F_SETFL, fl | O_NONBLOCK);
    {
        const std::lock_guard<std::mutex> lock(cln->ssl_mutex);
        cln->ssl = ssl;
    }
    cln->flags |= HTTP_CLN_FLAG_TLS;
    return true;
}
