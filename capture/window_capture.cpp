#include "capture/window_capture.h"

#include "base/log.h"
#include "capture/x11_windows.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

InstanceTable<std::string, CLWindowCapture>& instances()
{
    static InstanceTable<std::string, CLWindowCapture> table;
    return table;
}

} // namespace

void CWindowCapture::setName(const char* name)
{
    // Leaves room for the terminator: a name of 300 bytes keeps its first 255.
    m_nameLength = strnlen(name, kNameSize - 1);
    std::memcpy(m_name, name, m_nameLength);
    m_name[m_nameLength] = '\0';
}

// Stops here and not in a base destructor: the thread uses this class's capture() and grabber,
// which are gone by then.
CLWindowCapture::~CLWindowCapture() { stopCapture(); }

CLWindowCapture* CLWindowCapture::getInstance(const char* name)
{
    if (name == nullptr) {
        return nullptr;
    }
    return instances().acquire(name, [name] {
        auto object = std::make_unique<CLWindowCapture>();
        object->setName(name);
        return object;
    });
}

int CLWindowCapture::instanceRefs(const char* name) { return name == nullptr ? 0 : instances().refs(name); }

void CLWindowCapture::freeInstance(const char* name)
{
    if (name != nullptr) {
        instances().release(name);
    }
}

void CLWindowCapture::listWindow()
{
    // The heading comes first, as with the other listings: a display that
    // cannot be opened lists no names.
    std::printf("\r\nAvailable window name : \r\n\r\n");
    std::fflush(stdout);
    const XcbConnectionPtr conn = x11_open_display();
    if (!conn) {
        log_print(LL_ERROR, "%s, Cannot open display %s\r\n", "listWindow", "default");
        return;
    }
    x11_walk_client_windows(conn.get(), "listWindow", [](xcb_window_t, std::string_view name) {
        // The bytes as the window gave them: the value is not terminated.
        std::fwrite(name.data(), 1, name.size(), stdout);
        std::printf("\r\n");
        return true;
    });
    std::fflush(stdout);
}

bool CLWindowCapture::initWindow(xcb_connection_t* conn)
{
    const std::string_view wanted = getName();
    xcb_window_t found = 0;
    x11_walk_client_windows(conn, "initWindow", [&](xcb_window_t window, std::string_view name) {
        if (!x11_window_name_matches(name, wanted)) {
            return true;
        }
        found = window;
        return false;
    });
    if (found == 0) {
        log_print(LL_ERROR, "%s, not found window, %s\r\n", "initWindow", m_name);
        return false;
    }
    m_window = found;
    return true;
}

bool CLWindowCapture::openSource(const OpenGrabEncoder& openEncoder)
{
    const auto findWindow = [this](xcb_connection_t* conn, xcb_drawable_t& drawable) {
        if (!initWindow(conn)) {
            return false;
        }
        drawable = m_window;
        return true;
    };
    return m_x11.open(true, m_useShm, "window " + std::string(getName()), findWindow, openEncoder);
}

void CLWindowCapture::closeSource()
{
    m_x11.close();
    m_window = 0;
}
