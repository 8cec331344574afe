#pragma once
// The client windows of a display and the match of a configured window name
// against them.
//
// With a window manager the clients are what it lists in _NET_CLIENT_LIST of
// each root; without one (a bare server) the mapped top-level windows stand
// in. A window's name is its _NET_WM_NAME (UTF-8) or, when it has none, its
// WM_NAME. At most 100 windows per screen are looked at.

#include "capture/x11_owners.h"

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

// Calls `visit` (window, name) for each client window in order, until it
// returns false. `name` holds the bytes of the property value (not
// terminated) and is valid for the call only. `tag` names the caller in log
// lines.
void x11_walk_client_windows(xcb_connection_t* conn, const char* tag,
    const std::function<bool(xcb_window_t, std::string_view)>& visit);

// A window name matches the wanted name when it begins with it, ignoring
// ASCII case; both are read only within their lengths.
bool x11_window_name_matches(std::string_view windowName, std::string_view wanted);

// The window ids of a _NET_CLIENT_LIST value of `bytes` bytes in `format`
// (bits per item): none unless the format is 32, at most 100, and only whole
// items.
void x11_client_ids(int format, const void* value, size_t bytes, std::vector<xcb_window_t>& out);
