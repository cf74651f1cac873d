#pragma once
// Key presses as the operator made them. ImGui 1.86 reads a key as down or up once a frame, so a tap
// whose press and release both fall between two frames (any quick tap on a slow frame) never shows as
// pressed. The window's own key callback, run ahead of ImGui's, records every press, and each frame
// hands the presses recorded since the frame before to the screens, at most one per key and frame, so
// a tap counts exactly once however short it was. GUI thread only.

struct GLFWwindow;

namespace tarvel::gui {

// Makes the recorder the window's key callback; the callback it replaces (ImGui's) still runs after it.
// The new window starts with no presses, so a key meant for another window never acts on it.
void recordKeyPresses(GLFWwindow* window);
// Before the window is destroyed: its callback is forgotten and its unread presses dropped, so they
// never reach the window drawn next.
void forgetKeyPresses(GLFWwindow* window);
// Once a frame before ImGui::NewFrame: the recorded presses become this frame's.
void takeKeyPresses();
// The key (a GLFW key code) was pressed for this frame: a recorded press, the first frame ImGui sees it
// down, or ImGui's key repeat while it is held.
bool keyPressed(int glfwKey);
// A press as the key callback records it.
void recordKeyPress(int glfwKey);

}  // namespace tarvel::gui
