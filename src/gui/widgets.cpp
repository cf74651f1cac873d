/*
 * Draws the program's own controls on top of ImGui: an invisible button takes the input, its hover
 * and press states are eased into numbers, and shapes are painted from those. Eased values live in
 * the current window's storage under keys made from the item's id, so a control keeps its
 * animation as long as its id stays the same. State queries refer to the last submitted item, so
 * they must come before another item is placed. Tooltip and popover timing is kept in process-wide
 * statics instead, because it has to outlast their windows. Positions are screen pixels; many
 * sizes are UI units that the control scales itself.
 */
#include "gui/widgets.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "gui/fonts.h"
#include "gui/theme.h"
#include "gui/transitions.h"

namespace tarvel::gui {
namespace {

// Within this distance an eased value jumps to its target. Exponential easing would otherwise only
// creep closer, and tests such as press > 0 would stay true long after a release.
constexpr float kSnap = 0.002f;
constexpr float kHoverSpeed = 18.0f;
constexpr float kPressSpeed = 40.0f;
constexpr float kPressOverlayAlpha = 56.0f;
constexpr float kButtonHeight = 40.0f;
constexpr float kRounding = 2.0f;
constexpr float kTextSize = 14.0f;
constexpr float kIconSize = 16.0f;
constexpr float kTooltipWrap = 260.0f;
constexpr float kAppearTime = 0.16;
constexpr double kHideTime = 0.08;
constexpr float kRiseUnits = 8.0f;
constexpr float kShadowSpread = 18.0f;
constexpr int kShadowRings = 10;
constexpr float kShadowAlpha = 72.0f;
constexpr float kShadowDrop = 4.0f;
constexpr int kDotSegments = 16;
constexpr float kWrapLineUnits = 18.0f;

constexpr std::uint16_t kIconChevron = 0xE06D;
constexpr std::uint16_t kIconCopy = 0xE09E;
constexpr std::uint16_t kIconCheck = 0xE06C;
constexpr std::uint16_t kIconInfo = 0xE0F9;

constexpr ImU32 kWhite = colours::white;
constexpr ImU32 kAccent = colours::accent;
const ImU32 kCheckGreen = IM_COL32(0, 205, 56, 255);

float clamp01(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }
int roundInt(float v) { return static_cast<int>(std::lround(v)); }

ImU32 withAlpha(ImU32 colour, float alphaScale) {
    const int a = roundInt(static_cast<float>((colour >> IM_COL32_A_SHIFT) & 0xFF) * clamp01(alphaScale));
    return (colour & ~IM_COL32_A_MASK) | (static_cast<ImU32>(a) << IM_COL32_A_SHIFT);
}

ImU32 grey(int level, int alpha) {
    level = std::clamp(level, 0, 255);
    return IM_COL32(level, level, level, std::clamp(alpha, 0, 255));
}

// A cubic ease-out over 0.16 seconds: halfway, at 0.08 s, it has already reached 0.875. A start
// time in the future counts as fully hidden.
float appearCurve(double sinceShown) {
    if (sinceShown < 0) return 0.0f;
    const double t = std::min(sinceShown / kAppearTime, 1.0);
    return static_cast<float>(1.0 - (1.0 - t) * (1.0 - t) * (1.0 - t));
}

// Places an invisible button over a rectangle at screen (x, y); the item id is the last item's.
bool invisibleButtonAt(const char* id, float x, float y, float w, float h) {
    // Moves ImGui's layout cursor as a side effect. The sizes are raised to at least one pixel
    // because InvisibleButton asserts on a zero size.
    ImGui::SetCursorScreenPos(ImVec2(x, y));
    return ImGui::InvisibleButton(id, ImVec2(std::max(w, 1.0f), std::max(h, 1.0f)));
}

void handCursorWhileHovered() {
    if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
}

// Measures a fixed sample instead of the label, so labels in controls of equal height share one
// text line whatever letters they hold.
float textTopCentred(float y, float height) { return y + (height - measureText("Ag", kTextSize).y) * 0.5f; }

// Tooltip fade: one shared start time for all tooltips.
struct TooltipClock {
    double shownAt = -1e9;
    // Starts at -2 so that not even frame 0 takes it for the current or the previous frame, and
    // the first tooltip begins its fade properly.
    int lastFrame = -2;
};
TooltipClock& tooltipClock() {
    static TooltipClock clock;
    return clock;
}

// What has to outlive the popup window: the times for both animations and a copy of the last drawn
// geometry, which is replayed for the closing fade once ImGui no longer shows the window.
struct PopoverState {
    double shownAt = -1e9;
    double hiddenAt = -1e9;
    // The opacity reached at the moment of closing; popoverAlpha fades out from it and not from 1.
    float alphaAtHide = 1.0f;
    bool open = false;
    GeometrySnapshot snapshot;
};
// Keyed by popup id, and entries are not erased here. A std::map keeps its elements in place on
// insertion, which the pointer below needs while a popover is being filled.
std::map<ImGuiID, PopoverState>& popovers() {
    static std::map<ImGuiID, PopoverState> registry;
    return registry;
}
// Set from a successful beginPopover until endPopover. It holds one popover at a time, so the
// contents of one must be ended before another begins.
PopoverState* currentPopover = nullptr;

// While open it follows the opening curve. After closing it drops with the cube of the remaining
// time: 0.04 s in, halfway through, an eighth of the starting opacity is left.
float popoverAlpha(const PopoverState& p, double now) {
    if (p.open) return appearCurve(now - p.shownAt);
    const double t = (now - p.hiddenAt) / kHideTime;
    if (t < 0) return p.alphaAtHide;
    const double r = 1.0 - std::min(t, 1.0);
    return static_cast<float>(p.alphaAtHide * r * r * r);
}

}  // namespace

// Hashes the name with the item id as seed, so one control can keep several values ("hover",
// "press") apart. The same pair must not be eased twice in a frame, or it moves twice as far.
ImGuiID animKey(ImGuiID seed, const char* name) { return ImHashStr(name, 0, seed); }

// Moves the stored value towards the target by the share 1 - e^(-speed * dt), so the pace does not
// depend on the frame rate. At speed 18 and 60 frames per second the share is about 0.26: from 0
// towards 1 the values are 0.26, then 0.45. The first call under a key starts from `initial`.
float animateTowardsFrom(ImGuiID key, float target, float speed, float initial) {
    // The storage is one sorted vector: every insertion may move all of its slots, so no slot address is
    // kept across a Set; each value is read and written by key.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID seenKey = ImHashStr("##seen", 0, key);
    float current = initial;
    if (storage->GetBool(seenKey, false)) {
        current = storage->GetFloat(key, initial);
    } else {
        storage->SetBool(seenKey, true);
    }
    const float dt = ImGui::GetIO().DeltaTime;
    float v = current + (target - current) * (1.0f - std::exp(-speed * std::max(dt, 0.0f)));
    if (std::fabs(target - v) < kSnap) v = target;
    storage->SetFloat(key, v);
    return v;
}

// Starting at the target means a control seen for the first time appears in its final state
// instead of animating into it.
float animateTowards(ImGuiID key, float target, float speed) { return animateTowardsFrom(key, target, speed, target); }

namespace {

// On the frame a window first appears ImGui cannot know yet that the mouse is over it (hover is decided
// from the windows of the frame before), so IsItemHovered is false there even under a resting mouse.
// That frame shows the hover by position and stores nothing: the animation is first seen on the next
// frame, at its true target, and never fades in under a mouse that did not move.
float hoverAnimation(ImGuiID id, bool hovered) {
    if (ImGui::IsWindowAppearing()) {
        return ImGui::IsMouseHoveringRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()) ? 1.0f : 0.0f;
    }
    return animateTowards(animKey(id, "hover"), hovered ? 1.0f : 0.0f, kHoverSpeed);
}

}  // namespace

