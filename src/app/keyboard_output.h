#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Types a confirmed UIN, followed by Enter, into the program that had the keyboard focus, as if the
// operator had typed it. Runs on the calling thread; every call answers with a result record whose
// status text the caller logs and shows. On this desktop windows are X11 windows.
namespace tarvel::platform {

class KeyboardForegroundWatch;

// A window of the X display; 0 is none.
using WindowId = std::uint32_t;

// Where a UIN is to be typed; empty when `window` is 0.
struct KeyboardTarget {
  WindowId window = 0;           // the top-level window that was active
  WindowId focus = 0;            // the window inside it that held the keyboard focus; may be 0
  std::uint32_t threadId = 0;    // the X client connection that owns `window` (its id base)
  std::uint32_t processId = 0;   // the process that owns `window` (_NET_WM_PID), 0 when unknown

  bool empty() const { return window == 0; }
};

struct KeyboardOutputResult {
  const char* status = "invalid-target";  // one of the texts below; compare by content
  std::uint32_t win32Error = 0;           // error code attached to the status, 0 when none
  unsigned eventsSent = 0;                // key records the X server accepted
  unsigned eventsPlanned = 0;             // key records built (34 for a valid UIN)
  bool restorePath = false;               // the target had to be (re)activated before typing
};

// Status texts.
inline constexpr const char* kStatusQueued = "queued";
inline constexpr const char* kStatusInvalidTarget = "invalid-target";
inline constexpr const char* kStatusInvalidUin = "invalid-uin";
inline constexpr const char* kStatusWatchUnavailable = "foreground-watch-unavailable";
inline constexpr const char* kStatusTargetChanged = "target-changed";
inline constexpr const char* kStatusAttachFailed = "attach-failed";
inline constexpr const char* kStatusTargetNotReady = "target-not-ready";
inline constexpr const char* kStatusFocusNotReady = "focus-not-ready";
inline constexpr const char* kStatusActivationChanged = "activation-changed";
inline constexpr const char* kStatusKeyboardStateChanged = "keyboard-state-changed";
inline constexpr const char* kStatusSendInputFailed = "send-input-failed";

// One key record: the hardware scan code and its flags.
inline constexpr std::uint32_t kKeyEventScanCode = 8;
inline constexpr std::uint32_t kKeyEventKeyUp = 2;
struct KeyInput {
  std::uint16_t scanCode = 0;
  std::uint32_t flags = 0;  // kKeyEventScanCode, plus kKeyEventKeyUp for a release
};

// The 34 records for a UIN: down and up for each digit (main-row scan codes), then Enter down and
// up. Empty unless the text is exactly 16 characters "0" to "9".
std::vector<KeyInput> buildUinKeyInputs(const std::string& text);

// The active top-level window with its focus and owner; the empty target when there is none, when
// it is minimised, unmapped or gone, or without a display.
KeyboardTarget captureForegroundTarget();

// Window and focus both exist, have the recorded owner, and the focus is the window or inside it.
bool isTargetAlive(const KeyboardTarget& target);

// The target is the active window and the keyboard focus is its recorded focus window.
bool isTargetFocused(const KeyboardTarget& target);

// The window belongs to this process (one of the scanner's own windows).
bool isOwnProcessWindow(WindowId window);

// Types the UIN and Enter into the target. `watch` may be null; of it only the start error and the
// change count are read. Never reports "queued" unless every key record reached the X server while
// the target held the focus.
KeyboardOutputResult typeUin(const KeyboardTarget& target, const std::string& uin,
                             KeyboardForegroundWatch* watch);

}  // namespace tarvel::platform
