/*
 * Starts a Python RTSP server script as a child process with its output going to log files in a
 * scratch directory, and takes the word READY in those logs as the sign that it is up.
 */
#include "support/play_server.h"

using namespace std::chrono_literals;

namespace vxtest {

namespace {
const std::string kScript = std::string(VOXTREL_SOURCE_DIR) + "/tests/peers/rtsp_play_server.py";
}

PlayServer::PlayServer(const std::vector<std::string>& extra, int port)
    : port_(port > 0 ? port : free_port())
{
    // Debian's interpreter: it has the GStreamer bindings.
    std::vector<std::string> argv = { "/usr/bin/python3", kScript, "--port", std::to_string(port_) };
    argv.insert(argv.end(), extra.begin(), extra.end());
    Child::Options opts;
    opts.stdout_path = dir_.file("server.log");
    opts.stderr_path = dir_.file("server.err");
    child_ = std::make_unique<Child>(argv, opts);
    // A timeout leaves ready_ false and throws nothing, so ready() has to be checked after
    // construction.
    ready_ = wait_until([&] { return log().find("READY") != std::string::npos; }, 60s);
}

PlayServer::~PlayServer() { child_->stop(); }

std::string PlayServer::url(const std::string& mount, const std::string& userinfo) const
{
    // userinfo is inserted as given, so it must end in its own @, as in "user:pw@".
    return "rtsp://" + userinfo + "127.0.0.1:" + std::to_string(port_) + mount;
}

std::string PlayServer::log() const { return read_file(dir_.file("server.log")) + read_file(dir_.file("server.err")); }

} // namespace vxtest
