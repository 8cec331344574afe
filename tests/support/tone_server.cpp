/*
 * Runs a private PulseAudio server and an ffmpeg process that plays a sine into its null sink. The
 * constructor writes the configuration into a scratch directory, points this process's environment
 * at it and calls restart, which starts the server, waits for its socket, starts the feed and
 * waits until the sink has an input. Both children take their variables from env_, whose order
 * matters.
 */
#include "support/tone_server.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>

using namespace std::chrono_literals;

namespace vxtest {

ToneServer::ToneServer()
{
    const std::string dir = dir_.path();
    write_file(dir_.file("default.pa"),
        "load-module module-native-protocol-unix auth-anonymous=1 socket=" + dir + "/native\n"
        "load-module module-null-sink sink_name=testsink\n"
        "set-default-source testsink.monitor\n");
    // libpulse deadlocks when its server dies while a client holds audio it
    // imported through shared memory, so the sound goes over the socket; and
    // no server is spawned in the test's stead.
    write_file(dir_.file("client.conf"), "enable-shm = no\nautospawn = no\n");
    env_ = { "PULSE_SERVER=unix:" + dir + "/native", "PULSE_RUNTIME_PATH=" + dir + "/runtime",
        "PULSE_STATE_PATH=" + dir + "/state", "PULSE_CLIENTCONFIG=" + dir_.file("client.conf"), "HOME=" + dir };
    // Stops short of the last entry, HOME, which goes to the two children only; the test keeps its
    // own.
    for (size_t i = 0; i + 1 < env_.size(); ++i) {
        const auto eq = env_[i].find('=');
        setenv(env_[i].substr(0, eq).c_str(), env_[i].substr(eq + 1).c_str(), 1);
    }
    ready_ = restart();
}

ToneServer::~ToneServer()
{
    stop();
    for (const char* name : { "PULSE_SERVER", "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH", "PULSE_CLIENTCONFIG" }) {
        unsetenv(name);
    }
}

void ToneServer::freeze()
{
    if (server_ && !frozen_) {
        server_->signal(SIGSTOP);
        frozen_ = true;
    }
}

void ToneServer::thaw()
{
    if (server_ && frozen_) {
        server_->signal(SIGCONT);
        frozen_ = false;
    }
}

void ToneServer::stop()
{
    // A process stopped by SIGSTOP does not act on SIGTERM until it is continued, so a frozen
    // server would sit out the whole grace period.
    thaw();
    if (feed_) {
        feed_->stop(2s);
        feed_.reset();
    }
    if (server_) {
        server_->stop(2s);
        server_.reset();
    }
}

void ToneServer::kill()
{
    if (server_) {
        // SIGKILL also ends a frozen server. The Child objects and frozen_ stay as they are until
        // stop() clears them.
        server_->signal(9);
        server_->wait_for(2s);
    }
}

bool ToneServer::restart()
{
    stop();
    // The socket's existence is the sign of life awaited below; one left by a killed server would
    // end that wait too early.
    std::remove((dir_.path() + "/native").c_str());
    Child::Options opts;
    opts.stderr_path = dir_.file("server.log");
    opts.env = env_;
    server_ = std::make_unique<Child>(std::vector<std::string> { "pulseaudio", "-n", "--daemonize=no",
                                          "--exit-idle-time=-1", "-F", dir_.file("default.pa"), "--use-pid-file=no" },
        opts);
    if (!wait_until([&] { return file_exists(dir_.path() + "/native") || !server_->running(); }, 10s)
        || !server_->running()) {
        return false;
    }
    Child::Options feed_opts;
    feed_opts.stderr_path = dir_.file("feed.log");
    feed_opts.env = env_;
    feed_ = std::make_unique<Child>(std::vector<std::string> { "ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f",
                                        "lavfi", "-i", "sine=frequency=1000:sample_rate=48000", "-ac", "2", "-f",
                                        "pulse", "-device", "testsink", "tone" },
        feed_opts);
    // The feed has joined once the sink has an input.
    return wait_until(
        [&] {
            // The short listing separates its columns with tabs, so one tab means at least one
            // input. env_[0] must remain the PULSE_SERVER entry.
            return run({ "env", env_[0], "pactl", "list", "short", "sink-inputs" }, 5s).out.find('\t')
                != std::string::npos;
        },
        10s);
}

std::string ToneServer::log() const { return read_file(dir_.file("server.log")) + read_file(dir_.file("feed.log")); }

} // namespace vxtest
