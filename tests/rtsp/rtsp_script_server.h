#pragma once
// A scripted RTSP server on the loopback interface for the client tests: it
// accepts connections one after the other, reads requests (skipping
// interleaved frames the client sends), asks a script what to answer and
// writes the answer. The test can also push raw bytes to the client (a
// request of the server's own, say) or close the connection, and a script
// can stop reading a connection while keeping it open (a stalled server).

#include <arpa/inet.h>
#include <strings.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/byte_util.h"

namespace rtsptest {

struct Request {
    std::string raw;  // head and body as received
    std::string line; // request line without CRLF
    std::string method;
    std::string uri;
    std::vector<std::pair<std::string, std::string>> headers; // in order
    std::string body;

    // The client answering a request of the server.
    bool is_answer() const { return method == "RTSP/1.0"; }

    std::string header(const std::string& name) const
    {
        for (const auto& [n, v] : headers) {
            if (strcasecmp(n.c_str(), name.c_str()) == 0) {
                return v;
            }
        }
        return {};
    }
    int cseq() const { return std::atoi(header("CSeq").c_str()); }
    std::vector<std::string> header_names() const
    {
        std::vector<std::string> out;
        for (const auto& h : headers) {
            out.push_back(h.first);
        }
        return out;
    }
};

// What the script does with one request.
struct Action {
    std::string reply;  // bytes to write (may be empty)
    bool close = false; // close the connection after writing
    // Never read this connection again (it stays open) and wait for the next.
    bool stop_reading = false;
};

struct ServerSetup {
    // Receive buffer of the accepted connections (0: the system's), so that
    // a connection that is not read fills up quickly.
    int rcvbuf = 0;
};

// "RTSP/1.0 <status>\r\nCSeq: <n>\r\n<extra>\r\n" (extra lines end in CRLF).
inline std::string answer(const Request& req, int status, const std::string& extra = "",
    const std::string& body = "")
{
    const std::string reason = status == 200 ? "OK" : status == 401 ? "Unauthorized" : "Error";
    std::string text = "RTSP/1.0 " + std::to_string(status) + " " + reason + "\r\nCSeq: " + req.header("CSeq") + "\r\n"
        + extra;
    if (!body.empty()) {
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return text + "\r\n" + body;
}

// What a server that plays answers: OPTIONS, DESCRIBE with `sdp`, SETUP
// with the client's own Transport and the session `session` + `params`
// (";timeout=60", say), and 200 with the session to anything else.
inline std::string play_answer(const Request& req, const std::string& sdp, const std::string& session,
    const std::string& params = "")
{
    if (req.method == "OPTIONS") {
        return answer(req, 200, "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n");
    }
    if (req.method == "DESCRIBE") {
        return answer(req, 200, "Content-Type: application/sdp\r\n", sdp);
    }
    if (req.method == "SETUP") {
        return answer(req, 200, "Transport: " + req.header("Transport") + "\r\nSession: " + session + params + "\r\n");
    }
    return answer(req, 200, "Session: " + session + "\r\n");
}

// A request of the server's own: "<method> <uri> RTSP/1.0\r\nCSeq: <n>\r\n<extra>\r\n<body>".
inline std::string server_request(const std::string& method, const std::string& uri, int cseq,
    const std::string& extra = "", const std::string& body = "")
{
    std::string text = method + " " + uri + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + extra;
    if (!body.empty()) {
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return text + "\r\n" + body;
}

class ScriptServer {
public:
    // Called for every request (not for the client's answers); `index`
    // counts the requests over all connections.
    using Script = std::function<Action(const Request& req, int index)>;

    explicit ScriptServer(Script script, ServerSetup setup = {})
        : script_(std::move(script))
    {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (setup.rcvbuf > 0) {
            // Set before listen: accepted connections inherit it, window included.
            setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &setup.rcvbuf, sizeof setup.rcvbuf);
        }
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listen_fd_, 4);
        socklen_t len = sizeof a;
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }

    ~ScriptServer()
    {
        stop_ = true;
        thread_.join();
        close_client();
        for (const int fd : parked_) {
            ::close(fd);
        }
        ::close(listen_fd_);
    }

    int port() const { return port_; }
    std::string url(const std::string& path = "/live/stream") const
    {
        return "rtsp://127.0.0.1:" + std::to_string(port_) + path;
    }

    std::vector<Request> requests()
    {
        std::lock_guard<std::mutex> g(mu_);
        return requests_;
    }

    // Waits until `n` requests have arrived (at most `ms`).
    bool wait_requests(size_t n, int ms)
    {
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return requests_.size() >= n; });
    }

    void send_raw(const std::string& bytes)
    {
        std::lock_guard<std::mutex> g(fd_mu_);
        if (client_fd_ > 0) {
            (void)::send(client_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        }
    }

    void close_client()
    {
        std::lock_guard<std::mutex> g(fd_mu_);
        if (client_fd_ > 0) {
            ::close(client_fd_);
            client_fd_ = -1;
        }
    }

    // Bytes of interleaved frames the client sent.
    size_t frame_bytes() const { return frame_bytes_; }

    // Connections accepted so far.
    int connections()
    {
        std::lock_guard<std::mutex> g(mu_);
        return connections_;
    }
    bool wait_connections(int n, int ms)
    {
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return connections_ >= n; });
    }

