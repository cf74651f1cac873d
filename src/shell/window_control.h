#pragma once
// Bringing the scanner window to the operator: to the front for a request, on top only while a
// hardware-Snap scan shows it, attention when the desktop refuses the focus, and the window icon.
// GUI thread only; every operation does nothing for a missing window.

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

#include "platform/window_ops.h"

struct GLFWwindow;

namespace tarvel {
namespace shell {

// How long forceForeground waits for the window manager to make the window active.
constexpr int kForegroundSettleMs = 250;

// Shows (restoring a minimised window), raises and focuses the window. When it is not the foreground
// window afterwards, it asks for attention (the task bar flashes until the operator switches to it)
// and returns false.
bool forceForeground(GLFWwindow* window);

// The hardware-Snap topmost state.
struct TopmostState {
    bool snapTopmost = false;
    GLFWwindow* window = nullptr;
};

// Puts the window on top for a hardware-Snap scan, shown without taking the focus.
void showTopmostWithoutActivation(TopmostState& state);

// Takes the window out of the topmost band and clears snapTopmost.
void dropTopmost(TopmostState& state);

// The window icons (our own artwork, drawn in code at 256, 128, 64, 48, 32 and 16 pixels).
struct WindowIcons {
    std::vector<platform::IconImage> images;
};

// The icon images the program uses.
std::vector<platform::IconImage> makeWindowIconImages();

// Fills the record when empty and sets the icons on the window; true when at least one was set.
bool setWindowIcon(WindowIcons& icons, GLFWwindow* window);

// Replaces the foreground watch in the slot with a new one (whose constructor starts it) and logs
// "[scanner] foreground watch started|failed (error=<n>)". The watch type offers ok() and error().
template <class Watch>
void restartForegroundWatch(std::unique_ptr<Watch>& slot) {
    auto fresh = std::make_unique<Watch>();
    const bool ok = fresh->ok();
    const unsigned long error = static_cast<unsigned long>(fresh->error());
    slot = std::move(fresh);
    std::fprintf(stderr, "[scanner] foreground watch %s (error=%lu)\n", ok ? "started" : "failed", error);
    std::fflush(stderr);
}

// What a hardware-Snap scan set up. Target is the keyboard typing target (a plain record, all zero
// when there is none); Watch offers resetChanges().
template <class Target, class Watch>
struct HardwareSnapContext {
    static_assert(std::is_trivially_copyable<Target>::value, "the typing target is a plain record");
    bool* snapShown = nullptr;
    Target* target = nullptr;
    TopmostState* topmost = nullptr;
    std::unique_ptr<Watch>* watch = nullptr;
    std::function<bool()> snapBackgroundEnabled;  // the settings' "snap_background_enabled"
    GLFWwindow* window = nullptr;
};

// The monitor's work area (the screen less panels and docks), in screen pixels.
struct WorkArea {
    int x = 0, y = 0, width = 0, height = 0;
};

// The main window's size, its smallest size and its place.
struct WindowPlacement {
    int width = 0, height = 0;
    int minWidth = 0, minHeight = 0;
    bool centred = false;  // x and y hold the content's top-left corner
    int x = 0, y = 0;
};

// For UI scale s: 1280 x 720 units, within a work area (positive width and height) at most its size
// less 40 and 80 pixels and centred in it; the smallest size 980 x 560 units, but never more than the
// window's own, so that no limit pushes it past the work area. Without a work area, the size alone.
WindowPlacement placeMainWindow(float s, const WorkArea& area);

// Sizes the window, shows it and then puts it in its place: window managers (openbox among them)
// place a new window by their own rules and ignore a position set before it is mapped. The work
// area is the primary monitor's.
void showMainWindow(GLFWwindow* window, float s);

// True when the window is visible (1) or not (0); for the state-cleared line.
int windowVisibleFlag(GLFWwindow* window);

// Resets everything a hardware-Snap scan set up: topmost dropped, typing target cleared, the watch's
// record reset (and the watch stopped when background Snap is off, "[scanner] foreground watch
// stopped"); "[scanner] hardware Snap state cleared (visible=<0|1>)" when anything was active.
template <class Target, class Watch>
void clearHardwareSnapState(HardwareSnapContext<Target, Watch>& ctx) {
    bool active = ctx.snapShown != nullptr && *ctx.snapShown;
    if (ctx.target != nullptr) {
        Target empty;
        std::memset(static_cast<void*>(&empty), 0, sizeof empty);
        if (std::memcmp(static_cast<const void*>(ctx.target), &empty, sizeof empty) != 0) active = true;
        std::memcpy(static_cast<void*>(ctx.target), &empty, sizeof empty);
    }
    if (ctx.snapShown != nullptr) *ctx.snapShown = false;
    if (ctx.topmost != nullptr && ctx.topmost->snapTopmost) dropTopmost(*ctx.topmost);
    if (ctx.watch != nullptr && *ctx.watch) {
        (*ctx.watch)->resetChanges();
        if (!(ctx.snapBackgroundEnabled && ctx.snapBackgroundEnabled())) {
            ctx.watch->reset();
            std::fprintf(stderr, "[scanner] foreground watch stopped\n");
        }
    }
    if (active) {
        std::fprintf(stderr, "[scanner] hardware Snap state cleared (visible=%d)\n", windowVisibleFlag(ctx.window));
    }
    std::fflush(stderr);
}

}  // namespace shell
}  // namespace tarvel
