/*
 * Runs Xvfb and xterm as child processes and learns their state from X command-line tools and the
 * server's lock file, with no X connection of its own. The server comes first; its display string
 * is then passed to the terminal and to the geometry query. Start-up is polled against a time
 * limit, and a failure shows as a null child or a window id of 0.
 */
#include "support/x11_session.h"

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace vxtest {

// command is a shell builtin, so it has to go through sh.
bool have_tool(const char* tool) { return run({ "sh", "-c", std::string("command -v ") + tool }, 5s).status == 0; }

XServer::XServer(int width, int height, int depth)
{
    for (int n = 190; n < 290 && !child_; ++n) {
        const std::string num = std::to_string(n);
        if (file_exists("/tmp/.X11-unix/X" + num) || file_exists("/tmp/.X" + num + "-lock")) {
            continue;
        }
        display_ = ":" + num;
        child_ = std::make_unique<Child>(
            std::vector<std::string> { "Xvfb", display_, "-screen", "0",
                std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth), "-nolisten",
                "tcp", "-noreset" },
            Child::Options {});
        // Another server may take the number meanwhile: the display is ours
        // only when the lock file names our child.
        const std::string lock = "/tmp/.X" + num + "-lock";
        const bool ready = wait_until(
            [&] {
                // The lock file pads the PID with blanks, which atoi skips. xdpyinfo then proves
                // that the server accepts connections.
                return child_->running() && std::atoi(read_file(lock).c_str()) == child_->pid()
                    && run({ "xdpyinfo", "-display", display_ }, 2s).status == 0;
            },
            5s);
        if (!ready) {
            child_->stop(1s);
            // An empty child_ lets the loop try the next number. If the last one fails too, ok()
            // is false although display_ still holds a name.
            child_.reset();
        }
    }
}

XServer::~XServer()
{
    if (child_) {
        child_->stop(2s);
    }
}

Xterm::Xterm(const std::string& display, const std::string& title, const std::string& geometry,
    const std::string& script)
    : display_(display)
{
    // -e has to be the last option, because xterm takes everything after it as the command to run.
    child_ = std::make_unique<Child>(
        std::vector<std::string> { "xterm", "-display", display, "-xrm", "XTerm*allowWindowOps: true", "-T", title,
            "-geometry", geometry, "-e", "sh", "-c", script },
        Child::Options {});
    wait_until(
        [&] {
            const auto r = run({ "xwininfo", "-display", display, "-name", title }, 2s);
            const auto at = r.out.find("Window id: ");
            if (r.status != 0 || at == std::string::npos) {
                return false;
            }
            // 11 is the length of "Window id: "; strtoul accepts the 0x prefix and stops at the
            // blank before the title.
            id_ = static_cast<uint32_t>(std::strtoul(r.out.c_str() + at + 11, nullptr, 16));
            return true;
        },
        10s);
    // A moment to draw its text.
    std::this_thread::sleep_for(300ms);
}

Xterm::~Xterm() { close(); }

void Xterm::close()
{
    // Makes a second call harmless, such as the destructor's after an explicit close().
    if (!child_) {
        return;
    }
    child_->stop(2s);
    child_.reset();
    // The server drops the window when it has seen the client go: until
    // then a search by name could still find it.
    if (id_ != 0) {
        wait_until([&] { return run({ "xwininfo", "-display", display_, "-id", std::to_string(id_) }, 2s).status != 0; },
            2s);
    }
}

WindowGeometry window_geometry(const std::string& display, uint32_t id)
{
    WindowGeometry g;
    const auto r = run({ "xwininfo", "-display", display, "-id", std::to_string(id) }, 2s);
    // A label that is not found gives -1, and atoi skips the blanks after the colon. The search is
    // case-sensitive, so "Width:" does not match "Border width:".
    auto value = [&](const std::string& key) {
        const auto at = r.out.find(key);
        return at == std::string::npos ? -1 : std::atoi(r.out.c_str() + at + key.size());
    };
    g.x = value("Absolute upper-left X:");
    g.y = value("Absolute upper-left Y:");
    g.width = value("Width:");
    g.height = value("Height:");
    return g;
}

} // namespace vxtest