private:
    void run()
    {
        // Accept and serve one connection at a time, bounded by the stop flag.
        while (!stop_) {
            pollfd p { listen_fd_, POLLIN, 0 };
            if (poll(&p, 1, 50) <= 0) {
                continue;
            }
            const int fd = accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) {
                continue;
            }
            {
                std::lock_guard<std::mutex> g(fd_mu_);
                client_fd_ = fd;
            }
            {
                std::lock_guard<std::mutex> g(mu_);
                ++connections_;
            }
            cv_.notify_all();
            if (serve(fd)) {
                std::lock_guard<std::mutex> g(fd_mu_);
                parked_.push_back(fd);
                client_fd_ = -1;
            } else {
                close_client();
            }
        }
    }

    // Serves one connection until it ends (false) or the script stops
    // reading it (true: the connection stays open).
    bool serve(int fd)
    {
        std::string buf;
        while (!stop_) {
            pollfd p { fd, POLLIN, 0 };
            if (poll(&p, 1, 50) <= 0) {
                continue;
            }
            char tmp[4096];
            const ssize_t n = recv(fd, tmp, sizeof tmp, 0);
            if (n <= 0) {
                return false;
            }
            buf.append(tmp, static_cast<size_t>(n));
            for (;;) {
                if (!buf.empty() && buf[0] == '$') {
                    if (buf.size() < 4) {
                        break;
                    }
                    const size_t total = 4 + rd_be16(reinterpret_cast<const uint8_t*>(buf.data()) + 2);
                    if (buf.size() < total) {
                        break;
                    }
                    frame_bytes_ += total;
                    buf.erase(0, total);
                    continue;
                }
                const size_t end = buf.find("\r\n\r\n");
                if (end == std::string::npos) {
                    break;
                }
                Request req;
                parse_head(buf.substr(0, end + 2), req);
                const size_t body_len = static_cast<size_t>(std::atoi(req.header("Content-Length").c_str()));
                if (buf.size() < end + 4 + body_len) {
                    break;
                }
                req.body = buf.substr(end + 4, body_len);
                req.raw = buf.substr(0, end + 4 + body_len);
                buf.erase(0, end + 4 + body_len);
                {
                    std::lock_guard<std::mutex> g(mu_);
                    requests_.push_back(req);
                }
                cv_.notify_all();
                if (req.is_answer()) {
                    continue;
                }
                const Action act = script_(req, index_++);
                if (!act.reply.empty()) {
                    send_raw(act.reply);
                }
                if (act.close) {
                    return false;
                }
                if (act.stop_reading) {
                    return true;
                }
            }
        }
        return false;
    }

    static void parse_head(const std::string& head, Request& req)
    {
        size_t pos = head.find("\r\n");
        req.line = head.substr(0, pos);
        const size_t sp1 = req.line.find(' ');
        const size_t sp2 = req.line.rfind(' ');
        req.method = req.line.substr(0, sp1);
        req.uri = sp1 != std::string::npos && sp2 > sp1 ? req.line.substr(sp1 + 1, sp2 - sp1 - 1) : "";
        pos += 2;
        while (pos < head.size()) {
            const size_t eol = head.find("\r\n", pos);
            const std::string l = head.substr(pos, eol - pos);
            const size_t colon = l.find(':');
            if (colon != std::string::npos) {
                size_t v = colon + 1;
                while (v < l.size() && l[v] == ' ') {
                    ++v;
                }
                req.headers.emplace_back(l.substr(0, colon), l.substr(v));
            }
            pos = eol + 2;
        }
    }

    Script script_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::mutex fd_mu_;
    int client_fd_ = -1;
    std::vector<int> parked_; // connections no longer read, closed at the end
    int index_ = 0;
    int connections_ = 0;
    std::atomic<bool> stop_ { false };
    std::atomic<size_t> frame_bytes_ { 0 };
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Request> requests_;
    std::thread thread_;
};

} // namespace rtsptest
