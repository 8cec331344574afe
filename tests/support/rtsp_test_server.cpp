/*
 * Plays the receiving end of an RTSP publishing session on one background thread. run() accepts a
 * connection and serve() splits its byte stream into interleaved packets and requests, answering
 * the requests. Both are stored under mu_, and the accessors return copies, so a test can look
 * while the publisher is still sending. Both loops poll in steps of 50 ms to notice stop_, which
 * the destructor sets before it joins the thread and closes the listening socket.
 */
#include "support/rtsp_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

namespace vxtest {

namespace {

bool send_all(int fd, const std::string& text)
{
    size_t off = 0;
    while (off < text.size()) {
        // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error return instead of a SIGPIPE that would end the test
        // process.
        const ssize_t n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

std::string header_value(const std::string& request, const std::string& name)
{
    std::istringstream in(request);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const auto colon = line.find(':');
        // The name is compared without regard to case, and the colon must follow it directly, so
        // asking for "CSeq" does not match a longer name beginning with it. The first matching
        // line wins: "cseq: 3" gives "3".
        if (colon != std::string::npos && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0
            && colon == name.size()) {
            std::string v = line.substr(colon + 1);
            v.erase(0, v.find_first_not_of(' '));
            return v;
        }
    }
    return "";
}

RecordingRtspServer::RecordingRtspServer(int port)
    : RecordingRtspServer(port, Options {})
{
}

RecordingRtspServer::RecordingRtspServer(int port, Options opts)
    : port_(port), opts_(opts)
{
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(listen_fd_, 4);
    // Started last, because run() uses listen_fd_ from its first step.
    thread_ = std::thread([this] { run(); });
}

RecordingRtspServer::~RecordingRtspServer()
{
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
}

std::string RecordingRtspServer::url(const std::string& path) const
{
    return "rtsp://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> RecordingRtspServer::requests()
{
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
}

std::string RecordingRtspServer::announced_sdp()
{
    std::lock_guard<std::mutex> g(mu_);
    return sdp_;
}

std::vector<RtpPacket> RecordingRtspServer::packets()
{
    std::lock_guard<std::mutex> g(mu_);
    return packets_;
}

std::vector<RtpPacket> RecordingRtspServer::video_packets()
{
    std::lock_guard<std::mutex> g(mu_);
    std::vector<RtpPacket> out;
    for (const RtpPacket& p : packets_) {
        if (p.channel == 0) {
            out.push_back(p);
        }
    }
    return out;
}

void RecordingRtspServer::run()
{
    while (!stop_) {
        pollfd p { listen_fd_, POLLIN, 0 };
        if (::poll(&p, 1, 50) <= 0) {
            continue;
        }
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        ++connections_;
        // Blocks until this connection ends, so connections are served one after another and a
        // further client waits in the listen queue.
        serve(fd);
        ::close(fd);
    }
}

void RecordingRtspServer::serve(int fd)
{
    // Bytes carry over between reads, since TCP keeps no message boundaries: one read may end
    // inside a packet or hold several packets and requests.
    std::string buf;
    char chunk[65536];
    while (!stop_) {
        pollfd p { fd, POLLIN, 0 };
        if (::poll(&p, 1, 50) <= 0) {
            continue;
        }
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) {
            return;
        }
        buf.append(chunk, static_cast<size_t>(n));
        for (;;) {
            if (buf.size() >= 4 && buf[0] == '$') {
                // The length is big-endian and excludes the 4-byte header. Bytes 24 00 05 DC
                // announce 1500 bytes on channel 0, so nothing is taken until 1504 bytes are
                // buffered.
                const size_t len = static_cast<uint8_t>(buf[2]) << 8 | static_cast<uint8_t>(buf[3]);
                if (buf.size() < 4 + len) {
                    break;
                }
                RtpPacket pkt;
                pkt.channel = static_cast<uint8_t>(buf[1]);
                pkt.bytes.assign(buf.begin() + 4, buf.begin() + 4 + static_cast<long>(len));
                pkt.at = std::chrono::steady_clock::now();
                {
                    std::lock_guard<std::mutex> g(mu_);
                    packets_.push_back(std::move(pkt));
                }
                buf.erase(0, 4 + len);
                continue;
            }
            // A '$' with fewer than 4 bytes buffered also gets here; so short a buffer cannot hold
            // the blank line, and the loop goes back to reading.
            const auto end = buf.find("\r\n\r\n");
            if (end == std::string::npos) {
                break;
            }
            std::string head = buf.substr(0, end + 4);
            const std::string cl = header_value(head, "Content-Length");
            const size_t body_len = cl.empty() ? 0 : std::stoul(cl);
            // Nothing has been removed from buf yet, so an incomplete body just means the same
            // head is parsed again after the next read.
            if (buf.size() < end + 4 + body_len) {
                break;
            }
            const std::string body = buf.substr(end + 4, body_len);
            buf.erase(0, end + 4 + body_len);
            const std::string method = head.substr(0, head.find(' '));
            {
                // Stored before the answer goes out, so once the publisher has its answer, the
                // test can already find the request in requests().
                std::lock_guard<std::mutex> g(mu_);
                requests_.push_back(head + body);
                if (method == "ANNOUNCE") {
                    sdp_ = body;
                }
            }
            // The request stays recorded and the connection open, so the publisher faces a silent
            // server, not a closed one.
            if (!opts_.answer) {
                continue;
            }
            const std::string cseq = header_value(head, "CSeq");
            std::string answer = "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\n";
            if (method == "OPTIONS") {
                answer += std::string("Public: OPTIONS, ANNOUNCE, SETUP, RECORD, TEARDOWN")
                    + (opts_.get_parameter ? ", GET_PARAMETER" : "") + "\r\n";
            } else if (method == "SETUP") {
                const std::string transport = header_value(head, "Transport");
                // A publisher offering only UDP is refused. Otherwise its own Transport line is
                // echoed, which accepts the channel numbers it proposed.
                if (transport.find("interleaved=") == std::string::npos) {
                    answer = "RTSP/1.0 461 Unsupported Transport\r\nCSeq: " + cseq + "\r\n";
                } else {
                    answer += "Transport: " + transport + "\r\n";
                }
            } else if (method == "RECORD") {
                ++records_;
            }
            // In a publishing exchange OPTIONS and ANNOUNCE come ahead of SETUP, which is where a
            // session begins, so their answers name none.
            if (method != "OPTIONS" && method != "ANNOUNCE") {
                answer += "Session: 5A6B7C8D;timeout=" + std::to_string(opts_.session_timeout) + "\r\n";
            }
            answer += "\r\n";
            if (!send_all(fd, answer)) {
                return;
            }
        }
    }
}

} // namespace vxtest
