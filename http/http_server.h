#pragma once
// A very small HTTP/1.1 server for read-only pages (status, metrics). It
// serves GET only, answers each request on its own connection and closes
// it. One thread polls every socket without blocking; requests are bounded
// in size, connections in number and in lifetime, so a slow or hostile
// client can hold at most one connection slot for a few seconds and never
// the thread itself. A client must send its whole request head within a
// second, and when every slot is taken a new connection takes the slot of
// the oldest one still reading its head: clients that dribble their
// requests cannot keep the slots from a client that asks at once.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

struct HttpServerLimits {
    size_t max_request_bytes = 4096; // request line and headers together
    int max_connections = 8;         // beyond: the oldest head-reader goes, else the newcomer
    int connection_ms = 5000;        // a connection's whole life, read to written
    int head_ms = 1000;              // from accept to the end of the request head
};

// What a page handler answers.
struct HttpPage {
    std::string content_type;
    std::string body;
};

// Fills `page` for `path` (the request target without its query); false
// when there is no such page (404).
using HttpPageHandler = std::function<bool(const std::string& path, HttpPage& page)>;

// Where a request stands after `data` has arrived.
enum class HttpRequestState {
    Incomplete, // the head has not ended yet
    Complete,   // a well-formed head; `method` and `path` are filled
    Bad,        // not a request this server understands (400)
    TooLarge,   // no end of the head within the limit (431)
};

struct HttpRequestHead {
    std::string method;
    std::string path; // query cut off
};

// Looks at the bytes received so far on one connection.
HttpRequestState http_server_check_request(std::string_view data, size_t max_bytes, HttpRequestHead& head);

// The whole answer (status line, headers, body) to the bytes received on a
// connection, or "" while the request is incomplete.
std::string http_server_respond(std::string_view data, size_t max_bytes, const HttpPageHandler& handler);

class HttpServer {
public:
    // Listens on `ip` (IPv4 or IPv6 literal) and `port` (0: any free port)
    // and starts serving; null, with a logged reason, when it cannot.
    static std::unique_ptr<HttpServer> start(
        const char* ip, int port, HttpPageHandler handler, const HttpServerLimits& limits = {});
    // Stops the thread and closes every connection.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // The port listened on.
    int port() const { return port_; }

private:
    HttpServer(int listen_fd, int wake_fd, int wake_write_fd, int port, HttpPageHandler handler,
        const HttpServerLimits& limits);
    void run();

    int listen_fd_;
    int wake_fd_;       // read end: readable once the server is to stop
    int wake_write_fd_; // write end
    int port_;
    HttpPageHandler handler_;
    HttpServerLimits limits_;
    std::thread thread_;
};