// Reads the last submitted item, so it must follow the control's own button directly. Each call
// also advances both animations by one frame, which is why a control calls it once.
std::pair<float, float> hoverPress() {
    const ImGuiID id = ImGui::GetItemID();
    const float hover = hoverAnimation(id, ImGui::IsItemHovered());
    const float press = animateTowards(animKey(id, "press"), ImGui::IsItemActive() ? 1.0f : 0.0f, kPressSpeed);
    return {hover, press};
}

// A full press takes 1.5 percent off each side: a button of 200 by 40 loses 3 pixels left and
// right and 0.6 at the top and bottom. The centre stays put, so content centred on the rectangle
// does not move.
void pressShrink(ImVec2& min, ImVec2& max, float press) {
    const float f = (1.0f - 0.97f) / 2.0f;
    const float dx = f * press * (max.x - min.x);
    const float dy = f * press * (max.y - min.y);
    min.x += dx;
    min.y += dy;
    max.x -= dx;
    max.y -= dy;
}

// Blends the four bytes separately, alpha included, so it does not depend on the channel order.
// The clamp keeps a t outside 0 to 1 from carrying into the neighbouring byte.
ImU32 mixColour(ImU32 a, ImU32 b, float t) {
    ImU32 out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        const float ca = static_cast<float>((a >> shift) & 0xFF);
        const float cb = static_cast<float>((b >> shift) & 0xFF);
        out |= static_cast<ImU32>(std::clamp(roundInt(ca + t * (cb - ca)), 0, 255)) << shift;
    }
    return out;
}

// The corners are passed by value, so the shrinking affects only the drawing and not the caller's
// rectangle or the hit area. Hover lifts the grey from 56 to 66, and a press adds a black veil.
void drawButtonBackground(ImDrawList* list, ImVec2 min, ImVec2 max, std::pair<float, float> hp, float rounding) {
    pressShrink(min, max, hp.second);
    list->AddRectFilled(min, max, grey(56 + roundInt(10.0f * clamp01(hp.first)), 255), rounding);
    if (hp.second > 0) {
        list->AddRectFilled(min, max, IM_COL32(0, 0, 0, roundInt(clamp01(hp.second) * kPressOverlayAlpha)), rounding);
    }
}

