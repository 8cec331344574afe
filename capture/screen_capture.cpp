/*
 * Captures one X11 screen through its root window. initCapture opens a connection, reads the root
 * window's geometry, opens the encoder and builds the grabber; the capture thread then calls
 * capture() for each picture. stopCapture undoes all of this, so a new initCapture must come
 * before the next start. Objects are shared through a table keyed by screen index.
 */
#include "capture/screen_capture.h"

#include "base/log.h"

#include <cstdio>

namespace {

InstanceTable<int, CLScreenCapture>& instances()
{
    static InstanceTable<int, CLScreenCapture> table;
    return table;
}

} // namespace

// Stopped here and not left to the base destructor, which runs after the grabber and the
// connection are gone while the thread would still use them.
CLScreenCapture::~CLScreenCapture() { stopCapture(); }

CLScreenCapture* CLScreenCapture::getInstance(int index)
{
    if (index < 0 || index >= kMaxScreens) {
        return nullptr;
    }
    return instances().acquire(index, [index] {
        auto object = std::make_unique<CLScreenCapture>();
        object->m_index = index;
        return object;
    });
}

int CLScreenCapture::instanceRefs(int index) { return instances().refs(index); }

void CLScreenCapture::freeInstance(int index)
{
    if (index < 0 || index >= kMaxScreens) {
        return;
    }
    // May destroy the very object this was called on, so callers must not touch it afterwards.
    instances().release(index);
}

int CLScreenCapture::getDeviceNums()
{
    int error = 0;
    const XcbConnectionPtr conn = x11_open_display(&error);
    if (!conn) {
        log_print(LL_ERROR, "%s, Cannot open display %s, error %d\r\n", "getDeviceNums", "default", error);
        return 0;
    }
    const int screens = xcb_setup_roots_length(xcb_get_setup(conn.get()));
    return screens < kMaxScreens ? screens : kMaxScreens;
}

bool CLScreenCapture::initCapture(int codec, int width, int height, int bitrate, double framerate)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_initialized.load()) {
        return true;
    }
    // Released on every failure below.
    XcbConnectionPtr conn = x11_open_display();
    if (!conn) {
        log_print(LL_ERROR, "%s, Cannot open display %s\r\n", "initCapture", "default");
        return false;
    }
    const xcb_screen_t* screen = x11_screen(conn.get(), m_index);
    if (screen == nullptr) {
        log_print(LL_ERROR, "%s, The screen %d does not exist\r\n", "initCapture", m_index);
        return false;
    }
    X11Drawable drawable;
    if (!x11_read_drawable(conn.get(), screen->root, false, "initCapture", drawable)
        || !openEncoder("initCapture", {drawable.width, drawable.height, drawable.depth, drawable.format.pixFmt}, codec,
            width, height, bitrate, framerate)) {
        return false;
    }
    // Built before conn is moved from, and kept in members only now that every step that can fail
    // is behind.
    m_grabber = std::make_unique<X11Grabber>(conn.get(), screen->root, drawable.format, m_useShm);
    m_conn = std::move(conn);
    std::snprintf(m_what, sizeof(m_what), "screen %d", m_index);
    markReady();
    return true;
}

bool CLScreenCapture::capture()
{
    if (!m_initialized.load()) {
        return false;
    }
    return x11_capture_step(m_grabber.get(), m_encoder, m_health, m_what);
}

void CLScreenCapture::stopCapture()
{
    std::lock_guard<std::mutex> guard(m_lock);
    // The thread goes first, then the grabber it uses, then the connection the grabber uses.
    stopCaptureThread();
    m_grabber.reset();
    m_conn.reset();
    m_initialized.store(false);
}
