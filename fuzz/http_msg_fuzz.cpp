// The HTTP answer parser (head end, first line, headers, Content-Length,
// content type, boundary, challenges) and the client's receive path fed
// from a socket pair that holds the input and then ends.
//
// Input: the first byte picks the mode: even parses the rest as one message
// text, odd receives the rest as answers over a connection.

#include "base/net_buf.h"
#include "http/auth.h"
#include "http/http_cln.h"
#include "http/http_msg.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// What a caller reads of an answer; every value must lie in valid memory.
void read_answer(HTTP_MSG* msg)
{
    for (HDRV* h = http_get_next_header(msg, "Content-Type", nullptr); h;
         h = http_get_next_header(msg, "Content-Type", h)) {
        char boundary[256];
        (void)http_content_type_of(h->value_string, boundary, sizeof boundary);
    }
    AUTH_INFO auth {};
    (void)http_get_digest_info(msg, &auth);
    const char* body = http_get_body(msg);
    if (body) {
        (void)std::strlen(body);
    }
}

void parse_text(const uint8_t* data, size_t size)
{
    HTTP_MSG* msg = http_get_msg_buf(static_cast<int>(size) + 1);
    if (!msg) {
        return;
    }
    std::memcpy(msg->msg_buf, data, size);
    msg->msg_buf[size] = '\0';
    const int head = http_get_head_len(msg->msg_buf);
    if (head < 0 || static_cast<size_t>(head) > size) {
        std::abort();
    }
    // The whole text as a Content-Length value: a number is one in bounds.
    int length = -1;
    if (http_parse_content_length(msg->msg_buf, &length) && (length < 0 || length > HTTP_MAX_CTT_LEN)) {
        std::abort();
    }
    if (head > 0 && http_msg_parse_part1(msg->msg_buf, head, msg) == head) {
        if (msg->ctt_len < 0 || msg->ctt_len > HTTP_MAX_CTT_LEN || msg->hdr_len <= 0 || msg->hdr_len > head) {
            std::abort();
        }
        const int body = static_cast<int>(size) - head;
        http_msg_parse_part2(msg->msg_buf + head, body, msg);
        read_answer(msg);
    }
    http_free_msg(msg);
}

void receive(const uint8_t* data, size_t size)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        return;
    }
    const int buf_size = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &buf_size, sizeof buf_size);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = send(sv[0], data + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    close(sv[0]);
    HTTP_CLN cln;
    cln.cfd = sv[1];
    std::strcpy(cln.host, "fuzz");
    // Keep-alive answers may follow each other; a few are enough.
    for (int i = 0; i < 4 && http_cln_rx_timeout(&cln, 1000); ++i) {
        read_answer(cln.rx_msg);
        uint8_t rest[64];
        if (i == 1) {
            (void)http_cln_take_rest(&cln, rest, sizeof rest);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = sys_buf_init(16) && http_msg_buf_init(8);
    if (!ready || size < 1 || size > 65536) {
        return 0;
    }
    if (data[0] % 2 == 0) {
        parse_text(data + 1, size - 1);
    } else {
        receive(data + 1, size - 1);
    }
    return 0;
}
