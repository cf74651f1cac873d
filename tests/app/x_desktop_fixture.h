#pragma once
// A private X server per test (Xvfb), optionally with a window manager (openbox), and a small X
// client with a window of its own that records the keys it receives.

#include <gtest/gtest.h>

#include "kit/x_server.h"
#include "kit/wait_until.h"
// After gtest: Xlib defines macros (None, Bool) that clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace xtest {

using Clock = std::chrono::steady_clock;

// Polls `ok` every 10 ms until it holds or the limit passed.
inline bool waitFor(const std::function<bool()>& ok,
                    std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  return tarvel::testkit::waitUntil(ok, limit, std::chrono::milliseconds(10));
}

inline int ignoreXErrors(Display*, XErrorEvent*) { return 0; }

inline void stopChild(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// Xvfb (with openbox, past its start-up, when asked) and DISPLAY pointed at it for the test's lifetime.
class XServer : public tarvel::testkit::XServer {
 public:
  explicit XServer(bool windowManager) : tarvel::testkit::XServer(options(windowManager)) {
    XSetErrorHandler(&ignoreXErrors);
  }

 private:
  static tarvel::testkit::XServerOptions options(bool windowManager) {
    tarvel::testkit::XServerOptions o;
    o.windowManager = windowManager;
    o.screen = "800x600x24";
    o.exportDisplay = true;
    return o;
  }
};

// A top-level window with its own connection and event thread; it keeps the text typed into it and
// answers the window manager's pings unless told to play hung.
class TestWindow {
 public:
  explicit TestWindow(bool ping = true, bool answerPings = true, bool withChild = false)
      : answer_(answerPings) {
    d_ = XOpenDisplay(nullptr);
    if (!d_) return;
    Window root = DefaultRootWindow(d_);
    w_ = XCreateSimpleWindow(d_, root, 10, 10, 200, 100, 0, 0, 0xffffff);
    XSelectInput(d_, w_, KeyPressMask | StructureNotifyMask | FocusChangeMask);
    long pid = ::getpid();
    XChangeProperty(d_, w_, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
    protocols_ = XInternAtom(d_, "WM_PROTOCOLS", False);
    ping_ = XInternAtom(d_, "_NET_WM_PING", False);
    std::vector<Atom> prot{XInternAtom(d_, "WM_DELETE_WINDOW", False)};
    if (ping) prot.push_back(ping_);
    takeFocus_ = XInternAtom(d_, "WM_TAKE_FOCUS", False);
    if (withChild) prot.push_back(takeFocus_);
    XSetWMProtocols(d_, w_, prot.data(), static_cast<int>(prot.size()));
    XWMHints hints{};
    hints.flags = InputHint;
    hints.input = True;
    XSetWMHints(d_, w_, &hints);
    if (withChild) {
      // An input field inside the window, as a form's edit box would be.
      child_ = XCreateSimpleWindow(d_, w_, 5, 5, 50, 20, 0, 0, 0xeeeeee);
      XSelectInput(d_, child_, KeyPressMask);
      XMapWindow(d_, child_);
    }
    XMapWindow(d_, w_);
    XFlush(d_);
    thread_ = std::thread([this] { loop(); });
    // A map request that meets a window manager still starting up can get lost: ask again.
    for (int i = 0; i < 10 && !waitFor([&] { return mapped_.load(); }, std::chrono::milliseconds(500)); ++i) {
      Display* c = XOpenDisplay(nullptr);
      if (!c) break;
      XMapWindow(c, w_);
      XCloseDisplay(c);
    }
  }

  ~TestWindow() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (d_) XCloseDisplay(d_);
  }

  unsigned long id() const { return w_; }
  unsigned long child() const { return child_; }
  std::string childTyped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return childTyped_;
  }
  bool ok() const { return d_ && mapped_.load(); }
  std::string typed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return typed_;
  }
  void setAnswerPings(bool on) { answer_ = on; }

 private:
  void loop() {
    const int fd = ConnectionNumber(d_);
    while (!stop_) {
      while (XPending(d_)) {
        XEvent ev;
        XNextEvent(d_, &ev);
        handle(ev);
      }
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 20);
    }
  }

  void handle(XEvent& ev) {
    if (ev.type == MapNotify) mapped_ = true;
    // Like a toolkit's form: when the window gets the focus, the focus moves on to its input field.
    if (ev.type == FocusIn && child_ != 0 && ev.xfocus.window == w_ &&
        ev.xfocus.detail != NotifyInferior && ev.xfocus.detail != NotifyPointer) {
      XSetInputFocus(d_, child_, RevertToParent, CurrentTime);
      XFlush(d_);
    }
    if (ev.type == KeyPress) {
      char buf[8];
      KeySym sym;
      int n = XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
      std::lock_guard<std::mutex> lock(mutex_);
      std::string& into = ev.xkey.window == child_ && child_ != 0 ? childTyped_ : typed_;
      into.append(buf, static_cast<std::size_t>(n > 0 ? n : 0));
    }
    // The window manager hands the focus over; the form passes it on to its field (ICCCM).
    if (ev.type == ClientMessage && ev.xclient.message_type == protocols_ && child_ != 0 &&
        static_cast<Atom>(ev.xclient.data.l[0]) == takeFocus_) {
      XSetInputFocus(d_, child_, RevertToParent, static_cast<Time>(ev.xclient.data.l[1]));
      XFlush(d_);
    }
    if (ev.type == ClientMessage && ev.xclient.message_type == protocols_ &&
        static_cast<Atom>(ev.xclient.data.l[0]) == ping_ && answer_) {
      XEvent reply = ev;
      Window root = DefaultRootWindow(d_);
      reply.xclient.window = root;
      XSendEvent(d_, root, False, SubstructureNotifyMask | SubstructureRedirectMask, &reply);
      XFlush(d_);
    }
  }

  Display* d_ = nullptr;
  Window w_ = 0, child_ = 0;
  Atom protocols_ = 0, ping_ = 0, takeFocus_ = 0;
  std::atomic<bool> answer_{true}, mapped_{false}, stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::string typed_, childTyped_;
};

// A short-lived connection of the test's own for looking at and driving the desktop.
class Control {
 public:
  Control() : d_(XOpenDisplay(nullptr)) {}
  ~Control() {
    if (d_) XCloseDisplay(d_);
  }
  Display* d() const { return d_; }
  Window root() const { return DefaultRootWindow(d_); }

  unsigned long active() {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    unsigned long w = 0;
    if (XGetWindowProperty(d_, root(), XInternAtom(d_, "_NET_ACTIVE_WINDOW", False), 0, 1, False,
                           XA_WINDOW, &type, &format, &n, &after, &data) == Success &&
        n == 1)
      w = *reinterpret_cast<unsigned long*>(data);
    if (data) XFree(data);
    return w;
  }

  // Asks the window manager to activate the window, as a pager would.
  void activate(unsigned long w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d_, "_NET_ACTIVE_WINDOW", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;
    XSendEvent(d_, root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XFlush(d_);
  }

  bool activateAndWait(unsigned long w) {
    activate(w);
    return waitFor([&] {
      Window focus;
      int revert;
      XGetInputFocus(d_, &focus, &revert);
      return active() == w && focus == w;
    });
  }

  void key(const char* keysym, bool press) {
    XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, XStringToKeysym(keysym)), press, CurrentTime);
    XSync(d_, False);
  }

 private:
  Display* d_;
};

}  // namespace xtest
