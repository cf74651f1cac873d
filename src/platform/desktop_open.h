#pragma once
// Opening a folder, a file or a web address with the desktop's own handler, as the operator's file
// manager or browser would: xdg-open with the target as its one argument, never through a shell.

#include <string>

namespace tarvel::platform {

// True when an X11 or Wayland display is named in the environment.
bool desktopPresent();

// Starts xdg-open (from PATH) on the target and returns at once. The opener is reaped when it ends,
// and one that refuses the target is logged with the tag and how it ended. False, logged, without a
// desktop or xdg-open, for a target that is empty or looks like an option, or when it cannot start.
bool openWithDesktop(const std::string& target, const char* tag);

}  // namespace tarvel::platform
