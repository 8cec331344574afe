// RTMP peers for end-to-end tests; see rtmp_peers.h.
#include "support/rtmp_peers.h"

#include "support/ffmpeg_recorder.h"

#include <csignal>
#include <chrono>
#include <fstream>
#include <sstream>

using namespace std::chrono_literals;

namespace vxtest {

namespace {

// The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty, or the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

} // namespace

NginxRtmp::NginxRtmp(const std::string& dir, int port)
    : dir_(dir)
    , port_(port)
{
    const std::string conf = dir + "/nginx-rtmp.conf";
    const std::string text = read_file(std::string(VOXTREL_SOURCE_DIR) + "/tests/peers/nginx-rtmp.conf.in");
    write_file(conf, replace_all(replace_all(text, "__DIR__", dir), "__PORT__", std::to_string(port_)));
    nginx_ = std::make_unique<Child>(std::vector<std::string> { "nginx", "-p", dir, "-e", dir + "/error.log", "-c", conf },
        Child::Options { dir, dir + "/nginx.out", dir + "/nginx.out", {}, "" });
    // Stays false if nothing listens on the port within 10 seconds, so a test has to check ready()
    // before using the server.
    ready_ = wait_until([this] { return tcp_port_listening(port_); }, 10s);
}

NginxRtmp::~NginxRtmp()
{
    nginx_->stop(3000ms);
}

std::string NginxRtmp::url(const std::string& name) const
{
    return "rtmp://127.0.0.1:" + std::to_string(port_) + "/live/" + name;
}

void NginxRtmp::kill()
{
    nginx_->signal(SIGKILL);
    // Waits up to 3 seconds for the process to end, so that a caller does not go on right after
    // merely sending the signal.
    nginx_->wait_for(3000ms);
}

bool make_rtmp_clip(const std::string& path)
{
    // With 25 pictures a second, -g 25 puts key pictures at most one second apart over the 4
    // seconds.
    return run({ "ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25",
                   "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", "4", "-c:v", "libx264", "-preset",
                   "veryfast", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2", path },
               60s)
               .status
        == 0;
}

std::unique_ptr<Child> publish_rtmp(const std::string& dir, const std::string& clip, const std::string& url)
{
    // -re paces the reading at the clip's own rate, -stream_loop -1 repeats it without end, and -c
    // copy sends the encoded data as it is. The caller owns the process and decides when
    // publishing stops.
    return std::make_unique<Child>(std::vector<std::string> { "ffmpeg", "-nostdin", "-loglevel", "error", "-re",
                                       "-stream_loop", "-1", "-i", clip, "-c", "copy", "-f", "flv", url },
        Child::Options { dir, "", dir + "/publisher.err", {}, "" });
}

long status_kib(pid_t pid, const std::string& field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        // The colon is part of the match, so a field whose name merely begins the same is passed
        // over. From "VmRSS:   5120 kB" the extraction skips the blanks, stops at the unit and
        // gives 5120. If the file cannot be opened, the loop does not run and the result is 0.
        if (line.rfind(field + ":", 0) == 0) {
            std::istringstream fields(line.substr(field.size() + 1));
            long kib = 0;
            fields >> kib;
            return kib;
        }
    }
    return 0;
}

long peak_rss_kib(pid_t pid)
{
    return status_kib(pid, "VmHWM");
}

long rss_kib(pid_t pid)
{
    return status_kib(pid, "VmRSS");
}

} // namespace vxtest
