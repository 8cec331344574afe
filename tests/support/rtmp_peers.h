#pragma once
// RTMP peers for end-to-end tests: nginx with its RTMP module as a live
// server in a directory of the test, ffmpeg publishing a looped clip to it,
// and the daemon's peak memory as the kernel counts it.

#include "support/test_util.h"

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace vxtest {

class NginxRtmp {
public:
    explicit NginxRtmp(const std::string& dir, int port = free_port());
    ~NginxRtmp();
    NginxRtmp(const NginxRtmp&) = delete;
    NginxRtmp& operator=(const NginxRtmp&) = delete;

    bool ready() const { return ready_; }
    int port() const { return port_; }
    std::string url(const std::string& name) const;
    // Ends the server at once, as a crash would.
    void kill();

private:
    std::string dir_;
    int port_;
    std::unique_ptr<Child> nginx_;
    bool ready_ = false;
};

// A short H.264 + AAC clip (320x240, 25 fps) at `path`.
bool make_rtmp_clip(const std::string& path);
// ffmpeg publishing `clip` in a loop, in real time, to `url`.
std::unique_ptr<Child> publish_rtmp(const std::string& dir, const std::string& clip, const std::string& url);

// The peak resident memory of process `pid` in KiB (VmHWM), 0 if unknown.
long peak_rss_kib(pid_t pid);
// The resident memory of process `pid` now, in KiB (VmRSS), 0 if unknown.
long rss_kib(pid_t pid);

} // namespace vxtest