namespace {

// What a framed button (an action button, a dropdown field) is before its content: the hit area at
// the UI scale, hover and press, the hand cursor and the rounded background.
struct FramedButton {
    bool clicked;
    // The width and height here are already in pixels, ready for placing content.
    float s, w, h;
    ImDrawList* list;
};

FramedButton framedButton(const char* id, float x, float y, float width) {
    FramedButton b;
    b.s = uiScale();
    b.h = kButtonHeight * b.s;
    b.w = width * b.s;
    b.clicked = invisibleButtonAt(id, x, y, b.w, b.h);
    // Has to come right after the button, before anything else becomes the last item.
    const auto hp = hoverPress();
    handCursorWhileHovered();
    b.list = ImGui::GetWindowDrawList();
    drawButtonBackground(b.list, ImVec2(x, y), ImVec2(x + b.w, y + b.h), hp, kRounding * b.s);
    return b;
}

}  // namespace

bool actionButton(const char* id, float x, float y, float width, const char* label, std::uint16_t icon,
                  ImU32 iconColour) {
    // The label is not shortened here, unlike the text in dropdownField, so the width must leave
    // room for it beside the icon.
    const FramedButton b = framedButton(id, x, y, width);
    drawText(b.list, x + 14.0f * b.s, textTopCentred(y, b.h), kWhite, label, kTextSize);
    drawIcon(b.list, x + b.w - 22.0f * b.s, y + 20.0f * b.s, icon, iconColour, kIconSize);
    return b.clicked;
}

// Takes its width and height in pixels, unlike actionButton, whose width is in UI units. At rest
// only the label is drawn, with no frame or fill, so a caller who wants a visible box draws it
// first.
bool textButton(const char* id, float x, float y, float width, float height, const char* label, ImU32 labelColour) {
    const bool clicked = invisibleButtonAt(id, x, y, width, height);
    const auto [hover, press] = hoverPress();
    handCursorWhileHovered();
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 min(x, y), max(x + width, y + height);
    if (hover > 0) list->AddRectFilled(min, max, grey(66, roundInt(clamp01(hover) * 255.0f)));
    if (press > 0) list->AddRectFilled(min, max, IM_COL32(0, 0, 0, roundInt(clamp01(press) * kPressOverlayAlpha)));
    const ImVec2 size = measureText(label, kTextSize);
    drawText(list, std::floor(x + (width - size.x) * 0.5f), std::floor(y + (height - size.y) * 0.5f), labelColour,
             label, kTextSize);
    return clicked;
}

bool dropdownField(const char* id, float x, float y, float width, const std::string& text) {
    const FramedButton b = framedButton(id, x, y, width);
    // The text may run from 10 to 30 units before the right edge. The arrow, 16 units wide and
    // centred 18 from that edge, starts at 26, so 4 units stay free between them.
    drawText(b.list, x + 10.0f * b.s, textTopCentred(y, b.h), kWhite, ellipsize(text, b.w - 40.0f * b.s, kTextSize),
             kTextSize);
    drawIcon(b.list, x + b.w - 18.0f * b.s, y + 20.0f * b.s, kIconChevron, kWhite, kIconSize);
    return b.clicked;
}

namespace {

// The square body shared by the icon and copy buttons; returns (clicked, hover, press, rect).
struct SquareButton {
    bool clicked;
    float hover;
    float press;
    ImVec2 min;
    ImVec2 max;
};

// The rectangle handed back is the shrunken one, so callers centre their icon on what is drawn,
// while the hit area keeps its full size.
SquareButton squareButton(const char* id, float x, float y, const IconButtonStyle& style) {
    const float side = style.size * uiScale();
    SquareButton b{};
    b.clicked = invisibleButtonAt(id, x, y, side, side);
    const auto hp = hoverPress();
    b.hover = hp.first;
    b.press = hp.second;
    handCursorWhileHovered();
    b.min = ImVec2(x, y);
    b.max = ImVec2(x + side, y + side);
    pressShrink(b.min, b.max, b.press);
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled(b.min, b.max, mixColour(style.idleColour, style.hoverColour, clamp01(b.hover)),
                        kRounding * uiScale());
    if (b.press > 0) {
        list->AddRectFilled(b.min, b.max, IM_COL32(0, 0, 0, roundInt(clamp01(b.press) * kPressOverlayAlpha)),
                            kRounding * uiScale());
    }
    return b;
}

void tooltipWhileHovered(const char* text) {
    if (text != nullptr && text[0] != '\0' && ImGui::IsItemHovered()) tooltip(text, kTooltipWrap);
}

}  // namespace

bool iconButton(const char* id, float x, float y, std::uint16_t icon, const char* tooltipText,
                const IconButtonStyle& style) {
    const SquareButton b = squareButton(id, x, y, style);
    drawIcon(ImGui::GetWindowDrawList(), (b.min.x + b.max.x) * 0.5f, (b.min.y + b.max.y) * 0.5f, icon, style.iconColour,
             kIconSize);
    tooltipWhileHovered(tooltipText);
    return b.clicked;
}

