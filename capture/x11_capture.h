#pragma once
// The X11 side the screen and window captures share: the connection to the
// default display, the grabber over the captured drawable and the name its
// loss is logged under. The capture chooses the drawable on the display;
// this opens the display, reads the drawable, has the encoder opened for it
// and grabs it.

#include "capture/grab_capture.h"
#include "capture/x11_grabber.h"
#include "capture/x11_owners.h"

#include <functional>
#include <memory>
#include <string>

class CaptureHealth;
class CVideoEncoder;

class X11Capture {
public:
    // Finds the drawable to grab on an open display; false (logged) when
    // there is none.
    using FindDrawable = std::function<bool(xcb_connection_t* conn, xcb_drawable_t& drawable)>;

    // Opens the default display, finds the drawable, reads its geometry and
    // pixel format (in a client window's reading when `window`) and has the
    // encoder opened for them; from then on grabs that drawable, with MIT-SHM
    // where offered unless `useShm` is off, and logs its loss as `what`.
    // Failures are logged under "initCapture"; nothing stays open after one.
    bool open(bool window, bool useShm, std::string what, const FindDrawable& find, const OpenGrabEncoder& openEncoder);
    // One capture step into `encoder` (see x11_capture_step).
    bool grab(CVideoEncoder& encoder, CaptureHealth& health)
    {
        return x11_capture_step(m_grabber.get(), encoder, health, m_what.c_str());
    }
    void close();
    bool usingShm() const { return m_grabber && m_grabber->usingShm(); }

private:
    // The grabber uses the connection: declared after it, released first.
    XcbConnectionPtr m_conn;
    std::unique_ptr<X11Grabber> m_grabber;
    std::string m_what;
};
