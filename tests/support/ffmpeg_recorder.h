#pragma once
// ffmpeg in listen mode as an RTSP publishing target: it records what it
// receives into a file and ends after the publisher's TEARDOWN.

#include "support/media_tools.h"
#include "support/test_util.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vxtest {

class FfmpegRecorder {
public:
    FfmpegRecorder(const std::string& dir, int port)
        : out_(dir + "/rx.nut")
    {
        std::vector<std::string> argv { "ffmpeg", "-nostdin", "-v", "error", "-y", "-rtsp_flags", "listen",
            "-listen_timeout", "20" };
        argv.insert(argv.end(), { "-i", "rtsp://127.0.0.1:" + std::to_string(port) + "/live", "-map", "0", "-c",
                                    "copy", "-bsf:v", "setts=pts=if(eq(PTS\\,NOPTS)\\,DTS\\,PTS)", "-f", "nut",
                                    out_ });
        vxtest::Child::Options opts;
        opts.stderr_path = dir + "/ffmpeg.log";
        child_ = std::make_unique<vxtest::Child>(argv, opts);
        log_ = opts.stderr_path;
    }
    // ffmpeg ends by itself after the publisher's TEARDOWN.
    std::optional<int> wait(std::chrono::milliseconds timeout) { return child_->wait_for(timeout); }
    const std::string& file() const { return out_; }
    std::string log() const { return vxtest::read_file(log_); }

private:
    std::string out_;
    std::string log_;
    std::unique_ptr<vxtest::Child> child_;
};

// True while something listens on 127.0.0.1:port (TCP).
inline bool tcp_port_listening(int port)
{
    return vxtest::shell("ss -ltn 'sport = :" + std::to_string(port) + "' | tail -n +2").find("LISTEN")
        != std::string::npos;
}

} // namespace vxtest
