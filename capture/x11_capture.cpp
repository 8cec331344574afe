/*
 * Each step of opening works on local owners, and the members change only once the drawable has
 * been read and the encoder is open, so a failed open leaves them as they were.
 */
#include "capture/x11_capture.h"

#include "base/log.h"

bool X11Capture::open(bool window, bool useShm, std::string what, const FindDrawable& find,
    const OpenGrabEncoder& openEncoder)
{
    // Released on every failure below.
    XcbConnectionPtr conn = x11_open_display();
    if (!conn) {
        log_print(LL_ERROR, "%s, Cannot open display %s\r\n", "initCapture", "default");
        return false;
    }
    xcb_drawable_t target = 0;
    if (!find(conn.get(), target)) {
        return false;
    }
    X11Drawable drawable;
    if (!x11_read_drawable(conn.get(), target, window, "initCapture", drawable)
        || !openEncoder({drawable.width, drawable.height, drawable.depth, drawable.format.pixFmt})) {
        return false;
    }
    // Moving conn afterwards does not change the address the grabber was given; on a repeated open
    // the old grabber is destroyed before its connection.
    m_grabber = std::make_unique<X11Grabber>(conn.get(), target, drawable.format, useShm);
    m_conn = std::move(conn);
    m_what = std::move(what);
    return true;
}

void X11Capture::close()
{
    m_grabber.reset();
    m_conn.reset();
}
