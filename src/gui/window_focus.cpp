/*
 * Keeps one process-wide record of the followed window and its focus, fed by a GLFW callback that
 * hands each event on to the callback it displaced.
 */
#include "gui/window_focus.h"

#include <GLFW/glfw3.h>

namespace tarvel::gui {
namespace {

struct Follower {
    GLFWwindow* window = nullptr;
    GLFWwindowfocusfun next = nullptr;  // the callback the window had before
    bool focused = true;
};

Follower& follower() {
    static Follower f;
    return f;
}

void onFocus(GLFWwindow* window, int focused) {
    Follower& f = follower();
    if (window == f.window) f.focused = focused != 0;
    if (f.next != nullptr) f.next(window, focused);
}

}  // namespace

void followWindowFocus(GLFWwindow* window) {
    if (window == nullptr) return;
    Follower& f = follower();
    if (f.window != nullptr && f.window != window) forgetWindowFocus(f.window);
    const GLFWwindowfocusfun before = glfwSetWindowFocusCallback(window, &onFocus);
    // Following the same window again makes GLFW return onFocus itself; stored as next, it would
    // call itself without end, so the earlier callback is kept.
    if (before != &onFocus) f.next = before;
    f.window = window;
    f.focused = true;
}

void forgetWindowFocus(GLFWwindow* window) {
    Follower& f = follower();
    if (window == nullptr || window != f.window) return;
    glfwSetWindowFocusCallback(window, f.next);
    f = Follower{};
}

bool windowHasFocus() { return follower().focused; }

}  // namespace tarvel::gui
