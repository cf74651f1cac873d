#pragma once
// The custom widgets of the scanner window, drawn straight into ImGui draw lists: flat buttons with
// animated hover and press, icon and copy buttons, a toggle switch, a segmented control, a diamond
// slider, a dropdown field with its selection popover, help labels and tooltips, soft shadows and
// wrapped text. Each widget places an invisible ImGui button for input (so hit-testing and the id
// stack work as for built-in widgets) and returns true on the frame it was clicked or changed.
// Positions are screen pixels; other lengths are unscaled and multiplied by uiScale(). Animation
// values live in the current window's state storage. GUI thread only, inside an ImGui window.

#include <imgui.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tarvel::gui {

struct IconButtonStyle {
    ImU32 idleColour = IM_COL32(56, 56, 56, 255);
    ImU32 hoverColour = IM_COL32(66, 66, 66, 255);
    ImU32 iconColour = IM_COL32(255, 255, 255, 255);
    float size = 40.0f;
};

struct SliderStyle {
    ImU32 background = IM_COL32(56, 56, 56, 255);
    ImU32 thumbColour = IM_COL32(126, 126, 126, 255);
    ImU32 thumbHoverColour = IM_COL32(255, 255, 255, 255);
    float marker = -1.0f;  // 0..1 position of a reference tick; negative: none
};

// Animation primitives. A key seen for the first time starts at its target.
float animateTowards(ImGuiID key, float target, float speed);
float animateTowardsFrom(ImGuiID key, float target, float speed, float initial);
ImGuiID animKey(ImGuiID seed, const char* name);
// (hover, press) of the last submitted item, animated at speeds 18 and 40.
std::pair<float, float> hoverPress();
// Both corners moved towards each other: fully pressed is 97 % about the centre.
void pressShrink(ImVec2& min, ImVec2& max, float press);
void drawButtonBackground(ImDrawList* list, ImVec2 min, ImVec2 max, std::pair<float, float> hoverPressValues,
                          float rounding);
// Per-channel a + t (b - a), rounded.
ImU32 mixColour(ImU32 a, ImU32 b, float t);

// Buttons. Labels, tooltips and items are drawn as plain text, never as format strings.
bool actionButton(const char* id, float x, float y, float width, const char* label, std::uint16_t icon,
                  ImU32 iconColour);
bool textButton(const char* id, float x, float y, float width, float height, const char* label, ImU32 labelColour);
bool dropdownField(const char* id, float x, float y, float width, const std::string& text);
bool iconButton(const char* id, float x, float y, std::uint16_t icon, const char* tooltipText,
                const IconButtonStyle& style);
bool copyButton(const char* id, float x, float y, bool copied, const char* tooltipText, const IconButtonStyle& style);

bool toggleSwitch(const char* id, float x, float y, bool* value);
bool segmentedControl(const char* id, float x, float y, float totalWidth, const char* const* labels, int count,
                      int* selected);
// Click or drag to set. In a window that scrolls with the wheel, the wheel scrolls it over the slider
// too; the slider takes wheel steps only after a click on it and until the pointer leaves it. In a
// window that does not scroll with the wheel, a hovered slider takes them.
bool slider(const char* id, float x, float y, float width, float* value, const SliderStyle& style);

// Small drawing operations.
void drawDot(ImDrawList* list, float cx, float cy, ImU32 colour, float diameter);
void drawSoftShadow(ImDrawList* list, ImVec2 min, ImVec2 max, float rounding, float strength);
void tooltip(const std::string& text, float wrapWidth);
float labelWithHelp(const char* id, float x, float y, const char* label, const char* helpText, ImU32 colour);
std::vector<std::string> wrapLines(const std::string& text, float maxWidth, float size);
void drawWrappedTextRight(ImDrawList* list, float rightX, float topY, ImU32 colour, const std::string& text,
                          float maxWidth, float size);

// A popover: an ImGui popup of that id (opened by the caller with ImGui::OpenPopup) placed at (x, y)
// with the pivot, width units wide, fading in and out. Call endPopover only when it returned true.
bool beginPopover(const char* id, float x, float y, float pivotX, float pivotY, float width, float paddingX,
                  float paddingY, bool border);
void endPopover();
// A popover list of items; the picked row's index on the frame it was clicked, else -1.
int selectionList(const char* id, float x, float y, float width, const std::vector<std::string>& items,
                  int selected);

}  // namespace tarvel::gui
