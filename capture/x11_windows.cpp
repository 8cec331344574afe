/*
 * Walks the screens of a display and hands each client window with its name to a callback. The ids
 * of a screen come from the list on its root or, when the root has none, from the root's children;
 * both sources fill one vector that is reused from screen to screen. Names are then read one
 * window at a time, each read waiting for the server. Decoding the id list and matching names need
 * no connection and work on plain bytes.
 */
#include "capture/x11_windows.h"

#include "base/log.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kMaxWindowsPerScreen = 100;
// 1024 units are 4096 bytes; a longer name arrives cut at that point, possibly inside a UTF-8
// character.
constexpr uint32_t kNameLength32 = 1024; // in 32-bit units

struct Atoms {
    xcb_atom_t clientList;
    xcb_atom_t netWmName;
    xcb_atom_t utf8String;
};

// A property of `window`, or null (with a warning on an error).
XcbReply<xcb_get_property_reply_t> read_property(xcb_connection_t* conn, const char* tag, xcb_window_t window,
    xcb_atom_t property, xcb_atom_t type, uint32_t length32)
{
    const auto cookie = xcb_get_property(conn, 0, window, property, type, 0, length32);
    XcbError error;
    auto reply = xcb_take(xcb_get_property_reply, conn, cookie, error);
    if (error) {
        log_print(LL_WARN, "%s, error: %d", tag, error->error_code);
        reply.reset();
    }
    return reply;
}

// The view points into the reply and copies nothing, so the reply must outlive it.
std::string_view property_text(const xcb_get_property_reply_t& reply)
{
    const int length = xcb_get_property_value_length(&reply);
    return {static_cast<const char*>(xcb_get_property_value(&reply)), static_cast<size_t>(length > 0 ? length : 0)};
}

// The windows a window manager lists; false when the root has no such list.
bool managed_clients(xcb_connection_t* conn, const char* tag, const Atoms& atoms, xcb_window_t root,
    std::vector<xcb_window_t>& out)
{
    if (atoms.clientList == XCB_ATOM_NONE) {
        return false;
    }
    const auto list = read_property(conn, tag, root, atoms.clientList, XCB_GET_PROPERTY_TYPE_ANY,
        kMaxWindowsPerScreen);
    if (!list) {
        return true; // logged or unanswered: this screen is skipped
    }
    // Type NONE means the root lacks the property, which leads to the fallback. A list that exists
    // but is empty returns true with no windows, and the children are not searched.
    if (list->type == XCB_ATOM_NONE) {
        return false;
    }
    const int bytes = xcb_get_property_value_length(list.get());
    x11_client_ids(list->format, xcb_get_property_value(list.get()), bytes > 0 ? static_cast<size_t>(bytes) : 0, out);
    return true;
}

// Without a window manager: the mapped top-level windows, bottom to top.
void top_level_windows(xcb_connection_t* conn, xcb_window_t root, std::vector<xcb_window_t>& out)
{
    XcbError error;
    const auto tree = xcb_take(xcb_query_tree_reply, conn, xcb_query_tree(conn, root), error);
    if (!tree) {
        return;
    }
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    // All requests go out before the first reply is awaited, so a root with many children costs
    // about one round trip instead of one per child.
    std::vector<xcb_get_window_attributes_cookie_t> cookies;
    cookies.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        cookies.push_back(xcb_get_window_attributes(conn, children[i]));
    }
    // Every cookie is collected even after the limit is reached, since an uncollected reply would
    // stay queued in the connection.
    for (int i = 0; i < count; ++i) {
        XcbError e;
        const auto attrs = xcb_take(xcb_get_window_attributes_reply, conn, cookies[static_cast<size_t>(i)], e);
        // A child destroyed since the tree was read gives no attributes and is passed over.
        // Override-redirect windows, such as menus and tooltips, are not clients. Beyond 100
        // matches the topmost windows are the ones left out.
        if (attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE && attrs->override_redirect == 0
            && out.size() < kMaxWindowsPerScreen) {
            out.push_back(children[i]);
        }
    }
}

} // namespace

void x11_walk_client_windows(xcb_connection_t* conn, const char* tag,
    const std::function<bool(xcb_window_t, std::string_view)>& visit)
{
    const Atoms atoms{x11_atom(conn, "_NET_CLIENT_LIST"), x11_atom(conn, "_NET_WM_NAME"),
        x11_atom(conn, "UTF8_STRING")};
    std::vector<xcb_window_t> windows;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (; it.rem > 0; xcb_screen_next(&it)) {
        windows.clear();
        if (!managed_clients(conn, tag, atoms, it.data->root, windows)) {
            top_level_windows(conn, it.data->root, windows);
        }
        for (const xcb_window_t window : windows) {
            auto name = read_property(conn, tag, window, atoms.netWmName, atoms.utf8String, kNameLength32);
            // Only a missing property leads to WM_NAME; a failed read leaves `name` null and the
            // window is skipped below.
            if (name && name->type == XCB_ATOM_NONE) {
                name = read_property(conn, tag, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, kNameLength32);
            }
            if (!name) {
                continue;
            }
            if (!visit(window, property_text(*name))) {
                return;
            }
        }
    }
}

void x11_client_ids(int format, const void* value, size_t bytes, std::vector<xcb_window_t>& out)
{
    out.clear();
    if (format != 32 || value == nullptr) {
        return;
    }
    // Division drops a partial last id: 10 bytes give 2 ids, and 410 bytes give 102, cut to 100.
    const size_t count = std::min<size_t>(bytes / sizeof(xcb_window_t), kMaxWindowsPerScreen);
    if (count == 0) {
        return;
    }
    out.resize(count);
    std::memcpy(out.data(), value, count * sizeof(xcb_window_t));
}

// "term" matches "Terminal" but not "xterm", and an empty wanted name matches every window.
bool x11_window_name_matches(std::string_view windowName, std::string_view wanted)
{
    if (windowName.size() < wanted.size()) {
        return false;
    }
    for (size_t i = 0; i < wanted.size(); ++i) {
        // std::tolower is undefined for negative values other than EOF, which UTF-8 bytes from
        // 0x80 up would be where char is signed.
        const auto a = static_cast<unsigned char>(windowName[i]);
        const auto b = static_cast<unsigned char>(wanted[i]);
        if (std::tolower(a) != std::tolower(b)) {
            return false;
        }
    }
    return true;
}
