/*
 * Captures one window, found by its name, through an object that users of the same name share by
 * reference. initCapture opens the display, finds the window, reads its size and pixel layout,
 * opens the encoder and then stores connection and grabber. Each capture() passes one picture from
 * grabber to encoder without taking m_lock, so those members are set before the object is marked
 * ready and dropped after the thread is stopped.
 */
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

bool CLWindowCapture::initCapture(int codec, int width, int height, int bitrate, double framerate)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // A sharer that calls again gets true and the first caller's settings; its own arguments are
    // ignored.
    if (m_initialized.load()) {
        return true;
    }
    // Released on every failure below.
    XcbConnectionPtr conn = x11_open_display();
    if (!conn) {
        log_print(LL_ERROR, "%s, Cannot open display %s\r\n", "initCapture", "default");
        return false;
    }
    if (!initWindow(conn.get())) {
        return false;
    }
    X11Drawable drawable;
    if (!x11_read_drawable(conn.get(), m_window, true, "initCapture", drawable)
        || !openEncoder("initCapture", {drawable.width, drawable.height, drawable.depth, drawable.format.pixFmt}, codec,
            width, height, bitrate, framerate)) {
        return false;
    }
    // The grabber keeps the bare connection pointer, which stays valid because the move below
    // changes the owner, not the address.
    m_grabber = std::make_unique<X11Grabber>(conn.get(), m_window, drawable.format, m_useShm);
    m_conn = std::move(conn);
    // Always fits: 7 characters of "window ", at most 255 of name and the terminator make 263 of
    // the 264 bytes.
    std::snprintf(m_what, sizeof(m_what), "window %s", m_name);
    markReady();
    return true;
}

bool CLWindowCapture::capture()
{
    if (!m_initialized.load()) {
        return false;
    }
    return x11_capture_step(m_grabber.get(), m_encoder, m_health, m_what);
}

void CLWindowCapture::stopCapture()
{
    std::lock_guard<std::mutex> guard(m_lock);
    // The thread goes first, since capture() uses m_grabber without the lock; the grabber goes
    // before the connection, over which it may still send a detach request.
    stopCaptureThread();
    m_grabber.reset();
    m_conn.reset();
    m_window = 0;
    m_initialized.store(false);
}