bool copyButton(const char* id, float x, float y, bool copied, const char* tooltipText, const IconButtonStyle& style) {
    const SquareButton b = squareButton(id, x, y, style);
    // Fades between the copy and the check icon. On the way both are drawn with opposite
    // strengths; at either end only one is.
    const float c = animateTowards(animKey(ImGui::GetItemID(), "copied"), copied ? 1.0f : 0.0f, 19.166666f);
    ImDrawList* list = ImGui::GetWindowDrawList();
    const float cx = (b.min.x + b.max.x) * 0.5f, cy = (b.min.y + b.max.y) * 0.5f;
    if (c < 1.0f) drawIcon(list, cx, cy, kIconCopy, withAlpha(style.iconColour, 1.0f - c), kIconSize);
    if (c > 0.0f) drawIcon(list, cx, cy, kIconCheck, withAlpha(kCheckGreen, c), kIconSize);
    tooltipWhileHovered(tooltipText);
    return b.clicked;
}

bool toggleSwitch(const char* id, float x, float y, bool* value) {
    const float s = uiScale();
    const float w = 36.0f * s, h = 20.0f * s;
    bool clicked = invisibleButtonAt(id, x, y, w, h);
    // Flipped before the state is read below, so the knob starts moving in the frame of the click.
    if (clicked && value != nullptr) *value = !*value;
    const auto [hover, press] = hoverPress();
    handCursorWhileHovered();
    const bool on = value != nullptr && *value;
    const float o = animateTowards(animKey(ImGui::GetItemID(), "on"), on ? 1.0f : 0.0f, 14.0f);
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImU32 track = mixColour(grey(56 + roundInt(10.0f * clamp01(hover)), 255), kAccent, clamp01(o));
    list->AddRectFilled(ImVec2(x, y), ImVec2(x + w, y + h), track, h * 0.5f);
    const float g = 1.0f - 0.94f;
    const float radius = (1.0f - g * press) * (h * 0.5f - 3.0f * s);
    const ImU32 knob = IM_COL32(255, 255, 255, roundInt(179.0f + 76.0f * clamp01(o)));
    // The knob's centre travels the width minus the height: at scale 1 from x + 10 to x + 26. Its
    // alpha rises from 179 to 255 on the way, and a full press takes 6 percent off the radius.
    list->AddCircleFilled(ImVec2(x + h * 0.5f + o * (w - h), y + h * 0.5f), radius, knob, kDotSegments * 2);
    // With a null value the switch is drawn as off and never reports a change.
    return clicked && value != nullptr;
}

bool segmentedControl(const char* id, float x, float y, float totalWidth, const char* const* labels, int count,
                      int* selected) {
    // Also keeps the width calculation below from dividing by zero. The selected index itself is
    // not checked, so callers keep it within 0 to count - 1; the underline is placed by it.
    if (count <= 0 || selected == nullptr) return false;
    const float s = uiScale();
    const float gap = 2.0f * s;
    // The gaps are taken out before dividing: a width of 302 with 3 segments at scale 1 gives (302
    // - 4) / 3, about 99.3 each.
    const float segW = (totalWidth * s - static_cast<float>(count - 1) * gap) / static_cast<float>(count);
    const float h = 32.0f * s;
    bool changed = false;
    ImGui::PushID(id);
    ImDrawList* list = ImGui::GetWindowDrawList();
    for (int i = 0; i < count; ++i) {
        // The segments share the id "##seg", so the index, inside the control's own id, is what
        // tells them and their animations apart.
        ImGui::PushID(i);
        const float sx = x + static_cast<float>(i) * (segW + gap);
        // A click on the selected segment is not a change. After a click on a later segment, those
        // before it have already been drawn with the old selection and start to fade in the next
        // frame.
        if (invisibleButtonAt("##seg", sx, y, segW, h) && i != *selected) {
            *selected = i;
            changed = true;
        }
        auto hp = hoverPress();
        handCursorWhileHovered();
        const float on = animateTowards(animKey(ImGui::GetItemID(), "on"), i == *selected ? 1.0f : 0.0f, 20.0f);
        // The selected segment keeps the hover background even without the pointer over it.
        hp.first = std::max(on, hp.first);
        drawButtonBackground(list, ImVec2(sx, y), ImVec2(sx + segW, y + h), hp, kRounding * s);
        const char* label = labels[i] != nullptr ? labels[i] : "";
        const ImVec2 ts = measureText(label, kTextSize);
        drawText(list, std::floor(sx + (segW - ts.x) * 0.5f), std::floor(y + (h - ts.y) * 0.5f),
                 IM_COL32(255, 255, 255, roundInt(128.0f + 127.0f * clamp01(on))), label, kTextSize);
        ImGui::PopID();
    }
    // Eases the index itself, so the underline slides through the positions between: 0.5 lies
    // midway between the first two segments.
    const float u = animateTowards(ImGui::GetID("##underline"), static_cast<float>(*selected), 20.0f);
    const float ux = x + u * (segW + gap);
    list->AddRectFilled(ImVec2(ux, y + h - 2.0f * s), ImVec2(ux + segW, y + h), kAccent);
    ImGui::PopID();
    return changed;
}

