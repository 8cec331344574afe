#pragma once
// Owners for what libxcb hands out: the connection and the replies (each
// reply and each error is a malloc'd block the caller must free).

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <type_traits>

struct XcbDisconnect {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
struct XcbFree {
    void operator()(void* p) const { std::free(p); }
};

// xcb_connect never returns null: a failed connection is an object in an
// error state that must still be disconnected.
using XcbConnectionPtr = std::unique_ptr<xcb_connection_t, XcbDisconnect>;

template <class T>
using XcbReply = std::unique_ptr<T, XcbFree>;

using XcbError = XcbReply<xcb_generic_error_t>;

// Runs a reply function and takes ownership of both the reply and the error.
//   auto geo = xcb_take(xcb_get_geometry_reply, conn, cookie, err);
template <class ReplyFn, class Cookie>
auto xcb_take(ReplyFn fn, xcb_connection_t* conn, Cookie cookie, XcbError& error)
{
    xcb_generic_error_t* e = nullptr;
    auto* reply = fn(conn, cookie, &e);
    error.reset(e);
    return XcbReply<std::remove_pointer_t<decltype(reply)>>(reply);
}

// Opens the default display (the one the environment names); null when it
// cannot be opened, with the connection's error code in `errorCode`.
XcbConnectionPtr x11_open_display(int* errorCode = nullptr);

// An atom by name; 0 when the server has none.
xcb_atom_t x11_atom(xcb_connection_t* conn, const char* name);

// The screen at `index` in the setup, null when there is none.
xcb_screen_t* x11_screen(xcb_connection_t* conn, int index);
