#pragma once
// Window operations the scanner needs from the desktop: coming to the front when a request asks for
// the operator, staying on top for a while, asking for attention, and the window's icon. GLFW (X11)
// underneath; "foreground" means the window manager's active window (EWMH _NET_ACTIVE_WINDOW), or
// the X input focus when no window manager publishes one. Every call runs on the GUI thread and
// does nothing for a null window.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct GLFWwindow;

namespace tarvel {
namespace platform {

// True when the window is the active (foreground) window right now.
bool isForegroundWindow(GLFWwindow* window);

// Restores a minimised window, else shows it; raises it (on top and back, so stacking changes even
// under a window manager that ignores plain raises) and asks for the focus. Waits up to
// `settleMs` for the window manager to act; true when the window is then the foreground window.
bool raiseAndFocus(GLFWwindow* window, int settleMs);

// Shows the window without giving it the focus.
void showWithoutActivation(GLFWwindow* window);

// Hides the window and keeps where it stood. A window manager places a window that is shown again
// as if it were new (openbox puts it into the top-left corner), so every show of this layer
// (showInPlace, raiseAndFocus, showWithoutActivation) puts it back there once.
void hideKeepingPlace(GLFWwindow* window);

// Shows the window (restoring a minimised one) where hideKeepingPlace found it.
void showInPlace(GLFWwindow* window);

// Puts the window into the always-on-top band or takes it out.
void setTopmost(GLFWwindow* window, bool topmost);

// Marks the window as wanting attention (the task bar flashes) until the operator activates it.
void requestAttention(GLFWwindow* window);

// One RGBA image of the window icon: width x height pixels, 4 bytes each, rows top to bottom.
struct IconImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

// Sets the icons (the window manager picks the size it needs). False for a null window or no
// usable image.
bool setWindowIcons(GLFWwindow* window, const std::vector<IconImage>& images);

// A rectangle on the X screen, in pixels.
struct ScreenRect {
    int x = 0, y = 0, width = 0, height = 0;
};

// One monitor: all of it, and its work area (without panels and docks).
struct MonitorArea {
    ScreenRect bounds;
    ScreenRect workArea;
    bool primary = false;
};

// The monitors GLFW reports (GLFW initialised); empty when it reports none.
std::vector<MonitorArea> monitorAreas();

// The work area to centre a small window in: that of the monitor holding the most of `anchor` (the
// main window, when it is on screen), else the primary monitor's, else the first one's; an empty
// rectangle without monitors.
ScreenRect areaForDialog(const std::vector<MonitorArea>& monitors, const std::optional<ScreenRect>& anchor);

// The content of the first visible top-level window of the given class (WM_CLASS) on $DISPLAY,
// without the window manager's frame; nothing when no such window is on screen. Any process's
// window counts: a second start looks for the running one's.
std::optional<ScreenRect> visibleWindowOfClass(const std::string& windowClass);

}  // namespace platform
}  // namespace tarvel
