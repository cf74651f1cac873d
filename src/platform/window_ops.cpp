#include "platform/window_ops.h"

#include <GLFW/glfw3.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <thread>

// GLFW's X11 accessors, declared here: glfw3native.h drags in the XRandR headers for nothing.
extern "C" {
Display* glfwGetX11Display(void);
::Window glfwGetX11Window(GLFWwindow* window);
}

namespace tarvel {
namespace platform {

namespace {

constexpr std::chrono::milliseconds kSettlePoll{5};

// The window manager's active window, or 0 when there is no EWMH window manager.
::Window activeWindowProperty(Display* display) {
    const Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", True);
    if (active == None) return 0;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    ::Window result = 0;
    if (XGetWindowProperty(display, DefaultRootWindow(display), active, 0, 1, False, XA_WINDOW, &type, &format,
                           &count, &after, &data) == Success &&
        data != nullptr) {
        if (type == XA_WINDOW && format == 32 && count == 1) result = *reinterpret_cast<::Window*>(data);
    }
    if (data != nullptr) XFree(data);
    return result;
}

// EWMH: a window whose _NET_WM_USER_TIME is 0 must not get the focus when it is mapped. Setting it
// before a show keeps the focus where the operator is; removing it lets a later request activate.
void setUserTimeZero(GLFWwindow* window, bool zero) {
    Display* display = glfwGetX11Display();
    const ::Window handle = glfwGetX11Window(window);
    if (display == nullptr || handle == 0) return;
    const Atom userTime = XInternAtom(display, "_NET_WM_USER_TIME", False);
    if (zero) {
        const unsigned long value = 0;
        XChangeProperty(display, handle, userTime, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&value), 1);
    } else {
        XDeleteProperty(display, handle, userTime);
    }
    XFlush(display);
}

bool hasWindowManager(Display* display) {
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
    if (check == None) return false;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool present = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW,
                                            &type, &format, &count, &after, &data) == Success &&
                         data != nullptr && count == 1;
    if (data != nullptr) XFree(data);
    return present;
}

}  // namespace

bool isForegroundWindow(GLFWwindow* window) {
    if (window == nullptr) return false;
    Display* display = glfwGetX11Display();
    const ::Window own = glfwGetX11Window(window);
    if (display == nullptr || own == 0) return false;
    if (hasWindowManager(display)) return activeWindowProperty(display) == own;
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    return focus == own;
}

bool raiseAndFocus(GLFWwindow* window, int settleMs) {
    if (window == nullptr) return false;
    setUserTimeZero(window, false);
    if (glfwGetWindowAttrib(window, GLFW_ICONIFIED)) {
        glfwRestoreWindow(window);
    } else {
        glfwShowWindow(window);
    }
    // On top and back again: a stacking change that window managers honour even when they refuse to
    // move focus on a plain raise request.
    const bool wasTopmost = glfwGetWindowAttrib(window, GLFW_FLOATING) != 0;
    glfwSetWindowAttrib(window, GLFW_FLOATING, GLFW_TRUE);
    if (!wasTopmost) glfwSetWindowAttrib(window, GLFW_FLOATING, GLFW_FALSE);
    glfwFocusWindow(window);

    Display* display = glfwGetX11Display();
    if (display != nullptr) XSync(display, False);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(settleMs > 0 ? settleMs : 0);
    for (;;) {
        if (isForegroundWindow(window)) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(kSettlePoll);
    }
}

void showWithoutActivation(GLFWwindow* window) {
    if (window == nullptr) return;
    const int before = glfwGetWindowAttrib(window, GLFW_FOCUS_ON_SHOW);
    glfwSetWindowAttrib(window, GLFW_FOCUS_ON_SHOW, GLFW_FALSE);
    setUserTimeZero(window, true);
    if (glfwGetWindowAttrib(window, GLFW_ICONIFIED)) {
        glfwRestoreWindow(window);
    } else {
        glfwShowWindow(window);
    }
    glfwSetWindowAttrib(window, GLFW_FOCUS_ON_SHOW, before ? GLFW_TRUE : GLFW_FALSE);
}

void setTopmost(GLFWwindow* window, bool topmost) {
    if (window == nullptr) return;
    glfwSetWindowAttrib(window, GLFW_FLOATING, topmost ? GLFW_TRUE : GLFW_FALSE);
}

void requestAttention(GLFWwindow* window) {
    if (window == nullptr) return;
    glfwRequestWindowAttention(window);
}

bool setWindowIcons(GLFWwindow* window, const std::vector<IconImage>& images) {
    if (window == nullptr) return false;
    std::vector<GLFWimage> usable;
    for (const IconImage& image : images) {
        if (image.width <= 0 || image.height <= 0) continue;
        if (image.rgba.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4)
            continue;
        GLFWimage g;
        g.width = image.width;
        g.height = image.height;
        g.pixels = const_cast<unsigned char*>(image.rgba.data());
        usable.push_back(g);
    }
    if (usable.empty()) return false;
    glfwSetWindowIcon(window, static_cast<int>(usable.size()), usable.data());
    return true;
}

}  // namespace platform
}  // namespace tarvel
