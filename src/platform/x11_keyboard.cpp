/*
 * Finds, activates and questions other programs' windows and sends key events through XTEST, over
 * one XCB connection of its own. Most methods send a request and wait for its reply; serverTime
 * and probe wait for an event instead, through waitEvent, which discards whatever does not match.
 * probe uses serverTime to stamp its ping. A server grab lasts from grabServer to ungrabServer, or
 * to the destructor at the latest. Window ids may go stale at any moment, so a failed request is
 * treated as an ordinary result.
 */
#include "platform/x11_keyboard.h"

#include <poll.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/x11_connection.h"

namespace tarvel::platform {

namespace {

using x11::Reply;

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kIconicState = 3;        // ICCCM WM_STATE
constexpr std::uint32_t kSourcePager = 2;         // EWMH request source: acting for the user
// Bounds the walks up the window tree: each step is a separate request, and the tree can change
// between two of them.
constexpr int kMaxTreeDepth = 64;
constexpr auto kServerTimeLimit = std::chrono::milliseconds(500);
// Reported by sendKeys when there is no X error code to pass on: XTEST is absent or the connection
// broke.
constexpr std::uint32_t kLostConnection = 1;

// Keysyms of the keys that change what a digit key types or turn it into a shortcut.
constexpr std::uint32_t kModifierKeysyms[] = {
    0xffe1, 0xffe2,  // Shift_L, Shift_R
    0xffe3, 0xffe4,  // Control_L, Control_R
    0xffe7, 0xffe8,  // Meta_L, Meta_R
    0xffe9, 0xffea,  // Alt_L, Alt_R
    0xffeb, 0xffec,  // Super_L, Super_R
    0xffed, 0xffee,  // Hyper_L, Hyper_R
    0xfe03,          // ISO_Level3_Shift (AltGr)
    0xfe11,          // ISO_Level5_Shift
};

}  // namespace

struct X11Desktop::Impl {
  x11::Connection conn;
  xcb_window_t root = XCB_WINDOW_NONE;
  xcb_window_t clock = XCB_WINDOW_NONE;  // our own unmapped window for reading the server time
  bool grabbed = false;
  std::vector<std::uint32_t> keysyms;    // keyboard mapping, loaded on first use
  int keysymsPerCode = 0;

  xcb_connection_t* c() const { return conn.get(); }

  xcb_atom_t atom(const char* name) const { return x11::atom(c(), name); }

