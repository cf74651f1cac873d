#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarvel::platform {

// The X11 desktop as keyboard output needs it: the active window, window state and owners,
// activation, a readiness probe, the held keys, and XTest key events. Window ids are X window ids
// (0 is none). Each object owns one connection and is used from one thread.
class X11Desktop {
 public:
  using Window = std::uint32_t;

  struct Owner {
    std::uint32_t client = 0;  // the X client connection that created the window (its id base)
    std::uint32_t pid = 0;     // _NET_WM_PID of the window (or of its top-level), 0 when unknown
  };

  enum class Probe { Answered, NoAnswer, Gone };

  struct Key {
    std::uint8_t keycode = 0;
    bool press = false;
  };

  // Connects to $DISPLAY; null without a display, with the reason in `error`.
  static std::unique_ptr<X11Desktop> connect(std::string* error);
  ~X11Desktop();
  X11Desktop(const X11Desktop&) = delete;
  X11Desktop& operator=(const X11Desktop&) = delete;

  // The window manager publishes the active window (EWMH).
  bool hasWindowManager();

  // The active top-level window: the window manager's _NET_ACTIVE_WINDOW, or without one the
  // top-level window that holds the keyboard focus; 0 when none.
  Window activeWindow();

  bool exists(Window w);
  // False when the window does not exist.
  bool owner(Window w, Owner* out);
  // Iconified (WM_STATE) or hidden (_NET_WM_STATE_HIDDEN).
  bool isMinimized(Window w);
  // Mapped (viewable, or mapped under an unmapped parent).
  bool isMapped(Window w);
  // `w` is `ancestor` or lies inside it.
  bool contains(Window ancestor, Window w);
  // The window holding the keyboard focus; 0 for none or pointer-root focus.
  Window inputFocus();

  // Asks the window manager to activate the window (_NET_ACTIVE_WINDOW request, as a pager acting
  // for the user); without one, raises it and gives it the focus. False when the request failed.
  bool activate(Window w);
  // Gives the keyboard focus to the window; false when the server refused (e.g. not viewable).
  bool setFocus(Window w);

  // Whether the window's client answers: a _NET_WM_PING round trip when the window takes part in
  // that protocol, otherwise a round trip to the server. Waits at most `limit`.
  Probe probe(Window w, std::chrono::milliseconds limit);

  // A Shift, Control, Alt, AltGr, Meta, Super or Hyper key is held down right now.
  bool modifierHeld();

  // The X server's clock now (milliseconds, wrapping), the time base of its events.
  bool serverTime(std::uint32_t* time);

  // Keycodes the server accepts.
  std::uint8_t minKeycode() const;
  std::uint8_t maxKeycode() const;

  // Holds all other clients' requests while the caller checks the focus and sends its keys, so that
  // nothing can move the focus in between. Released by `ungrabServer` or when the object ends.
  void grabServer();
  void ungrabServer();

  // Sends the key events through XTest in one burst; returns how many the server accepted. On a
  // failure `error` gets the X error code (or 1 for a lost connection / missing XTest).
  unsigned sendKeys(const std::vector<Key>& keys, std::uint32_t* error);

  struct Impl;

 private:
  explicit X11Desktop(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvel::platform
