#pragma once

// Small shared pieces of the X11 desktop layer (keyboard output, active-window watch): one XCB
// connection per user, with the EWMH lookups both need. XCB returns protocol errors to the caller
// instead of Xlib's process-wide error handler, so a vanished window can never end the program,
// whatever handler the window toolkit installed on its own connection.

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace tarvel::platform::x11 {

struct ConnectionCloser {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionCloser>;

// An XCB reply (or error), which the caller frees with free().
struct FreeReply {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

// Connects to $DISPLAY; null (and the reason) without a display or when the server refuses.
Connection connectDisplay(xcb_window_t* root, std::string* error);

// Interned atom; XCB_ATOM_NONE when the server did not answer.
xcb_atom_t atom(xcb_connection_t* c, const char* name);

// The 32-bit items of a property of the given type (XCB_GET_PROPERTY_TYPE_ANY for any); empty when
// the window or the property is missing.
std::vector<std::uint32_t> property32(xcb_connection_t* c, xcb_window_t w, xcb_atom_t name,
                                      xcb_atom_t type);

// The window manager's published active-window support: a live _NET_SUPPORTING_WM_CHECK window
// and _NET_ACTIVE_WINDOW listed in _NET_SUPPORTED.
bool ewmhActiveWindowSupported(xcb_connection_t* c, xcb_window_t root);

}  // namespace tarvel::platform::x11