namespace {

// In a panel that scrolls with the wheel, the wheel is the panel's wherever the pointer is: a slider
// that merely passes under the pointer while the operator scrolls must not change a setting. There a
// slider takes wheel steps only once a click has made it the focused item, and only until the pointer
// leaves it; the next wheel step over it after that scrolls the panel again. Where the window does not
// scroll with the wheel, a slider takes it while hovered.
bool sliderTakesWheel(ImGuiID item, bool active, bool hovered) {
    const ImGuiWindow* window = ImGui::GetCurrentWindow();
    if ((window->Flags & ImGuiWindowFlags_NoScrollWithMouse) != 0) return hovered;
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID key = animKey(item, "wheel");
    if (ImGui::IsItemActivated()) storage->SetBool(key, true);
    // Leaves before the reset below, so dragging the pointer off the slider does not clear the
    // mark. It goes on the first frame after release with the pointer elsewhere.
    if (active) return false;
    if (!hovered || !ImGui::IsItemFocused()) storage->SetBool(key, false);
    return storage->GetBool(key, false);
}

}  // namespace

// The value runs from 0 to 1 and changes at once, while the drawn thumb has its own eased position
// that follows it. Returns true only in frames where a drag or the wheel moved the value. With a
// null value it still draws, as if the value were 0.
bool slider(const char* id, float x, float y, float width, float* value, const SliderStyle& style) {
    const float s = uiScale();
    const float w = width * s, h = kButtonHeight * s;
    invisibleButtonAt(id, x, y, w, h);
    const ImGuiID item = ImGui::GetItemID();
    const bool active = ImGui::IsItemActive();
    const bool hovered = ImGui::IsItemHovered();
    const bool takesWheel = sliderTakesWheel(item, active, hovered);
    // A held slider keeps the wheel from scrolling the panel under the drag.
    if (active || takesWheel) ImGui::SetItemUsingMouseWheel();
    // The track is inset by 11 units, half the thumb's width, so the resting thumb stays inside
    // the background at both ends.
    const float x0 = x + 11.0f * s, x1 = x + w - 11.0f * s;
    const float cy = y + h * 0.5f;
    bool changed = false;
    float v = value != nullptr ? *value : 0.0f;
    const ImGuiIO& io = ImGui::GetIO();
    float pos;
    if (active) {
        // With a track of 136 pixels, a pointer 34 pixels past its start gives 0.25. The lower
        // limit of one pixel avoids dividing by zero in a very narrow slider.
        const float t = clamp01((io.MousePos.x - x0) / std::max(x1 - x0, 1.0f));
        // A pointer held still keeps giving the same value, and the tolerance stops that from
        // being reported as a change in each frame.
        if (std::fabs(t - v) > 0.0001f) {
            v = t;
            changed = true;
        }
        const ImVec2 d(io.MousePos.x - io.MouseClickedPos[0].x, io.MousePos.y - io.MouseClickedPos[0].y);
        // Compares squared distances: the press counts as a drag from 2 pixels away from where it
        // began. A plain click stays below that, and the thumb glides to it.
        const bool dragged = d.x * d.x + d.y * d.y >= 4.0f;
        ImGuiStorage* storage = ImGui::GetStateStorage();
        // Once dragged, the thumb stays glued to the mouse for the rest of this press.
        const ImGuiID dragKey = animKey(item, "dragging");
        // The flag stays in storage after release, so it is cleared at the start of a press;
        // otherwise a click after a drag would make the thumb jump.
        if (ImGui::IsItemActivated()) storage->SetBool(dragKey, false);
        if (dragged) storage->SetBool(dragKey, true);
        if (storage->GetBool(dragKey, false)) {
            pos = v;
            // The eased position is overwritten as well, so easing resumes from the thumb's real
            // place after the release.
            storage->SetFloat(animKey(item, "pos"), v);
        } else {
            pos = animateTowards(animKey(item, "pos"), v, 24.0f);
        }
    } else if (takesWheel && io.MouseWheel != 0.0f) {
        // One wheel step is 2 percent of the range. At either end the clamped value equals the old
        // one, so no change is reported.
        const float nv = clamp01(v + 0.02f * io.MouseWheel);
        changed = nv != v;
        v = nv;
        pos = animateTowards(animKey(item, "pos"), v, 24.0f);
    } else {
        // A value outside 0 to 1 is pulled into range and written back below, without being
        // reported as a change.
        v = clamp01(v);
        pos = animateTowards(animKey(item, "pos"), v, 24.0f);
    }
    if (value != nullptr) *value = v;
    // Dragging counts as hovering, so the thumb stays lit when the pointer leaves the slider
    // during a press.
    const float hover = hoverAnimation(item, active || hovered);
    const float press = animateTowards(animKey(item, "press"), active ? 1.0f : 0.0f, kPressSpeed);
    if (active || hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);

    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled(ImVec2(x, y), ImVec2(x + w, y + h), style.background, kRounding * s);
    if (style.marker >= 0.0f) {
        // The half pixel puts the one pixel line on a pixel centre, so it does not blur across two
        // columns.
        const float mx = std::floor(x0 + clamp01(style.marker) * (x1 - x0)) + 0.5f;
        list->AddLine(ImVec2(mx, cy - 6.0f * s), ImVec2(mx, cy + 6.0f * s), IM_COL32(255, 255, 255, 128), 1.0f);
    }
    const float tx = x0 + pos * (x1 - x0);
    const float r = (1.0f + 0.12f * press) * 11.0f * s;
    // The thumb is a diamond, 11 units from centre to tip, which grows by 12 percent while
    // pressed.
    list->AddQuadFilled(ImVec2(tx, cy - r), ImVec2(tx + r, cy), ImVec2(tx, cy + r), ImVec2(tx - r, cy),
                        mixColour(style.thumbColour, style.thumbHoverColour, clamp01(hover)));
    return changed;
}

