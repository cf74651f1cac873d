/*
 * Opens XCB connections and reads window manager properties over them for the other X11 code. atom
 * turns a name into the id that property32 asks for, and ewmhActiveWindowSupported chains several
 * such lookups. Nothing is cached between calls, so a lookup waits for the server's reply and sees
 * the state of that moment. Failure shows as a null connection, XCB_ATOM_NONE, an empty vector or
 * false.
 */
#include "platform/x11_connection.h"

#include <algorithm>
#include <cstdlib>

namespace tarvel::platform::x11 {

Connection connectDisplay(xcb_window_t* root, std::string* error) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    if (error) *error = "DISPLAY is not set";
    return nullptr;
  }
  int screenNumber = 0;
  Connection c(xcb_connect(display, &screenNumber));
  // xcb_connect returns an object even when it fails, so the error check is what detects a refused
  // connection.
  if (!c || xcb_connection_has_error(c.get())) {
    if (error) *error = std::string("cannot connect to X display ") + display;
    return nullptr;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
  // For DISPLAY ":0.1" screenNumber is 1 and the iterator steps once; on a server with a single
  // screen rem is then 0 and the number is refused below.
  for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    if (error) *error = std::string("no such screen on X display ") + display;
    return nullptr;
  }
  if (root) *root = it.data->root;
  return c;
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_cookie_t ck =
      xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::char_traits<char>::length(name)), name);
  Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c, ck, nullptr));
  return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

std::vector<std::uint32_t> property32(xcb_connection_t* c, xcb_window_t w, xcb_atom_t name,
                                      xcb_atom_t type) {
  std::vector<std::uint32_t> out;
  if (w == XCB_WINDOW_NONE || name == XCB_ATOM_NONE) return out;
  // Counted in 32-bit units, so a longer property is cut after 16384 bytes.
  constexpr std::uint32_t kMaxItems = 4096;
  xcb_get_property_cookie_t ck = xcb_get_property(c, 0, w, name, type, 0, kMaxItems);
  Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(c, ck, nullptr));
  // A property of another type comes back with its real type but no data, so it ends as an empty
  // list too.
  if (!r || r->format != 32 || r->type == XCB_ATOM_NONE) return out;
  const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(r.get()));
  int n = xcb_get_property_value_length(r.get()) / 4;
  out.assign(data, data + std::max(n, 0));
  return out;
}

bool ewmhActiveWindowSupported(xcb_connection_t* c, xcb_window_t root) {
  xcb_atom_t check = atom(c, "_NET_SUPPORTING_WM_CHECK");
  std::vector<std::uint32_t> wm = property32(c, root, check, XCB_ATOM_WINDOW);
  if (wm.empty() || wm[0] == XCB_WINDOW_NONE) return false;
  // A stale property left by a window manager that has gone names a window that no longer points
  // at itself.
  std::vector<std::uint32_t> self = property32(c, wm[0], check, XCB_ATOM_WINDOW);
  if (self.empty() || self[0] != wm[0]) return false;
  std::vector<std::uint32_t> supported =
      property32(c, root, atom(c, "_NET_SUPPORTED"), XCB_ATOM_ATOM);
  xcb_atom_t active = atom(c, "_NET_ACTIVE_WINDOW");
  return std::find(supported.begin(), supported.end(), active) != supported.end();
}

}  // namespace tarvel::platform::x11
