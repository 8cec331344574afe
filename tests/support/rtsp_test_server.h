#pragma once
// A small RTSP server that accepts publishing, for tests that must look at
// exactly what a publisher sends: the requests, the announced SDP and every
// interleaved RTP and RTCP packet (UDP transports are refused with 461 so
// that everything travels on the connection).

#include "support/media_tools.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vxtest {

class RecordingRtspServer {
public:
    struct Options {
        int session_timeout = 60;     // announced in the Session header
        bool get_parameter = true;    // listed in Public
        bool answer = true;           // false: read requests, never answer
    };
    explicit RecordingRtspServer(int port);
    RecordingRtspServer(int port, Options opts);
    ~RecordingRtspServer();

    int port() const { return port_; }
    std::string url(const std::string& path = "/live") const;

    // Everything seen so far (requests are "METHOD uri" plus headers, in order).
    std::vector<std::string> requests();
    std::string announced_sdp();
    std::vector<RtpPacket> packets(); // channel set; RTCP on odd channels
    std::vector<RtpPacket> video_packets(); // the RTP of channel 0 only
    int connections() const { return connections_; }
    int records() const { return records_; }

private:
    void run();
    void serve(int fd);

    int port_ = 0;
    Options opts_;
    int listen_fd_ = -1;
    std::atomic<bool> stop_ { false };
    std::atomic<int> connections_ { 0 };
    std::atomic<int> records_ { 0 };
    std::mutex mu_;
    std::vector<std::string> requests_;
    std::string sdp_;
    std::vector<RtpPacket> packets_;
    std::thread thread_;
};

// The value of a header in a request text, or "".
std::string header_value(const std::string& request, const std::string& name);

} // namespace vxtest
