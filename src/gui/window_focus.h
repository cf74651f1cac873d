#pragma once
// Whether the scanner's window has the input focus, as the window system says. ImGui 1.86 clears its
// own focus-lost flag inside NewFrame, so the screens never see it; the window's focus callback, run
// ahead of ImGui's, keeps the answer instead. GUI thread only.

struct GLFWwindow;

namespace tarvel::gui {

// Makes the follower the window's focus callback; the callback it replaces (ImGui's) still runs after
// it. The window counts as focused until the window system says otherwise.
void followWindowFocus(GLFWwindow* window);
// Gives the window its earlier callback back and forgets its focus.
void forgetWindowFocus(GLFWwindow* window);
// False only while the followed window has lost the focus; true without a followed window.
bool windowHasFocus();

}  // namespace tarvel::gui
