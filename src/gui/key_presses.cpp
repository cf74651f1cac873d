/*
 * Counts key-down events as GLFW delivers them and lets them out at most one per key and frame.
 * onKey fills the pending counters and passes the event on to the callback it displaced;
 * takeKeyPresses then moves one press per key into the frame's flags, which keyPressed reads
 * together with ImGui's own answer. One static Presses holds it all, so the counters are shared by
 * every recorded window.
 */
#include "gui/key_presses.h"

#include <GLFW/glfw3.h>
#include <imgui.h>

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace tarvel::gui {
namespace {

constexpr int kKeys = GLFW_KEY_LAST + 1;
// More presses of one key than this between two frames are not taps anybody means one by one.
constexpr std::uint8_t kMaxPending = 8;

struct Presses {
    std::array<std::uint8_t, kKeys> pending{};
    std::array<bool, kKeys> thisFrame{};
    std::vector<std::pair<GLFWwindow*, GLFWkeyfun>> next;  // the callback each window had before
};

Presses& presses() {
    static Presses p;
    return p;
}

void onKey(GLFWwindow* window, int key, int scancode, int action, int mods) {
    if (action == GLFW_PRESS) recordKeyPress(key);
    for (const auto& [w, fn] : presses().next) {
        if (w == window && fn != nullptr) fn(window, key, scancode, action, mods);
    }
}

void dropPresses() {
    Presses& p = presses();
    p.pending.fill(0);
    p.thisFrame.fill(false);
}

}  // namespace

void recordKeyPresses(GLFWwindow* window) {
    if (window == nullptr) return;
    dropPresses();
    const GLFWkeyfun before = glfwSetKeyCallback(window, &onKey);
    // GLFW returns our own callback when the window is already recorded. Storing it as the next
    // one would make onKey call itself without end.
    if (before == &onKey) return;
    auto& next = presses().next;
    for (auto& entry : next) {
        if (entry.first == window) {
            entry.second = before;
            return;
        }
    }
    next.emplace_back(window, before);
}

void forgetKeyPresses(GLFWwindow* window) {
    auto& next = presses().next;
    for (auto it = next.begin(); it != next.end(); ++it) {
        if (it->first == window) {
            glfwSetKeyCallback(window, it->second);
            next.erase(it);
            break;
        }
    }
    dropPresses();
}

void takeKeyPresses() {
    Presses& p = presses();
    for (int k = 0; k < kKeys; ++k) {
        // Overwritten every frame, so a flag lasts one frame. Two pending presses give two pressed
        // frames in a row, then none.
        p.thisFrame[k] = p.pending[k] > 0;
        if (p.pending[k] > 0) --p.pending[k];
    }
}

bool keyPressed(int glfwKey) {
    if (glfwKey < 0 || glfwKey >= kKeys) return false;
    return presses().thisFrame[glfwKey] || ImGui::IsKeyPressed(glfwKey, true);
}

void recordKeyPress(int glfwKey) {
    if (glfwKey < 0 || glfwKey >= kKeys) return;
    std::uint8_t& n = presses().pending[glfwKey];
    if (n < kMaxPending) ++n;
}

}  // namespace tarvel::gui
