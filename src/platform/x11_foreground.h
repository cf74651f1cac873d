#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace tarvel::platform {

// Switches of the desktop's active window, as the window manager publishes them in the root
// window's _NET_ACTIVE_WINDOW, stamped with the X server's time. One thread waits in `next`; any
// thread may `wake` it.
class X11ActiveWindowEvents {
 public:
  enum class Start { Ok, NoDisplay, NoWindowManager, ConnectionFailed };

  struct Switch {
    std::uint32_t window = 0;  // the newly active window, 0 when none is active
    std::uint32_t time = 0;    // X server time of the change (milliseconds, wrapping)
  };

  // Connects and starts listening; null with the reason (and a text for the log) on failure.
  static std::unique_ptr<X11ActiveWindowEvents> open(Start* why, std::string* detail);
  ~X11ActiveWindowEvents();
  X11ActiveWindowEvents(const X11ActiveWindowEvents&) = delete;
  X11ActiveWindowEvents& operator=(const X11ActiveWindowEvents&) = delete;

  // Waits for the next switch: a change notification after which the property names another
  // window than it did at the last one (a rewrite with the same window is none). The value is read
  // after the notification, so switches away and back within one round trip are not seen.
  // False when woken, when the connection broke (`broken`), or after `limit`.
  bool next(Switch* out, std::chrono::milliseconds limit);

  // Ends a wait in `next` at once, now or when it next starts.
  void wake();

  bool broken() const;

  struct Impl;

 private:
  explicit X11ActiveWindowEvents(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvel::platform
