#include "http/http_server.h"

#include "base/log.h"
#include "base/thread_start.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kMaxMethodChars = 16;
// Limits how long a burst of new clients can keep the loop from the open connections. What is left
// in the queue makes the next poll report the listener again.
constexpr int kAcceptsPerWake = 16;
constexpr int kPollMaxMs = 1000;
// After the answer, what the client still sends is read and dropped for at
// most this long: closing on unread bytes would reset the connection and
// could destroy the answer before the client reads it.
constexpr int kLingerMs = 1000;
constexpr size_t kReadChunk = 2048;

bool is_token_char(char c)
{
    // strchr would find the terminator for a NUL.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
        || (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// Visible ASCII only: blanks, control characters, DEL and bytes from 0x80 up fail, whether char is
// signed or not.
bool is_target_char(char c) { return c > 0x20 && c < 0x7F; }

// The next line of `text` from `pos` (without its "\n" or "\r\n"); `pos`
// moves past it. False when no line end follows.
bool next_line(std::string_view text, size_t& pos, std::string_view& line)
{
    const size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) {
        return false;
    }
    line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    pos = end + 1;
    return true;
}

// Splits at the first two spaces. Another space ends up in the version and fails its comparison.
// In "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the target is "/a?x=1" and the path
// "/a". head is written only when the whole line is valid.
bool parse_request_line(std::string_view line, HttpRequestHead& head)
{
    const size_t sp1 = line.find(' ');
    if (sp1 == 0 || sp1 == std::string_view::npos || sp1 > kMaxMethodChars) {
        return false;
    }
    const size_t sp2 = line.find(' ', sp1 + 1);
    // Two spaces in a row would mean an empty target, and target.front() below needs at least one
    // character.
    if (sp2 == std::string_view::npos || sp2 == sp1 + 1) {
        return false;
    }
    const std::string_view method = line.substr(0, sp1);
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    if (!std::all_of(method.begin(), method.end(), is_token_char)
        || !std::all_of(target.begin(), target.end(), is_target_char) || target.front() != '/'
        || (version != "HTTP/1.1" && version != "HTTP/1.0")) {
        return false;
    }
    head.method.assign(method);
    // Without a query find gives npos, and min turns that into the full length.
    head.path.assign(target.substr(0, std::min(target.find('?'), target.size())));
    return true;
}

// Checks the name only; the value may hold anything. A blank is not a token character, so a space
// before the colon or a continuation line starting with a blank is refused.
bool is_header_line(std::string_view line)
{
    const size_t colon = line.find(':');
    return colon != std::string_view::npos && colon > 0
        && std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), is_token_char);
}

const char* reason_phrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 431:
        return "Request Header Fields Too Large";
    default:
        return "Error";
    }
}

// extra_headers must be empty or whole lines that each end in "\r\n", because the empty line that
// closes the head is added right behind it.
std::string answer(int status, const HttpPage& page, const char* extra_headers = "")
{
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
    out += "Content-Type: " + page.content_type + "\r\n";
    out += "Content-Length: " + std::to_string(page.body.size()) + "\r\n";
    out += "Cache-Control: no-store\r\nConnection: close\r\n";
    out += extra_headers;
    out += "\r\n";
    out += page.body;
    return out;
}

std::string error_answer(int status, const char* extra_headers = "")
{
    const HttpPage page { "text/plain; charset=utf-8", std::string(reason_phrase(status)) + "\n" };
    return answer(status, page, extra_headers);
}

