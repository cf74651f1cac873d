#pragma once
// The process-wide UI scale, the dark theme with its orange accent, and the window chrome.
// GUI thread only.

#include <imgui.h>

struct GLFWwindow;

namespace tarvel::gui {

// The theme's recurring colours, packed as ImGui does (IM_COL32: red, green, blue, alpha).
namespace colours {
constexpr ImU32 windowBg = IM_COL32(44, 44, 44, 255);  // 0xFF2C2C2C
constexpr ImU32 surface = IM_COL32(56, 56, 56, 255);   // raised surfaces, 0xFF383838
constexpr ImU32 hover = IM_COL32(66, 66, 66, 255);     // 0xFF424242
constexpr ImU32 accent = IM_COL32(255, 113, 0, 255);   // 0xFF0071FF
constexpr ImU32 white = IM_COL32(255, 255, 255, 255);
constexpr ImU32 halfWhite = IM_COL32(255, 255, 255, 128);
constexpr ImU32 hairline = IM_COL32(255, 255, 255, 26);
constexpr ImU32 green = IM_COL32(0, 205, 56, 255);
constexpr ImU32 red = IM_COL32(255, 0, 0, 255);
constexpr ImU32 ink = IM_COL32(17, 17, 17, 255);  // text on light (yellow) cards
}  // namespace colours

// The window background as clear-colour components (grey 44): 0.1725 each, alpha 1.
constexpr float kClearGrey = 44.0f / 255.0f;

// The scale every pixel constant of the screens is multiplied by (0.75 to 4; 1 at start).
float uiScale();

struct UiScaleInput {
    float contentScaleX = 1.0f;  // the window's horizontal content scale
    int windowWidth = 0;         // in screen coordinates
    int framebufferWidth = 0;    // in pixels
};
// content scale / pixel density, clamped to [0.75, 4]; 1 for invalid input. Pure.
float computeUiScale(const UiScaleInput& input);

// Writes the theme into the current ImGui style and keeps it as the unscaled base.
void applyTheme();
// Rebuilds the style from the unscaled base at scale s; true when it changed anything. The fonts
// follow through syncFontsToUiScale (fonts.h) between frames.
bool applyUiScale(float s);

// The dark title bar has no X11 counterpart: reports "not supported" once and changes nothing.
void applyDarkWindowChrome(GLFWwindow* window);

}  // namespace tarvel::gui