// The centre is in screen pixels, but the diameter is in UI units and is scaled here.
void drawDot(ImDrawList* list, float cx, float cy, ImU32 colour, float diameter) {
    list->AddCircleFilled(ImVec2(cx, cy), diameter * uiScale() * 0.5f, colour, kDotSegments);
}

// A filled base, moved down a little, with ten outlines around it that get fainter outwards. At
// scale 1 each is 1.8 pixels wide and they sit edge to edge over 18 pixels. At full strength the
// alpha falls with the square of the distance, from 65 on the innermost ring to 0 on the
// outermost.
void drawSoftShadow(ImDrawList* list, ImVec2 min, ImVec2 max, float rounding, float strength) {
    const float s = uiScale();
    const float k = clamp01(strength);
    // The shadow lies outside the window it belongs to, so the window's own clipping would cut it
    // off.
    list->PushClipRectFullScreen();
    const ImDrawListFlags flags = list->Flags;
    // Smoothed edges would overlap between neighbouring rings and show as seams. The saved flags
    // are put back afterwards, because the list is shared with whatever is drawn next.
    list->Flags &= ~(ImDrawListFlags_AntiAliasedLines | ImDrawListFlags_AntiAliasedFill);
    min.y += kShadowDrop * s;
    max.y += kShadowDrop * s;
    list->AddRectFilled(min, max, IM_COL32(0, 0, 0, roundInt(k * kShadowAlpha)), rounding);
    const float spread = kShadowSpread * s;
    const float w = spread / kShadowRings;
    for (int i = 0; i < kShadowRings; ++i) {
        const float t = (static_cast<float>(i) + 0.5f) / kShadowRings;
        const float grow = t * spread;
        const float a = clamp01(k * (1.0f - t) * (1.0f - t));
        list->AddRect(ImVec2(min.x - grow, min.y - grow), ImVec2(max.x + grow, max.y + grow),
                      IM_COL32(0, 0, 0, roundInt(a * kShadowAlpha)), rounding + grow, 0, w);
    }
    list->Flags = flags;
    list->PopClipRect();
}

void tooltip(const std::string& text, float wrapWidth) {
    const float s = uiScale();
    TooltipClock& clock = tooltipClock();
    const int frame = ImGui::GetFrameCount();
    const double now = ImGui::GetTime();
    // The fade starts over only if no tooltip was drawn in this frame or the one before. Moving
    // straight from one control to the next therefore swaps the text without a new fade.
    if (clock.lastFrame != frame && clock.lastFrame != frame - 1) clock.shownAt = now;
    clock.lastFrame = frame;

    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10.0f * s, 8.0f * s));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, 0.0f);
    // ImGui's own background is made transparent, because the shadow and the face are painted by
    // hand below.
    ImGui::PushStyleColor(ImGuiCol_PopupBg, IM_COL32(0, 0, 0, 0));
    ImGui::BeginTooltip();
    ImDrawList* list = ImGui::GetWindowDrawList();
    // The face goes behind the text, so the text is drawn first into the upper channel.
    list->ChannelsSplit(2);
    list->ChannelsSetCurrent(1);
    pushUiFont(kTextSize);
    ImGui::PushTextWrapPos(ImGui::GetCursorPos().x + wrapWidth * s);
    ImGui::TextUnformatted(text.c_str(), text.c_str() + text.size());
    ImGui::PopTextWrapPos();
    popUiFont();
    list->ChannelsSetCurrent(0);
    const ImVec2 pos = ImGui::GetWindowPos();
    const ImVec2 size = ImGui::GetWindowSize();
    const ImVec2 max(pos.x + size.x, pos.y + size.y);
    drawSoftShadow(list, pos, max, kRounding * s, 0.7f);
    // The window clips its content half a padding inside its edges; the face fills the whole window.
    list->PushClipRect(pos, max, false);
    list->AddRectFilled(pos, max, IM_COL32(56, 56, 56, 255), kRounding * s);
    list->AddRect(pos, max, IM_COL32(255, 255, 255, 128), kRounding * s, 0, 1.0f);
    list->PopClipRect();
    list->ChannelsMerge();
    const float a = appearCurve(now - clock.shownAt);
    // Applied last, when the text, shadow and face have all written their vertices, so they fade
    // as one.
    if (a < 1.0f) fadeShiftVertices(list, 0, FadeParams{a, 0.0f, 0.0f}, false);
    ImGui::EndTooltip();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(3);
}

