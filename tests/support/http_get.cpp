#include "support/http_get.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vxtest {

HttpAnswer http_get(int port, const std::string& request_line, std::chrono::milliseconds timeout)
{
    HttpAnswer a;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return a;
    }
    a.connected = true;
    const std::string req = request_line + "\r\nHost: 127.0.0.1\r\n\r\n";
    (void)send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string all;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p { fd, POLLIN, 0 };
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        char buf[8192];
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            break;
        }
        all.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    a.status_line = all.substr(0, all.find("\r\n"));
    const size_t body = all.find("\r\n\r\n");
    a.body = body == std::string::npos ? "" : all.substr(body + 4);
    return a;
}

std::string json_field(const std::string& json, const std::string& key)
{
    const std::string mark = "\"" + key + "\":";
    const size_t at = json.find(mark);
    if (at == std::string::npos) {
        return "";
    }
    size_t pos = at + mark.size();
    if (pos < json.size() && json[pos] == '"') {
        std::string out;
        for (++pos; pos < json.size() && json[pos] != '"'; ++pos) {
            if (json[pos] == '\\' && pos + 1 < json.size()) {
                ++pos;
            }
            out += json[pos];
        }
        return out;
    }
    const size_t end = json.find_first_of(",}]", pos);
    return json.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

} // namespace vxtest
