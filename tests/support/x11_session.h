#pragma once
// A private X server (Xvfb on a display number nobody uses) and xterm
// windows on it, for tests that capture a screen or a window. Every process
// is stopped by its PID.

#include "support/test_util.h"

#include <cstdint>
#include <memory>
#include <string>

namespace vxtest {

// True when `tool` is on the PATH.
bool have_tool(const char* tool);

class XServer {
public:
    // A screen of `width` x `height` at `depth` bits; ok() tells whether it
    // came up. It does not reset when its last client leaves (a reset drops
    // the root's background and refuses connections meanwhile).
    XServer(int width, int height, int depth);
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    bool ok() const { return child_ != nullptr; }
    const std::string& display() const { return display_; }

private:
    std::string display_;
    std::unique_ptr<Child> child_;
};

// An xterm titled `title` running `script` (sh -c). It may move and resize
// itself with the window-manipulation escapes.
class Xterm {
public:
    Xterm(const std::string& display, const std::string& title, const std::string& geometry,
        const std::string& script);
    ~Xterm();
    Xterm(const Xterm&) = delete;
    Xterm& operator=(const Xterm&) = delete;

    // 0 when the window never showed up.
    uint32_t id() const { return id_; }
    // Ends the xterm now (its window goes).
    void close();

private:
    std::string display_;
    std::unique_ptr<Child> child_;
    uint32_t id_ = 0;
};

struct WindowGeometry {
    int x = -1;
    int y = -1;
    int width = 0;
    int height = 0;
};
// Where a window is now (xwininfo); zeros when it cannot be read.
WindowGeometry window_geometry(const std::string& display, uint32_t id);

} // namespace vxtest