// Returns the width used, so the caller can place what follows: the label alone without help text,
// else 18 units more for the gap and the icon.
float labelWithHelp(const char* id, float x, float y, const char* label, const char* helpText, ImU32 colour) {
    const float s = uiScale();
    ImDrawList* list = ImGui::GetWindowDrawList();
    drawText(list, std::floor(x), std::floor(y), colour, label, kTextSize);
    const float width = measureText(label, kTextSize).x;
    if (helpText == nullptr) return width;
    const float iconCx = x + width + 4.0f * s + 7.0f * s;
    const float iconCy = textIconCenterY(y, kTextSize);
    // The hit area reaches 2 units past the icon on either side, which makes it 18 by 18 units.
    const float bx = iconCx - 7.0f * s - 2.0f * s;
    const float bw = 14.0f * s + 4.0f * s;
    const ImVec2 mouse = ImGui::GetIO().MousePos;
    // Tests the position by hand, so the icon lights up even while another control is held. The
    // tooltip below uses the stricter item test and does not appear then.
    const bool inside = ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem) && mouse.x >= bx &&
                        mouse.x < bx + bw && mouse.y >= y && mouse.y < y + 18.0f * s;
    invisibleButtonAt(id, bx, y, bw, 18.0f * s);
    const float hover = animateTowards(animKey(ImGui::GetItemID(), "hover"), inside ? 1.0f : 0.0f, kHoverSpeed);
    drawIcon(list, iconCx, iconCy, kIconInfo, mixColour(colour, kWhite, clamp01(hover)), kTextSize);
    if (ImGui::IsItemHovered()) tooltip(helpText, kTooltipWrap);
    return width + 4.0f * s + 14.0f * s;
}

