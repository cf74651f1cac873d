#pragma once

#include <cstdint>
#include <memory>

#include "app/keyboard_output.h"

namespace tarvel::platform {

// Start errors of the watch (0 is a running watch).
inline constexpr std::uint32_t kWatchErrorNoDisplay = 1;       // no X display to watch
inline constexpr std::uint32_t kWatchErrorNoWindowManager = 2; // no EWMH window manager publishes
                                                               // the active window
inline constexpr std::uint32_t kWatchErrorConnection = 3;      // the X connection failed at start

// Counts how often the active window of the desktop switched after a typing target was recorded,
// on a thread of its own that follows the window manager's active-window property. Times are the X
// server's, so a switch that happened before the target was recorded never counts, however late it
// is delivered.
class KeyboardForegroundWatch {
 public:
  // Starts the watch thread and waits for its start result. A failed start is not an exception: the
  // watch then stays failed (`ok` false) for its whole life.
  KeyboardForegroundWatch();
  ~KeyboardForegroundWatch();  // ends the thread
  KeyboardForegroundWatch(const KeyboardForegroundWatch&) = delete;
  KeyboardForegroundWatch& operator=(const KeyboardForegroundWatch&) = delete;

  bool ok() const;
  std::uint32_t error() const;

  // Records the current active window as the target and counts switches from now on, starting at 0.
  // A failed watch returns the empty target (and still resets the count).
  KeyboardTarget captureTarget();

  // Forgets the target; nothing is counted until the next `captureTarget`.
  void resetChanges();

  // Switches counted since the target was recorded.
  std::uint64_t foregroundChanges() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvel::platform