int64_t now_ms()
{
    // The steady clock keeps deadlines right when the system time is changed.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A socket address for a numeric IPv4 or IPv6 address; false when `ip` is
// neither.
bool make_address(const char* ip, int port, sockaddr_storage& addr, socklen_t& len)
{
    std::memset(&addr, 0, sizeof(addr));
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    if (inet_pton(AF_INET, ip, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof(sockaddr_in);
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    if (inet_pton(AF_INET6, ip, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

// Asks the socket itself, because with port 0 the system picks the number. Returns -1 when the
// query fails.
int bound_port(int fd)
{
    sockaddr_storage addr {};
    socklen_t len = sizeof(addr);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return -1;
    }
    return addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

// Listening socket on ip:port, or -1 with errno set.
int open_listener(const char* ip, int port)
{
    sockaddr_storage addr {};
    socklen_t len = 0;
    if (!make_address(ip, port, addr, len)) {
        errno = EINVAL;
        return -1;
    }
    // Non-blocking, so that the accept loop in run ends with an error once the queue is empty
    // instead of hanging the thread.
    const int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    const int on = 1;
    // Lets a restarted server bind again while old connections on the port are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, SOMAXCONN) != 0) {
        // close may change errno, and the caller reports the reason of the first failure.
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// One client connection: reading its request, writing the answer, then
// dropping what it still sends until it closes.
struct Connection {
    enum class Phase { Reading, Writing, Lingering };
    int fd = -1;
    Phase phase = Phase::Reading;
    std::string in;
    std::string out;
    size_t sent = 0;
    int64_t accepted = 0;
    int64_t deadline = 0; // while reading: the end of the time for the head
    int64_t end_of_life = 0;
};

// The slot a new connection may take when all are in use: the oldest
// connection still reading its head, or none (end()).
std::vector<Connection>::iterator oldest_head_reader(std::vector<Connection>& conns)
{
    auto oldest = conns.end();
    for (auto it = conns.begin(); it != conns.end(); ++it) {
        if (it->phase == Connection::Phase::Reading && (oldest == conns.end() || it->accepted < oldest->accepted)) {
            oldest = it;
        }
    }
    return oldest;
}

} // namespace

// Keeps no state between calls and reads the data from its start each time. head may already be
// filled when the result is Incomplete, TooLarge or Bad, so it counts only with Complete.
HttpRequestState http_server_check_request(std::string_view data, size_t max_bytes, HttpRequestHead& head)
{
    // Only a head that ends inside the first max_bytes can be Complete; bytes behind them are not
    // looked at.
    const std::string_view window = data.substr(0, std::min(data.size(), max_bytes));
    size_t pos = 0;
    std::string_view line;
    if (!next_line(window, pos, line)) {
        return data.size() >= max_bytes ? HttpRequestState::TooLarge : HttpRequestState::Incomplete;
    }
    if (!parse_request_line(line, head)) {
        return HttpRequestState::Bad;
    }
    while (next_line(window, pos, line)) {
        if (line.empty()) {
            return HttpRequestState::Complete;
        }
        if (!is_header_line(line)) {
            return HttpRequestState::Bad;
        }
    }
    // With a limit of 100, 99 bytes without the empty line are Incomplete and 100 are TooLarge.
    return data.size() >= max_bytes ? HttpRequestState::TooLarge : HttpRequestState::Incomplete;
}

std::string http_server_respond(std::string_view data, size_t max_bytes, const HttpPageHandler& handler)
{
    HttpRequestHead head;
    switch (http_server_check_request(data, max_bytes, head)) {
    case HttpRequestState::Incomplete:
        // The empty string means "keep reading": run goes on to the writing phase only when it
        // gets a non-empty answer.
        return {};
    case HttpRequestState::Bad:
        return error_answer(400);
    case HttpRequestState::TooLarge:
        return error_answer(431);
    case HttpRequestState::Complete:
        break;
    }
    if (head.method != "GET") {
        return error_answer(405, "Allow: GET\r\n");
    }
    HttpPage page;
    // A missing handler is answered like an unknown path.
    if (!handler || !handler(head.path, page)) {
        return error_answer(404);
    }
    return answer(200, page);
}

std::unique_ptr<HttpServer> HttpServer::start(
    const char* ip, int port, HttpPageHandler handler, const HttpServerLimits& limits)
{
    const int fd = open_listener(ip ? ip : "", port);
    if (fd < 0) {
        log_print(LL_ERROR, "%s, can't listen on %s port %d: %s\r\n", "http_server_start", ip ? ip : "", port,
            std::strerror(errno));
        return nullptr;
    }
    int wake[2] = { -1, -1 };
    if (pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0) {
        log_print(LL_ERROR, "%s, pipe failed: %s\r\n", "http_server_start", std::strerror(errno));
        close(fd);
        return nullptr;
    }
    // From here the object owns the three descriptors, so the early return below closes them
    // through the destructor. The thread gets the plain pointer, which stays valid when the
    // unique_ptr is moved.
    std::unique_ptr<HttpServer> server(new HttpServer(fd, wake[0], wake[1], bound_port(fd), std::move(handler), limits));
    if (!start_thread(server->thread_, [s = server.get()] { s->run(); })) {
        return nullptr;
    }
    return server;
}

HttpServer::HttpServer(
    int listen_fd, int wake_fd, int wake_write_fd, int port, HttpPageHandler handler, const HttpServerLimits& limits)
    : listen_fd_(listen_fd)
    , wake_fd_(wake_fd)
    , wake_write_fd_(wake_write_fd)
    , port_(port)
    , handler_(std::move(handler))
    , limits_(limits)
{
}

HttpServer::~HttpServer()
{
    if (thread_.joinable()) {
        const char stop = 1;
        // An interrupted write is repeated, as without the byte the join below would wait for a
        // thread that was not told to stop.
        while (write(wake_write_fd_, &stop, 1) < 0 && errno == EINTR) {
        }
        join_thread(thread_);
    }
    // Closed only after the join, because the thread polls these descriptors until it ends.
    close(listen_fd_);
    close(wake_fd_);
    close(wake_write_fd_);
}

void HttpServer::run()
{
    std::vector<Connection> conns;
    std::vector<pollfd> fds;
    char buf[kReadChunk];
    for (;;) {
        const int64_t now = now_ms();
        int timeout = kPollMaxMs;
        fds.clear();
        fds.push_back({ wake_fd_, POLLIN, 0 });
        fds.push_back({ listen_fd_, POLLIN, 0 });
        for (const Connection& c : conns) {
            fds.push_back({ c.fd, static_cast<short>(c.phase == Connection::Phase::Writing ? POLLOUT : POLLIN), 0 });
            timeout = static_cast<int>(std::clamp<int64_t>(c.deadline - now, 0, timeout));
        }
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            log_print(LL_ERROR, "%s, poll failed: %s\r\n", "http_server", std::strerror(errno));
            break;
        }
        if (fds[0].revents != 0) {
            break;
        }
        // Connections first: fds[2 + i] belongs to conns[i] as they were
        // before any accept below.
        for (size_t i = 0; i < conns.size(); ++i) {
            Connection& c = conns[i];
            const short ev = fds[2 + i].revents;
            if (ev == 0) {
                continue;
            }
            if (c.phase == Connection::Phase::Reading) {
                const size_t room = limits_.max_request_bytes + 1 - std::min(c.in.size(), limits_.max_request_bytes);
                const ssize_t n = recv(c.fd, buf, std::min(room, sizeof(buf)), MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    c.deadline = 0; // gone before asking
                    continue;
                }
                if (n > 0) {
                    c.in.append(buf, static_cast<size_t>(n));
                    c.out = http_server_respond(c.in, limits_.max_request_bytes, handler_);
                    if (!c.out.empty()) {
                        c.phase = Connection::Phase::Writing;
                        c.deadline = c.end_of_life;
                    }
                }
            } else if (c.phase == Connection::Phase::Writing) {
                const ssize_t n = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    c.deadline = 0;
                    continue;
                }
                c.sent += n > 0 ? static_cast<size_t>(n) : 0;
                if (c.sent == c.out.size()) {
                    shutdown(c.fd, SHUT_WR);
                    c.phase = Connection::Phase::Lingering;
                    c.deadline = std::min(c.deadline, now_ms() + kLingerMs);
                }
            } else {
                const ssize_t n = recv(c.fd, buf, sizeof(buf), MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    c.deadline = 0;
                }
            }
        }
        // Finished, failed and overdue connections go.
        const int64_t after = now_ms();
        conns.erase(std::remove_if(conns.begin(), conns.end(),
                        [after](const Connection& c) {
                            if (c.deadline > after) {
                                return false;
                            }
                            close(c.fd);
                            return true;
                        }),
            conns.end());
        if (fds[1].revents != 0) {
            for (int k = 0; k < kAcceptsPerWake; ++k) {
                const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) {
                    break;
                }
                if (static_cast<int>(conns.size()) >= limits_.max_connections) {
                    const auto victim = oldest_head_reader(conns);
                    if (victim == conns.end()) {
                        close(fd);
                        continue;
                    }
                    close(victim->fd);
                    conns.erase(victim);
                }
                Connection c;
                c.fd = fd;
                c.accepted = after;
                c.end_of_life = after + limits_.connection_ms;
                c.deadline = std::min(c.end_of_life, after + limits_.head_ms);
                conns.push_back(std::move(c));
            }
        }
    }
    for (const Connection& c : conns) {
        close(c.fd);
    }
}
