/*
 * Turns a 16-digit UIN into key events for one recorded X11 window and sends them only once that
 * window is shown to be active and focused. Each public call opens its own display connection and
 * passes it to the helpers above, so nothing is cached between calls. `typeUin` first picks a
 * direct path or a restore path that activates and probes the target, then takes a fresh snapshot
 * of window and focus. The records built from the text become X keycodes, and the snapshot is
 * checked again under a server grab just before the keys leave.
 */
#include "app/keyboard_output.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "app/foreground_watch.h"
#include "core/log.h"
#include "platform/x11_keyboard.h"

namespace tarvel::platform {

namespace {

using Desktop = X11Desktop;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kUinDigits = 16;
constexpr std::uint16_t kScanEnter = 0x1C;
// Main-row scan codes of "0" to "9".
constexpr std::uint16_t kDigitScan[10] = {0x0B, 0x02, 0x03, 0x04, 0x05,
                                          0x06, 0x07, 0x08, 0x09, 0x0A};
// An X keycode is the scan code plus this offset, so digits do not depend on the key symbols.
constexpr std::uint8_t kKeycodeOffset = 8;

constexpr auto kProbeLimit = std::chrono::milliseconds(500);
constexpr auto kSettlePause = std::chrono::milliseconds(50);
constexpr auto kSettlePoll = std::chrono::milliseconds(5);
constexpr int kAttempts = 2;

// Error codes attached to a refused probe.
constexpr std::uint32_t kErrorTimeout = 1460;
constexpr std::uint32_t kErrorInvalidWindow = 1400;

// Besides the length, this guarantees that `ch - '0'` stays within 0 to 9, which the lookup in
// `kDigitScan` relies on.
bool isUinText(const std::string& text) {
  if (text.size() != kUinDigits) return false;
  for (char ch : text)
    if (ch < '0' || ch > '9') return false;
  return true;
}

void logNoDisplayOnce(const std::string& why) {
  static std::atomic<bool> logged{false};
  // `exchange` hands the old value to one caller only, so repeated attempts without a display
  // leave a single log line per process.
  if (!logged.exchange(true)) logf("[keyboard] no X display, keys cannot be typed: %s\n", why.c_str());
}

std::unique_ptr<Desktop> connectDesktop() {
  std::string why;
  std::unique_ptr<Desktop> d = Desktop::connect(&why);
  if (!d) logNoDisplayOnce(why);
  return d;
}

// Focus of the client that owns a window: the server's input focus when that client made it.
WindowId focusOfClient(Desktop& d, std::uint32_t client) {
  WindowId f = d.inputFocus();
  Desktop::Owner o;
  // A focus held by another client reads as 0, the same as no focus, so callers have one value to
  // test.
  if (f == 0 || !d.owner(f, &o) || o.client != client) return 0;
  return f;
}

// Window ids can be reused after a client disconnects, so an id alone does not prove this is still
// the recorded window; client and process must match too.
bool sameOwner(Desktop& d, WindowId w, std::uint32_t client, std::uint32_t pid) {
  Desktop::Owner o;
  return d.owner(w, &o) && o.client == client && o.pid == pid;
}

// A top-level window that may take keys: there, not minimised, shown, with the recorded owner.
// (X windows have no disabled state; a window that exists counts as enabled.)
bool windowUsable(Desktop& d, WindowId w, std::uint32_t client, std::uint32_t pid) {
  return w != 0 && d.exists(w) && !d.isMinimized(w) && d.isMapped(w) && sameOwner(d, w, client, pid);
}

// The result may have a window but focus 0, when another client holds the focus. A window that
// fails the usability check empties the whole target, so testing `window` is enough for callers.
KeyboardTarget capture(Desktop& d) {
  KeyboardTarget t;
  WindowId w = d.activeWindow();
  if (w == 0) return t;
  Desktop::Owner o;
  if (!d.owner(w, &o)) return t;
  t.window = w;
  t.threadId = o.client;
  t.processId = o.pid;
  t.focus = focusOfClient(d, o.client);
  if (!windowUsable(d, w, t.threadId, t.processId)) return KeyboardTarget{};
  return t;
}

// Stricter than `targetChecks`: a target recorded without a focus window is not alive.
bool alive(Desktop& d, const KeyboardTarget& t) {
  if (t.window == 0 || t.focus == 0) return false;
  if (!sameOwner(d, t.window, t.threadId, t.processId)) return false;
  Desktop::Owner fo;
  if (!d.owner(t.focus, &fo) || fo.client != t.threadId) return false;
  return d.contains(t.window, t.focus);
}

bool focused(Desktop& d, const KeyboardTarget& t) {
  if (t.focus == 0 || t.window == 0) return false;
  if (d.activeWindow() != t.window) return false;
  return focusOfClient(d, t.threadId) == t.focus;
}

// Accepts focus 0, since a focus may still appear after activation; a recorded child focus that no
// longer exists is refused.
bool targetChecks(Desktop& d, const KeyboardTarget& t) {
  if (!windowUsable(d, t.window, t.threadId, t.processId)) return false;
  if (t.focus != 0 && t.focus != t.window && !d.exists(t.focus)) return false;
  return true;
}

bool snapshotChecks(Desktop& d, const KeyboardTarget& s) {
  return windowUsable(d, s.window, s.threadId, s.processId) && alive(d, s) && d.exists(s.focus);
}

// Without a watch the count is 0, so the restore decision rests on the current window and focus
// alone.
std::uint64_t watchChanges(KeyboardForegroundWatch* watch) {
  return watch ? watch->foregroundChanges() : 0;
}

}  // namespace

std::vector<KeyInput> buildUinKeyInputs(const std::string& text) {
  std::vector<KeyInput> keys;
  if (!isUinText(text)) return keys;
  keys.reserve(2 * (kUinDigits + 1));
  auto press = [&](std::uint16_t scan) {
    keys.push_back({scan, kKeyEventScanCode});
    keys.push_back({scan, kKeyEventScanCode | kKeyEventKeyUp});
  };
  for (char ch : text) press(kDigitScan[ch - '0']);
  press(kScanEnter);
  return keys;
}

KeyboardTarget captureForegroundTarget() {
  std::unique_ptr<Desktop> d = connectDesktop();
  return d ? capture(*d) : KeyboardTarget{};
}

bool isTargetAlive(const KeyboardTarget& target) {
  std::unique_ptr<Desktop> d = connectDesktop();
  return d && alive(*d, target);
}

bool isTargetFocused(const KeyboardTarget& target) {
  std::unique_ptr<Desktop> d = connectDesktop();
  return d && focused(*d, target);
}

bool isOwnProcessWindow(WindowId window) {
  if (window == 0) return false;
  std::unique_ptr<Desktop> d = connectDesktop();
  Desktop::Owner o;
  // An unknown process id (0) never counts as our own.
  return d && d->owner(window, &o) && o.pid != 0 && o.pid == static_cast<std::uint32_t>(::getpid());
}

KeyboardOutputResult typeUin(const KeyboardTarget& target, const std::string& uin,
                             KeyboardForegroundWatch* watch) {
  KeyboardOutputResult r;
  const std::uint32_t watchError = watch ? watch->error() : 0;
  std::unique_ptr<Desktop> dp = connectDesktop();
  if (!dp) {
    // Without a display no window can receive keys.
    if (watchError != 0) {
      r.status = kStatusWatchUnavailable;
      r.win32Error = watchError;
    }
    // With no watch error the status stays at its default, "invalid-target"; the refusal of
    // `targetChecks` below relies on the same default.
    return r;
  }
  Desktop& d = *dp;

  const WindowId f0 = d.activeWindow();
  // Computed before the refusals below, so their results also report whether the target had lost
  // the foreground.
  r.restorePath = watchChanges(watch) != 0 || f0 == 0 || f0 != target.window || !focused(d, target);
  if (watchError != 0) {
    r.status = kStatusWatchUnavailable;
    r.win32Error = watchError;
    return r;
  }
  if (!targetChecks(d, target)) return r;
  if (!isUinText(uin)) {
    r.status = kStatusInvalidUin;
    return r;
  }

  WindowId f = d.activeWindow();
  int attempts = kAttempts;
  KeyboardTarget s;
  std::vector<KeyInput> records;
  for (;;) {
    if (watchChanges(watch) != 0) r.restorePath = true;
    enum class Step { OwnerCheck, Probe, Direct } step;
    if (r.restorePath) {
      step = (f == 0 || f == target.window) ? Step::Probe : Step::OwnerCheck;
    } else if (f == 0) {
      r.restorePath = true;
      step = Step::Probe;
    } else if (!focused(d, target)) {
      r.restorePath = true;
      step = f == target.window ? Step::Probe : Step::OwnerCheck;
    } else {
      // `f` was read before `focused` asked the server again, so the two can disagree if the
      // active window moved in between; the owner check then decides.
      step = f == target.window ? Step::Direct : Step::OwnerCheck;
    }

    if (step == Step::OwnerCheck) {
      // Only the scanner's own window may be replaced by the target; a third program keeps the
      // foreground it has.
      Desktop::Owner fo;
      if (!d.owner(f, &fo) || fo.pid == 0 || fo.pid != static_cast<std::uint32_t>(::getpid())) {
        r.status = kStatusTargetChanged;
        return r;
      }
      if (!r.restorePath) {
        step = Step::Direct;
      } else {
        d.activate(target.window);
        // Focus is requested only while the recorded focus window still exists inside the target
        // and has the same client.
        if (alive(d, target)) d.setFocus(target.focus);
        step = Step::Probe;
      }
    }

    if (step == Step::Probe) {
      const auto probeStart = Clock::now();
      Desktop::Probe p = d.probe(target.window, kProbeLimit);
      if (p != Desktop::Probe::Answered) {
        r.status = kStatusTargetNotReady;
        r.win32Error = p == Desktop::Probe::Gone ? kErrorInvalidWindow : kErrorTimeout;
        return r;
      }
      // The window manager carries out the activation asynchronously: after the pause, keep
      // looking within the probe's own time budget before calling the focus not ready.
      std::this_thread::sleep_for(kSettlePause);
      // The budget runs from the start of the probe: if the answer took 100 ms, the pause ends at
      // 150 ms and polling may go on until 550 ms, about 400 ms more.
      const auto settleEnd = probeStart + kProbeLimit + kSettlePause;
      s = capture(d);
      while ((s.window != target.window || s.focus == 0) && Clock::now() < settleEnd) {
        std::this_thread::sleep_for(kSettlePoll);
        s = capture(d);
      }
      if (s.window != target.window) {
        r.status = kStatusFocusNotReady;
        return r;
      }
      // The window is active but the focus is missing or sits on the window itself, while a child
      // was recorded: give it back to the child. Switching to Direct makes the block below take a
      // new snapshot, as `s` is now out of date.
      if ((s.focus == 0 || s.focus == s.window) && target.focus != 0 &&
          target.focus != target.window && alive(d, target)) {
        d.setFocus(target.focus);
        step = Step::Direct;
      }
    }
    if (step == Step::Direct) {
      s = capture(d);
      if (s.window != target.window) {
        r.status = kStatusFocusNotReady;
        return r;
      }
    }
    // From here on `s` counts, not `target`: the keys go to the focus held now, which may differ
    // from the recorded one.
    if (!snapshotChecks(d, s)) {
      r.status = kStatusFocusNotReady;
      return r;
    }
    records = buildUinKeyInputs(uin);
    if (records.empty()) {
      r.status = kStatusInvalidUin;
      return r;
    }
    // A switch during a direct pass throws the records away and starts over. The count stays above
    // 0 unless it is reset, so the next pass takes the restore path.
    if (!r.restorePath && watch && watchChanges(watch) != 0) {
      records.clear();
      if (--attempts == 0) {
        r.status = kStatusActivationChanged;
        return r;
      }
      f = d.activeWindow();
      continue;
    }
    break;
  }

  std::vector<Desktop::Key> keys;
  keys.reserve(records.size());
  for (const KeyInput& k : records) {
    // Digit "0" is scan code 0x0B, 11, giving keycode 19; Enter is 0x1C, 28, giving 36. The range
    // check has to come before the narrowing to 8 bits.
    const int code = k.scanCode + kKeycodeOffset;
    if (code < d.minKeycode() || code > d.maxKeycode()) {
      r.status = kStatusSendInputFailed;
      return r;
    }
    keys.push_back({static_cast<std::uint8_t>(code), (k.flags & kKeyEventKeyUp) == 0});
  }

  // The last checks and the keys go out while the server serves no other client, so neither the
  // focus nor the active window can move between the check and the burst.
  d.grabServer();
  // The grab holds up all other clients, so each exit from here on releases it before returning.
  if (!focused(d, s) || !snapshotChecks(d, s)) {
    d.ungrabServer();
    r.status = kStatusFocusNotReady;
    return r;
  }
  // A held modifier would change what the keys mean: with Shift down, "1" types "!" on a US
  // layout.
  if (d.modifierHeld()) {
    d.ungrabServer();
    r.status = kStatusKeyboardStateChanged;
    return r;
  }
  r.eventsPlanned = static_cast<unsigned>(keys.size());
  r.eventsSent = d.sendKeys(keys, &r.win32Error);
  d.ungrabServer();
  // A partial send is reported as failed, yet the keys already accepted may have reached the
  // target.
  r.status = (r.eventsPlanned != 0 && r.eventsSent == r.eventsPlanned) ? kStatusQueued
                                                                      : kStatusSendInputFailed;
  return r;
}

}  // namespace tarvel::platform