  // Waits for events until `match` accepts one or the time is up; unrelated events are dropped.
  template <typename Match>
  bool waitEvent(Clock::time_point deadline, Match match) {
    // Queued events are used up before poll, because XCB may have read them off the socket during
    // an earlier wait for a reply.
    for (;;) {
      while (xcb_generic_event_t* ev = xcb_poll_for_event(c())) {
        // The event is freed right after this call, so match has to copy out what it wants to
        // keep.
        bool hit = match(ev);
        std::free(ev);
        if (hit) return true;
      }
      if (xcb_connection_has_error(c())) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{xcb_get_file_descriptor(c()), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
  }

  // The root's parent is None, and a vanished window gives no reply; both return XCB_WINDOW_NONE,
  // which ends the callers' loops.
  xcb_window_t parentOf(xcb_window_t w) const {
    Reply<xcb_query_tree_reply_t> r(xcb_query_tree_reply(c(), xcb_query_tree(c(), w), nullptr));
    return r ? r->parent : static_cast<xcb_window_t>(XCB_WINDOW_NONE);
  }
};

X11Desktop::X11Desktop(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11Desktop::~X11Desktop() {
  if (impl_->grabbed) ungrabServer();
}

std::unique_ptr<X11Desktop> X11Desktop::connect(std::string* error) {
  auto impl = std::make_unique<Impl>();
  impl->conn = x11::connectDisplay(&impl->root, error);
  if (!impl->conn) return nullptr;
  return std::unique_ptr<X11Desktop>(new X11Desktop(std::move(impl)));
}

// Asked afresh on each call, so a window manager that starts or exits in the meantime is noticed.
bool X11Desktop::hasWindowManager() { return x11::ewmhActiveWindowSupported(impl_->c(), impl_->root); }

X11Desktop::Window X11Desktop::activeWindow() {
  Impl& d = *impl_;
  if (hasWindowManager()) {
    std::vector<std::uint32_t> v =
        x11::property32(d.c(), d.root, d.atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
    return v.empty() ? 0 : v[0];
  }
  // No window manager: the top-level window (a child of the root) that holds the focus.
  xcb_window_t w = inputFocus();
  // With the focus on a child C of top-level T, the first step finds parent T, the second finds
  // the root and T is returned. Focus on the root itself leads to None and so to 0.
  for (int depth = 0; w != XCB_WINDOW_NONE && depth < kMaxTreeDepth; ++depth) {
    xcb_window_t parent = d.parentOf(w);
    if (parent == d.root) return w;
    w = parent;
  }
  return 0;
}

// The server answers a request for an unknown id with an error, which leaves the reply null; a
// broken connection looks the same.
bool X11Desktop::exists(Window w) {
  if (w == 0) return false;
  Reply<xcb_get_window_attributes_reply_t> r(xcb_get_window_attributes_reply(
      impl_->c(), xcb_get_window_attributes(impl_->c(), w), nullptr));
  return r != nullptr;
}

bool X11Desktop::owner(Window w, Owner* out) {
  Impl& d = *impl_;
  if (!exists(w)) return false;
  Owner o;
  // The bits outside the mask identify the client that created the window. With a mask of
  // 0x1fffff, window 0x2a00007 gives client 0x2a00000.
  o.client = w & ~xcb_get_setup(d.c())->resource_id_mask;
  // The pid is published on the top-level window; a child window takes its top-level's.
  xcb_atom_t pidAtom = d.atom("_NET_WM_PID");
  xcb_window_t cur = w;
  for (int depth = 0; cur != XCB_WINDOW_NONE && cur != d.root && depth < kMaxTreeDepth; ++depth) {
    std::vector<std::uint32_t> pid = x11::property32(d.c(), cur, pidAtom, XCB_ATOM_CARDINAL);
    if (!pid.empty()) {
      o.pid = pid[0];
      break;
    }
    cur = d.parentOf(cur);
  }
  // Still a success when no window on the way up published a pid; o.pid then keeps its initial
  // value.
  if (out) *out = o;
  return true;
}

bool X11Desktop::isMinimized(Window w) {
  Impl& d = *impl_;
  xcb_atom_t wmState = d.atom("WM_STATE");
  // WM_STATE is both the name and the type of this property, hence the same atom twice.
  std::vector<std::uint32_t> state = x11::property32(d.c(), w, wmState, wmState);
  if (!state.empty() && state[0] == kIconicState) return true;
  std::vector<std::uint32_t> net =
      x11::property32(d.c(), w, d.atom("_NET_WM_STATE"), XCB_ATOM_ATOM);
  xcb_atom_t hidden = d.atom("_NET_WM_STATE_HIDDEN");
  return std::find(net.begin(), net.end(), hidden) != net.end();
}

bool X11Desktop::isMapped(Window w) {
  if (w == 0) return false;
  Reply<xcb_get_window_attributes_reply_t> r(xcb_get_window_attributes_reply(
      impl_->c(), xcb_get_window_attributes(impl_->c(), w), nullptr));
  // A mapped window inside an unmapped parent counts as mapped here, although it cannot be seen.
  return r && r->map_state != XCB_MAP_STATE_UNMAPPED;
}

bool X11Desktop::contains(Window ancestor, Window w) {
  Impl& d = *impl_;
  if (ancestor == 0 || w == 0) return false;
  for (int depth = 0; w != XCB_WINDOW_NONE && depth < kMaxTreeDepth; ++depth) {
    // Tested before the root check, so a window contains itself and the root can be passed as
    // ancestor.
    if (w == ancestor) return true;
    if (w == d.root) return false;
    w = d.parentOf(w);
  }
  return false;
}

X11Desktop::Window X11Desktop::inputFocus() {
  Reply<xcb_get_input_focus_reply_t> r(
      xcb_get_input_focus_reply(impl_->c(), xcb_get_input_focus(impl_->c()), nullptr));
  // PointerRoot is a special value and not a window id, so it must not reach callers as one.
  if (!r || r->focus == XCB_NONE || r->focus == XCB_INPUT_FOCUS_POINTER_ROOT) return 0;
  return r->focus;
}

bool X11Desktop::activate(Window w) {
  Impl& d = *impl_;
  if (!exists(w)) return false;
  if (hasWindowManager()) {
    xcb_client_message_event_t ev;
    std::memset(&ev, 0, sizeof ev);
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = w;
    ev.type = d.atom("_NET_ACTIVE_WINDOW");
    ev.data.data32[0] = kSourcePager;
    ev.data.data32[1] = XCB_CURRENT_TIME;
    // The request goes to the root with the substructure masks, where the window manager listens.
    // Success means that the server took the event, not that the window is active yet; callers
    // have to look at activeWindow for that.
    xcb_void_cookie_t ck = xcb_send_event_checked(
        d.c(), 0, d.root,
        XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
        reinterpret_cast<const char*>(&ev));
    Reply<xcb_generic_error_t> err(xcb_request_check(d.c(), ck));
    return !err;
  }
  const std::uint32_t above = XCB_STACK_MODE_ABOVE;
  // Sent unchecked; the wait for the reply in setFocus pushes it out first, so the raise precedes
  // the focus change.
  xcb_configure_window(d.c(), w, XCB_CONFIG_WINDOW_STACK_MODE, &above);
  return setFocus(w);
}

// The server refuses the focus to a window that is not viewable, which gives false. Should the
// window disappear later, the focus falls back to its parent.
bool X11Desktop::setFocus(Window w) {
  xcb_void_cookie_t ck = xcb_set_input_focus_checked(impl_->c(), XCB_INPUT_FOCUS_PARENT, w,
                                                     XCB_CURRENT_TIME);
  Reply<xcb_generic_error_t> err(xcb_request_check(impl_->c(), ck));
  return !err;
}

X11Desktop::Probe X11Desktop::probe(Window w, std::chrono::milliseconds limit) {
  Impl& d = *impl_;
  // Taken before the first request, so the round trips and the wait in serverTime use up part of
  // the limit.
  const auto deadline = Clock::now() + limit;
  if (!exists(w)) return Probe::Gone;
  xcb_atom_t protocols = d.atom("WM_PROTOCOLS");
  xcb_atom_t ping = d.atom("_NET_WM_PING");
  std::vector<std::uint32_t> supported = x11::property32(d.c(), w, protocols, XCB_ATOM_ATOM);
  if (std::find(supported.begin(), supported.end(), ping) == supported.end()) {
    // A client outside the ping protocol cannot be asked; the server's answer is all we get.
    return exists(w) ? Probe::Answered : Probe::Gone;
  }
  // The stamp ties the answer to this ping: a late reply to an earlier one carries another time
  // and is not matched below.
  std::uint32_t stamp = 0;
  serverTime(&stamp);
  // The reply goes to the root window for substructure listeners; listen there meanwhile.
  const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  // Must come before the ping, or a quick answer would be lost. Event masks are kept per client,
  // so the window manager's own selection on the root stays as it is.
  xcb_change_window_attributes(d.c(), d.root, XCB_CW_EVENT_MASK, &mask);
  xcb_client_message_event_t ev;
  std::memset(&ev, 0, sizeof ev);
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = w;
  ev.type = protocols;
  ev.data.data32[0] = ping;
  ev.data.data32[1] = stamp;
  ev.data.data32[2] = w;
  xcb_send_event(d.c(), 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
  xcb_flush(d.c());
  bool answered = d.waitEvent(deadline, [&](xcb_generic_event_t* e) {
    // The top bit marks events sent by another client, as this answer is; the mask removes it
    // before the comparison.
    if ((e->response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
    auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
    return m->type == protocols && m->data.data32[0] == ping && m->data.data32[1] == stamp &&
           m->data.data32[2] == w;
  });
  // Ends the listening, so that window changes all over the desktop do not pile up in this
  // connection's queue.
  const std::uint32_t none = 0;
  xcb_change_window_attributes(d.c(), d.root, XCB_CW_EVENT_MASK, &none);
  xcb_flush(d.c());
  if (answered) return Probe::Answered;
  // A window that closed during the wait is told apart from one that is still there but silent.
  return exists(w) ? Probe::NoAnswer : Probe::Gone;
}

bool X11Desktop::modifierHeld() {
  Impl& d = *impl_;
  const xcb_setup_t* setup = xcb_get_setup(d.c());
  if (d.keysyms.empty()) {
    // Keycodes 8 to 255 give 248, which fits the request's 8-bit count.
    std::uint8_t count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    Reply<xcb_get_keyboard_mapping_reply_t> map(xcb_get_keyboard_mapping_reply(
        d.c(), xcb_get_keyboard_mapping(d.c(), setup->min_keycode, count), nullptr));
    if (!map) return true;  // cannot tell: refuse rather than type under a held Shift
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
    d.keysyms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(map.get()));
    d.keysymsPerCode = map->keysyms_per_keycode;
  }
  Reply<xcb_query_keymap_reply_t> keys(
      xcb_query_keymap_reply(d.c(), xcb_query_keymap(d.c()), nullptr));
  if (!keys) return true;
  for (int code = setup->min_keycode; code <= setup->max_keycode; ++code) {
    // The keymap holds one bit per keycode: code 50 is bit 2 of byte 6.
    if (!(keys->keys[code / 8] & (1u << (code % 8)))) continue;
    // With a lowest keycode of 8 and 7 keysyms per code, code 50 starts at 42 * 7 = 294.
    std::size_t base = static_cast<std::size_t>(code - setup->min_keycode) *
                       static_cast<std::size_t>(d.keysymsPerCode);
    // Looks at all keysyms of the key, not just the first, since a modifier may sit on another
    // level or group.
    for (int i = 0; i < d.keysymsPerCode && base + i < d.keysyms.size(); ++i) {
      std::uint32_t sym = d.keysyms[base + static_cast<std::size_t>(i)];
      if (std::find(std::begin(kModifierKeysyms), std::end(kModifierKeysyms), sym) !=
          std::end(kModifierKeysyms))
        return true;
    }
  }
  return false;
}

bool X11Desktop::serverTime(std::uint32_t* time) {
  Impl& d = *impl_;
  // Created once and never mapped; it selects its own property changes, and the server removes it
  // when the connection closes.
  if (d.clock == XCB_WINDOW_NONE) {
    d.clock = xcb_generate_id(d.c());
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(d.c(), 0, d.clock, d.root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  }
  // A zero-length append changes nothing but makes the server stamp a PropertyNotify with its clock.
  xcb_change_property(d.c(), XCB_PROP_MODE_APPEND, d.clock, d.atom("_TARVEL_SERVER_TIME"),
                      XCB_ATOM_STRING, 8, 0, nullptr);
  // waitEvent only reads, so without this flush the request could stay in the output buffer and
  // the wait would run out.
  xcb_flush(d.c());
  return d.waitEvent(Clock::now() + kServerTimeLimit, [&](xcb_generic_event_t* e) {
    if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
    auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
    if (p->window != d.clock) return false;
    if (time) *time = p->time;
    return true;
  });
}

std::uint8_t X11Desktop::minKeycode() const { return xcb_get_setup(impl_->c())->min_keycode; }
std::uint8_t X11Desktop::maxKeycode() const { return xcb_get_setup(impl_->c())->max_keycode; }

// Until ungrabServer the server leaves other clients' requests unprocessed, so keep the span short
// and do not call probe in it: the window's program could not answer.
void X11Desktop::grabServer() {
  xcb_grab_server(impl_->c());
  impl_->grabbed = true;
}

void X11Desktop::ungrabServer() {
  xcb_ungrab_server(impl_->c());
  // Without the flush the release could sit in the buffer while the desktop stays frozen.
  xcb_flush(impl_->c());
  impl_->grabbed = false;
}

// Sends the whole sequence first and collects the results afterwards, so that no round trip falls
// between two keys. The return value counts the keys accepted before the first failure, and error
// keeps the code of that failure.
unsigned X11Desktop::sendKeys(const std::vector<Key>& keys, std::uint32_t* error) {
  Impl& d = *impl_;
  if (error) *error = 0;
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(d.c(), &xcb_test_id);
  if (!ext || !ext->present) {
    if (error) *error = kLostConnection;
    return 0;
  }
  std::vector<xcb_void_cookie_t> cookies;
  cookies.reserve(keys.size());
  for (const Key& k : keys) {
    cookies.push_back(xcb_test_fake_input_checked(
        d.c(), k.press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, k.keycode, XCB_CURRENT_TIME,
        XCB_WINDOW_NONE, 0, 0, 0));
  }
  xcb_flush(d.c());
  unsigned accepted = 0;
  bool failed = false;
  for (xcb_void_cookie_t ck : cookies) {
    Reply<xcb_generic_error_t> err(xcb_request_check(d.c(), ck));
    if (err || xcb_connection_has_error(d.c())) {
      if (!failed && error) *error = err ? err->error_code : kLostConnection;
      failed = true;
      // Goes on through the remaining cookies so that their results are collected too.
      continue;
    }
    // If the third of four keys fails, the result is 2 even when the fourth was accepted, so the
    // count does not show that later keys went through.
    if (!failed) ++accepted;
  }
  return accepted;
}

}  // namespace tarvel::platform
