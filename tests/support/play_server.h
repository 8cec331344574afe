#pragma once
// The project's playing RTSP server (tests/peers/rtsp_play_server.py) as a
// child process on a free loopback port, stopped with the object.

#include "support/test_util.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace vxtest {

class PlayServer {
public:
    // `extra`: more arguments of the script (--auth, --protocols, ...).
    explicit PlayServer(const std::vector<std::string>& extra = {}, int port = 0);
    ~PlayServer();
    PlayServer(const PlayServer&) = delete;
    PlayServer& operator=(const PlayServer&) = delete;

    bool ready() const { return ready_; }
    int port() const { return port_; }
    // rtsp://[userinfo]127.0.0.1:port/mount
    std::string url(const std::string& mount, const std::string& userinfo = "") const;
    // What the script printed (one line per request it saw).
    std::string log() const;

private:
    TempDir dir_;
    int port_;
    bool ready_ = false;
    std::unique_ptr<Child> child_;
};

} // namespace vxtest