// Splits at newlines first, then wraps each paragraph to maxWidth pixels. Empty paragraphs are
// kept as empty lines: "" gives one line, and "a\n" gives "a" and "". Each pass of the inner loop
// moves forward by at least one character, so it ends even if the width holds none.
std::vector<std::string> wrapLines(const std::string& text, float maxWidth, float size) {
    std::vector<std::string> lines;
    ImFont* font = fontFor(FontFace::Medium, size);
    if (font == nullptr) font = ImGui::GetFont();
    // The wrapping routine measures in the font's native size, so this factor converts to the
    // scaled size. Without a usable font a paragraph stays one line.
    const float scale = font != nullptr && font->FontSize > 0 ? size * uiScale() / font->FontSize : 1.0f;
    std::size_t start = 0;
    while (true) {
        const std::size_t nl = text.find('\n', start);
        const std::size_t end = nl == std::string::npos ? text.size() : nl;
        const char* p = text.data() + start;
        const char* e = text.data() + end;
        if (p == e) lines.emplace_back();
        while (p < e) {
            const char* wrap = font != nullptr ? font->CalcWordWrapPositionA(scale, p, e, maxWidth) : e;
            if (wrap <= p) {
                // Not even one character fits: take one whole UTF-8 character.
                wrap = p + 1;
                while (wrap < e && (static_cast<unsigned char>(*wrap) & 0xC0) == 0x80) ++wrap;
            }
            // Blanks at a break are dropped on both sides, here at the line's end and below before
            // the next line, so "one two" broken in the middle gives "one" and "two". Blanks that
            // open a paragraph stay.
            const char* lineEnd = wrap;
            while (lineEnd > p && (lineEnd[-1] == ' ' || lineEnd[-1] == '\t')) --lineEnd;
            lines.emplace_back(p, lineEnd);
            p = wrap;
            while (p < e && (*p == ' ' || *p == '\t')) ++p;
        }
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return lines;
}

void drawWrappedTextRight(ImDrawList* list, float rightX, float topY, ImU32 colour, const std::string& text,
                          float maxWidth, float size) {
    // The line step is cut to whole pixels, so all lines sit on the pixel grid alike: 18 units at
    // scale 1.25 give 22 pixels and not 22.5.
    const float step = std::floor(kWrapLineUnits * uiScale());
    float y = std::floor(topY);
    for (const std::string& line : wrapLines(text, maxWidth, size)) {
        drawText(list, std::floor(rightX - measureText(line, size).x), y, colour, line, size);
        y += step;
    }
}

// Call it in each frame, also while the popup is closed, because the closing animation is drawn
// from here. After true the caller fills the window and calls endPopover; after false it must not.
// The width is in UI units, while the position and both paddings are in pixels.
bool beginPopover(const char* id, float x, float y, float pivotX, float pivotY, float width, float paddingX,
                  float paddingY, bool border) {
    const float s = uiScale();
    const double now = ImGui::GetTime();
    PopoverState& state = popovers()[ImGui::GetID(id)];
    ImGui::SetNextWindowPos(ImVec2(x, y), ImGuiCond_Always, ImVec2(pivotX, pivotY));
    // A height of 0 lets the window fit its content.
    ImGui::SetNextWindowSize(ImVec2(width * s, 0.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(paddingX, paddingY));
    ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, 0.0f);
    ImGui::PushStyleColor(ImGuiCol_PopupBg, IM_COL32(0, 0, 0, 0));
    const bool open = ImGui::BeginPopup(id, ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar);
    // Popped straight after the window begins, so both outcomes leave the style stacks balanced
    // and the contents do not inherit these settings.
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(2);
    if (!open) {
        if (state.open) {
            // Read while the state still says open, since popoverAlpha would otherwise take the
            // closing branch with an old closing time.
            state.alphaAtHide = popoverAlpha(state, now);
            state.hiddenAt = now;
            state.open = false;
        }
        const double t = (now - state.hiddenAt) / kHideTime;
        // The time is 0 in the frame where closing is noticed, so the replay starts at once,
        // without an empty frame between.
        if (t >= 0 && t < 1 && !state.snapshot.vertices.empty()) {
            // Halfway through, e is 0.875: an eighth of the opacity is left, and at scale 1 the
            // picture has shifted by 3.5 pixels, rounded to 4.
            const double e = 1.0 - std::pow(1.0 - t, 3.0);
            const FadeParams closing{static_cast<float>(state.alphaAtHide * (1.0 - e)), 0.0f,
                                     std::round(kRiseUnits * s * 0.5f * static_cast<float>(e))};
            state.snapshot.replay(ImGui::GetForegroundDrawList(), closing);
        }
        return false;
    }
    if (!state.open) {
        state.open = true;
        state.shownAt = now;
    }
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 pos = ImGui::GetWindowPos();
    const ImVec2 size = ImGui::GetWindowSize();
    const ImVec2 max(pos.x + size.x, pos.y + size.y);
    // Painted before the caller adds content, so the shadow and face lie underneath without the
    // separate channels a tooltip uses.
    drawSoftShadow(list, pos, max, kRounding * s, 1.0f);
    list->PushClipRect(pos, max, false);
    list->AddRectFilled(pos, max, IM_COL32(56, 56, 56, 255), kRounding * s);
    if (border) list->AddRect(pos, max, IM_COL32(255, 255, 255, 128), kRounding * s, 0, 1.0f);
    list->PopClipRect();
    currentPopover = &state;
    return true;
}

void endPopover() {
    if (currentPopover != nullptr) {
        PopoverState& state = *currentPopover;
        ImDrawList* list = ImGui::GetWindowDrawList();
        const float a = popoverAlpha(state, ImGui::GetTime());
        const FadeParams params{a, 0.0f, std::round((1.0f - a) * kRiseUnits * uiScale())};
        // Runs after the caller's content, so the fade and the shift cover the whole popover. At
        // an opacity of 0.875 and scale 1 it is 1 pixel away from its final place.
        fadeShiftVertices(list, 0, params, true);
        state.snapshot.clear();
        // Taken anew in each open frame, since the frame in which the popup closes cannot be known
        // beforehand; the last copy is the one replayed.
        state.snapshot.capture(list, 0);
        currentPopover = nullptr;
    }
    ImGui::EndPopup();
}

// Returns the index of the row clicked in this frame, else -1, so the caller must act on it at
// once. A `selected` outside the list marks no row.
int selectionList(const char* id, float x, float y, float width, const std::vector<std::string>& items, int selected) {
    const float s = uiScale();
    // A list that would run past the bottom of the window moves up until its last row shows.
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    // The extra 4 units are the padding of 2 above and below. Ten rows at scale 1 take 404 pixels:
    // asked to open at 500 in a window 720 high, the list moves up to 316. One taller than the
    // window starts at its top.
    const float listHeight = static_cast<float>(items.size()) * kButtonHeight * s + 4.0f * s;
    const float bottom = vp->Pos.y + vp->Size.y;
    if (y + listHeight > bottom) y = std::max(vp->Pos.y, bottom - listHeight);
    // Without spacing the rows touch, which the height worked out above counts on. It stays in
    // force for the whole list and is popped on both paths.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0.0f, 0.0f));
    const bool open = beginPopover(id, x, y, 0.0f, 0.0f, width, 0.0f, 2.0f * s, false);
    int picked = -1;
    if (open) {
        ImDrawList* list = ImGui::GetWindowDrawList();
        const float w = width * s, h = kButtonHeight * s;
        for (int i = 0; i < static_cast<int>(items.size()); ++i) {
            ImGui::PushID(i);
            const ImVec2 at = ImGui::GetCursorScreenPos();
            const bool clicked = ImGui::InvisibleButton("##item", ImVec2(w, h));
            const auto [hover, press] = hoverPress();
            handCursorWhileHovered();
            const ImVec2 max(at.x + w, at.y + h);
            if (i == selected) {
                list->AddRectFilled(at, max, grey(66, 255));
            } else if (hover > 0) {
                list->AddRectFilled(at, max, grey(66, roundInt(clamp01(hover) * 255.0f)));
            }
            if (press > 0) list->AddRectFilled(at, max, IM_COL32(0, 0, 0, roundInt(clamp01(press) * kPressOverlayAlpha)));
            // Leaves 26 units free on the right, where the check mark of the selected row begins.
            drawText(list, at.x + 10.0f * s, textTopCentred(at.y, h), kWhite, ellipsize(items[i], w - 36.0f * s, kTextSize),
                     kTextSize);
            if (i == selected) drawIcon(list, at.x + w - 18.0f * s, at.y + h * 0.5f, kIconCheck, kAccent, kIconSize);
            if (clicked) {
                picked = i;
                // Only asks ImGui to close. The remaining rows are still drawn and endPopover
                // still takes its copy, from which the closing fade is made.
                ImGui::CloseCurrentPopup();
            }
            ImGui::PopID();
        }
        endPopover();
    }
    ImGui::PopStyleVar();
    return picked;
}

}  // namespace tarvel::gui
