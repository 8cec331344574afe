#include "http/http_cln.h"

HTTP_CLN::~HTTP_CLN() { http_cln_free(this); }

bool http_cln_set_url(HTTP_CLN*, const char*, const char*, const char*) { return false; }
bool http_cln_connect(HTTP_CLN*, int, const char*) { return false; }
bool http_cln_ssl_conn(HTTP_CLN*, int) { return false; }
int http_cln_tx(HTTP_CLN*, const void*, int) { return -1; }
bool http_cln_rx_timeout(HTTP_CLN*, int) { return false; }
int http_cln_rest_len(const HTTP_CLN*) { return 0; }
int http_cln_take_rest(HTTP_CLN*, uint8_t*, int) { return 0; }
int http_cln_read(HTTP_CLN*, void*, int) { return -1; }
bool http_cln_pending(HTTP_CLN*) { return false; }
int http_cln_wait(HTTP_CLN*, int) { return -1; }
void http_cln_shutdown(HTTP_CLN*) { }
void http_cln_free(HTTP_CLN*) { }
bool http_get_digest_info(HTTP_MSG*, AUTH_INFO*) { return false; }
bool http_cln_auth_set(HTTP_CLN*, const char*, const char*) { return false; }
int http_build_auth_line(HTTP_CLN*, const char*, char* buf, int size)
{
    if (buf && size > 0) {
        buf[0] = '\0';
    }
    return 0;
}
