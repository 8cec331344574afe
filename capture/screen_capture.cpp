/*
 * Shares one capture object per X11 screen index and opens that screen's root window as the
 * picture source. Callers take and return references through a single table, and the release that
 * drops the last one destroys the object, which stops its capture. Opening goes through the X11
 * helper, given one function to find the root window and another to open the encoder.
 */
#include "capture/screen_capture.h"

#include "base/log.h"

#include <string>

namespace {

InstanceTable<int, CLScreenCapture>& instances()
{
    // Made on first use, so it does not depend on the order in which static objects are set up.
    static InstanceTable<int, CLScreenCapture> table;
    return table;
}

} // namespace

// Called here, while closeSource and m_x11 of this class still exist.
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

bool CLScreenCapture::openSource(const OpenGrabEncoder& openEncoder)
{
    const auto findScreen = [this](xcb_connection_t* conn, xcb_drawable_t& drawable) {
        const xcb_screen_t* screen = x11_screen(conn, m_index);
        if (screen == nullptr) {
            log_print(LL_ERROR, "%s, The screen %d does not exist\r\n", "initCapture", m_index);
            return false;
        }
        drawable = screen->root;
        return true;
    };
    return m_x11.open(false, m_useShm, "screen " + std::to_string(m_index), findScreen, openEncoder);
}
