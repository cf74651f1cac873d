/*
 * Holds the UI scale and the theme as file-level state and rebuilds ImGui's style from them.
 * computeUiScale derives a scale from window measurements without touching that state.
 * applyUiScale stores a scale, makes sure the unscaled theme has been saved, and then scales a
 * fresh copy of it into the live style. Because the live style is replaced as a whole, changes
 * made to it elsewhere are lost on the next scale change.
 */
#include "gui/theme.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdio>

namespace tarvel::gui {
namespace {

constexpr float kMinScale = 0.75f;
constexpr float kMaxScale = 4.0f;
constexpr float kScaleEpsilon = 0.001f;

// GUI thread only, as everything that touches ImGui's style.
float g_uiScale = 1.0f;
// The unscaled theme; its contents count only once g_baseStyleSaved is true.
ImGuiStyle g_baseStyle;
bool g_baseStyleSaved = false;

ImVec4 rgba(int r, int g, int b, int a) {
    return ImVec4(r / 255.0f, g / 255.0f, b / 255.0f, a / 255.0f);
}

void writeTheme(ImGuiStyle& style) {
    style = ImGuiStyle();  // library defaults for every field the theme leaves alone
    ImGui::StyleColorsDark(&style);

    style.WindowPadding = ImVec2(0, 0);
    style.WindowRounding = 2;
    style.WindowBorderSize = 0;
    style.ChildRounding = 2;
    style.ChildBorderSize = 0;
    style.PopupRounding = 2;
    style.PopupBorderSize = 1;
    style.FramePadding = ImVec2(10, 10);
    style.FrameRounding = 2;
    style.FrameBorderSize = 0;
    style.ItemSpacing = ImVec2(8, 8);
    style.ScrollbarSize = 4;
    style.ScrollbarRounding = 2;
    style.GrabRounding = 2;
    style.TabRounding = 2;

    struct Slot {
        ImGuiCol col;
        int r, g, b, a;
    };
    // ImGui 1.86 names the keyboard-navigation cursor NavHighlight and has no scrollbar padding.
    static const Slot kSlots[] = {
        {ImGuiCol_Text, 255, 255, 255, 255},
        {ImGuiCol_TextDisabled, 255, 255, 255, 128},
        {ImGuiCol_WindowBg, 44, 44, 44, 255},
        {ImGuiCol_ChildBg, 0, 0, 0, 0},
        {ImGuiCol_PopupBg, 56, 56, 56, 255},
        {ImGuiCol_Border, 255, 255, 255, 128},
        {ImGuiCol_FrameBg, 56, 56, 56, 255},
        {ImGuiCol_FrameBgHovered, 66, 66, 66, 255},
        {ImGuiCol_FrameBgActive, 66, 66, 66, 255},
        {ImGuiCol_ScrollbarBg, 0, 0, 0, 0},
        {ImGuiCol_ScrollbarGrab, 255, 255, 255, 128},
        {ImGuiCol_ScrollbarGrabHovered, 255, 255, 255, 255},
        {ImGuiCol_ScrollbarGrabActive, 255, 255, 255, 255},
        {ImGuiCol_CheckMark, 255, 113, 0, 255},
        {ImGuiCol_SliderGrab, 126, 126, 126, 255},
        {ImGuiCol_SliderGrabActive, 255, 255, 255, 255},
        {ImGuiCol_Button, 56, 56, 56, 255},
        {ImGuiCol_ButtonHovered, 66, 66, 66, 255},
        {ImGuiCol_ButtonActive, 66, 66, 66, 255},
        {ImGuiCol_Header, 56, 56, 56, 255},
        {ImGuiCol_HeaderHovered, 66, 66, 66, 255},
        {ImGuiCol_HeaderActive, 66, 66, 66, 255},
        {ImGuiCol_Separator, 255, 255, 255, 26},
        {ImGuiCol_PlotHistogram, 255, 113, 0, 255},
        {ImGuiCol_NavHighlight, 255, 113, 0, 255},
        {ImGuiCol_ModalWindowDimBg, 0, 0, 0, 110},
    };
    for (const Slot& s : kSlots) style.Colors[s.col] = rgba(s.r, s.g, s.b, s.a);
}

}  // namespace

float uiScale() { return g_uiScale; }

// Dividing by the pixel density leaves just the part of the content scale that the framebuffer
// doesn't already provide. With content scale 2, a 1000-wide window and a 2000-wide framebuffer
// give density 2 and scale 1; a 1000-wide framebuffer gives scale 2. Unknown sizes leave the
// density at 1.
float computeUiScale(const UiScaleInput& in) {
    float density = 1.0f;
    if (in.windowWidth > 0 && in.framebufferWidth > 0)
        density = static_cast<float>(in.framebufferWidth) / static_cast<float>(in.windowWidth);
    if (!(in.contentScaleX > 0.0f)) return 1.0f;  // also catches NaN
    const float s = in.contentScaleX / std::max(density, 0.01f);
    // Infinity falls back to 1 here; without this test the clamp would turn it into 4.
    if (!std::isfinite(s) || s > FLT_MAX) return 1.0f;
    return std::clamp(s, kMinScale, kMaxScale);
}

// Writes the theme at scale 1 whatever uiScale() returns; applyUiScale does the scaling
// afterwards.
void applyTheme() {
    ImGuiStyle& style = ImGui::GetStyle();
    writeTheme(style);
    g_baseStyle = style;
    g_baseStyleSaved = true;
}

bool applyUiScale(float s) {
    // At start the stored scale is already 1, so a first call with 1 lands here too. The saved
    // flag tells it apart from a true repeat and lets the theme be written.
    if (std::fabs(s - g_uiScale) < kScaleEpsilon) {
        if (g_baseStyleSaved) return false;
        g_uiScale = s;
        applyTheme();
    } else {
        g_uiScale = s;
        if (!g_baseStyleSaved) applyTheme();
    }
    ImGuiStyle& style = ImGui::GetStyle();
    style = g_baseStyle;  // from the unscaled base, so repeated changes never compound
    // A padding of 10 becomes 15 at scale 1.5, and a later change to 2 gives 20; scaling the live
    // style again would give 30.
    style.ScaleAllSizes(s);
    return true;
}

void applyDarkWindowChrome(GLFWwindow* window) {
    if (window == nullptr) return;
    // X11 window managers draw their own title bars and offer no call to darken them.
    static std::atomic<bool> reported{false};
    // exchange hands back the old value, so the first call with a window prints and later ones
    // stay silent. A null window returns earlier and doesn't use up the message.
    if (!reported.exchange(true))
        std::fprintf(stderr, "[scanner] window chrome: dark title bar not supported on this platform\n");
}

}  // namespace tarvel::gui
