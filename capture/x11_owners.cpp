/*
 * Opens the default display, interns atoms and picks a screen by index, turning each failure into
 * one empty value that the caller can test.
 */
#include "capture/x11_owners.h"

#include <cstring>

XcbConnectionPtr x11_open_display(int* errorCode)
{
    XcbConnectionPtr conn(xcb_connect(nullptr, nullptr));
    const int err = xcb_connection_has_error(conn.get());
    if (errorCode != nullptr) {
        *errorCode = err;
    }
    if (err != 0) {
        conn.reset();
    }
    return conn;
}

xcb_atom_t x11_atom(xcb_connection_t* conn, const char* name)
{
    // The 0 is only_if_exists, so the server creates an unknown name; XCB_ATOM_NONE then means the
    // request itself failed.
    const auto cookie = xcb_intern_atom(conn, 0, static_cast<uint16_t>(std::strlen(name)), name);
    XcbError error;
    const auto reply = xcb_take(xcb_intern_atom_reply, conn, cookie, error);
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

xcb_screen_t* x11_screen(xcb_connection_t* conn, int index)
{
    if (index < 0) {
        return nullptr;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (int i = 0; it.rem > 0; ++i, xcb_screen_next(&it)) {
        if (i == index) {
            return it.data;
        }
    }
    return nullptr;
}
