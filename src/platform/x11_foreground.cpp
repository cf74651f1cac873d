/*
 * Turns PropertyNotify events on the root window into switches of the active window. open
 * connects, checks for a window manager, subscribes and records the current window in last; next
 * then compares each new reading with last and reports a difference. The waiting thread sleeps in
 * poll on both the X socket and an eventfd. wake only writes to that eventfd, so it does not touch
 * the XCB connection.
 */
#include "platform/x11_foreground.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/x11_connection.h"

namespace tarvel::platform {

namespace {
using Clock = std::chrono::steady_clock;
}

struct X11ActiveWindowEvents::Impl {
  x11::Connection conn;
  xcb_window_t root = XCB_WINDOW_NONE;
  xcb_atom_t active = XCB_ATOM_NONE;
  std::uint32_t last = 0;  // the active window as last read
  int wakeFd = -1;

  ~Impl() {
    if (wakeFd >= 0) ::close(wakeFd);
  }

  std::uint32_t readActive() const {
    std::vector<std::uint32_t> v = x11::property32(conn.get(), root, active, XCB_ATOM_WINDOW);
    // A missing property and one that holds None both read as 0.
    return v.empty() ? 0 : v[0];
  }
};

X11ActiveWindowEvents::X11ActiveWindowEvents(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11ActiveWindowEvents::~X11ActiveWindowEvents() = default;

std::unique_ptr<X11ActiveWindowEvents> X11ActiveWindowEvents::open(Start* why,
                                                                   std::string* detail) {
  auto d = std::make_unique<Impl>();
  std::string error;
  d->conn = x11::connectDisplay(&d->root, &error);
  if (!d->conn) {
    if (why) *why = Start::NoDisplay;
    if (detail) *detail = error;
    return nullptr;
  }
  xcb_connection_t* c = d->conn.get();
  if (!x11::ewmhActiveWindowSupported(c, d->root)) {
    if (why) *why = Start::NoWindowManager;
    if (detail) *detail = "no EWMH window manager publishes the active window";
    return nullptr;
  }
  d->active = x11::atom(c, "_NET_ACTIVE_WINDOW");
  d->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_void_cookie_t ck =
      xcb_change_window_attributes_checked(c, d->root, XCB_CW_EVENT_MASK, &mask);
  xcb_generic_error_t* err = xcb_request_check(c, ck);
  if (err || d->wakeFd < 0 || xcb_connection_has_error(c)) {
    std::free(err);
    if (why) *why = Start::ConnectionFailed;
    if (detail) *detail = "cannot listen to the root window";
    return nullptr;
  }
  // Read after subscribing, so that a switch following this reading raises an event; the other way
  // round, one in between would go unnoticed.
  d->last = d->readActive();
  if (why) *why = Start::Ok;
  return std::unique_ptr<X11ActiveWindowEvents>(new X11ActiveWindowEvents(std::move(d)));
}

bool X11ActiveWindowEvents::next(Switch* out, std::chrono::milliseconds limit) {
  Impl& d = *impl_;
  xcb_connection_t* c = d.conn.get();
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Empties XCB's own queue before poll: the wait for a reply in readActive may already have
    // taken events off the socket, and poll would not report those.
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
      bool hit = false;
      Switch s;
      if ((ev->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
        auto* p = reinterpret_cast<xcb_property_notify_event_t*>(ev);
        if (p->window == d.root && p->atom == d.active) {
          s.time = p->time;
          s.window = p->state == XCB_PROPERTY_DELETE ? 0 : d.readActive();
          // Window managers rewrite the property (often through None) more than once per switch.
          hit = s.window != d.last;
          // Example for a rewrite from A through None to B: if B is already there at the first
          // reading, that one is the hit, and the second notification reads B again and is none.
          d.last = s.window;
        }
      }
      std::free(ev);
      if (hit) {
        if (out) *out = s;
        return true;
      }
    }
    if (xcb_connection_has_error(c)) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    // revents starts at 0, so an interrupted poll just leads to another round with the time that
    // is left.
    pollfd p[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {d.wakeFd, POLLIN, 0}};
    ::poll(p, 2, static_cast<int>(left.count()));
    if (p[1].revents & POLLIN) {
      // Reading resets the counter, so several wakes before this point end one wait, not several.
      std::uint64_t n = 0;
      [[maybe_unused]] ssize_t r = ::read(d.wakeFd, &n, sizeof n);
      return false;
    }
  }
}

void X11ActiveWindowEvents::wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t r = ::write(impl_->wakeFd, &one, sizeof one);
}

bool X11ActiveWindowEvents::broken() const {
  return xcb_connection_has_error(impl_->conn.get()) != 0;
}

}  // namespace tarvel::platform
