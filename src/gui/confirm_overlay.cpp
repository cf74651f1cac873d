/*
 * Derives the whole confirmation sequence from the age of the frozen frame, so the animation keeps
 * no progress of its own. Until 0.85 s drawConfirmOverlay dims the video and lets drawHighlight
 * mark the code and grow a rectangle; from then on it draws the real card and accepts Enter.
 * Escape works throughout. UiState carries the card's transition and copy mark between frames, and
 * without a frame the card comes at once.
 */
#include "gui/confirm_overlay.h"

#include <GLFW/glfw3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "gui/code_card.h"
#include "gui/key_presses.h"
#include "gui/register_card.h"
#include "gui/screen_helpers.h"
#include "gui/theme.h"

namespace tarvel::gui {
namespace {

// Equals kDimTime + kGrowTime (0.55 + 0.3), so the rectangle reaches the card's size just as the
// card replaces it. Change the three together.
constexpr float kArmedAt = 0.85f;
constexpr float kDimTime = 0.55f;
constexpr float kDimAlpha = 110.0f;
constexpr float kPulsePeriod = 0.55f;
constexpr float kSettleAt = 0.18f;
constexpr float kScanRate = 3.2f;
constexpr float kGrowTime = 0.3f;
constexpr float kMinBox = 24.0f;
// Any age past kArmedAt would do: it skips the animation when there is no frame to animate.
constexpr double kNoFrameT = 999.0;

const ImU32 kGlow = IM_COL32(0, 205, 56, 115);
const ImU32 kGreen = IM_COL32(0, 205, 56, 255);

std::int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
// All overlay timing reads the clock through this pointer, so a test can replace it.
std::int64_t (*clockFn)() = &steadyMs;

int roundAlpha(float a) { return static_cast<int>(std::lround(std::clamp(a, 0.0f, 1.0f) * 255.0f)); }

// What the operator did with a code, in the log: support can tell a key that never arrived from one that did.
void say(const char* line) {
    std::fputs(line, stderr);
    std::fflush(stderr);
}
// Takes opacity on a scale of 0 to 255, unlike roundAlpha, which takes 0 to 1.
void dimVideo(ImDrawList* list, float alpha255) {
    const ImVec4 a = videoArea();
    list->AddRectFilled(ImVec2(a.x, a.y), ImVec2(a.x + a.z, a.y + a.w),
                        IM_COL32(0, 0, 0, static_cast<int>(std::lround(std::clamp(alpha255, 0.0f, 255.0f)))));
}

void drawHighlight(const ConfirmView& view, float t, const std::vector<CardRow>& rows) {
    const float s = uiScale();
    const PreviewPlacement& placement = currentPreviewPlacement();
    ImVec2 corners[4];
    float minX = 1e30f, minY = 1e30f, maxX = -1e30f, maxY = -1e30f;
    for (int i = 0; i < 4; ++i) {
        // The quad holds x and y in turn, so corner i sits at 2i and 2i + 1.
        corners[i] = previewToScreen(placement, ImVec2(view.quad[2 * i], view.quad[2 * i + 1]));
        minX = std::min(minX, corners[i].x);
        minY = std::min(minY, corners[i].y);
        maxX = std::max(maxX, corners[i].x);
        maxY = std::max(maxY, corners[i].y);
    }
    const float cx = (minX + maxX) * 0.5f, cy = (minY + maxY) * 0.5f;
    // A tiny code still gets a frame of at least 24 units a side.
    const float bw = std::max(maxX - minX, kMinBox * s), bh = std::max(maxY - minY, kMinBox * s);

    float k, p;
    const float fourPi = 4.0f * 3.14159265358979f;
    if (t < kSettleAt) {
        // Strength k falls from 1 to 0.55 over the first 0.18 s and then holds, so the two
        // branches meet without a jump.
        k = 1.0f - (t / kSettleAt) * 0.45f;
        p = std::sin(t / kPulsePeriod * fourPi) * 0.5f + 0.5f;
    } else {
        k = 0.55f;
        // The pulse makes two full sine waves in 0.55 s; capping the ratio at 1 then holds p at
        // 0.5.
        p = std::sin(std::min(t / kPulsePeriod, 1.0f) * fourPi) * 0.5f + 0.5f;
    }
    // The margin peaks near 16 units early on and settles at 10 * 0.5 * 0.55 + 6 = 8.75.
    const float m = (10.0f * p * k + 6.0f) * s;

    // The foreground list lies above the windows, so the outline is not darkened by the dimming
    // layer.
    ImDrawList* fg = ImGui::GetForegroundDrawList();
    const ImVec4 area = videoArea();
    fg->PushClipRect(ImVec2(area.x, area.y), ImVec2(area.x + area.z, area.y + area.w), true);
    for (int i = 0; i < 4; ++i) fg->AddLine(corners[i], corners[(i + 1) % 4], kGlow, 6.0f * s);
    fg->AddRect(ImVec2(cx - bw / 2 - m, cy - bh / 2 - m), ImVec2(cx + bw / 2 + m, cy + bh / 2 + m),
                IM_COL32(255, 255, 255, roundAlpha(std::min(0.12f + 0.2f * p, 1.0f))), 2.0f * s, 0, 2.0f * s);
    for (int i = 0; i < 4; ++i) {
        fg->AddLine(corners[i], corners[(i + 1) % 4], IM_COL32(255, 255, 255, 191), 2.0f * s);
        fg->AddLine(corners[i], corners[(i + 1) % 4], kGreen, 1.0f * s);
    }
    if (t >= kSettleAt) {
        const float phase = (t - kSettleAt) * kScanRate;
        // The fractional part of phase sends the line from top to bottom 3.2 times a second,
        // jumping back to the top each time.
        const float sy = minY + (maxY - minY) * (phase - std::floor(phase));
        fg->AddLine(ImVec2(minX - 8.0f * s, sy), ImVec2(maxX + 8.0f * s, sy), IM_COL32(255, 255, 255, 204), 2.0f * s);
    }
    // Ended before the rectangle below, which may grow past the video's edges.
    fg->PopClipRect();

    if (t >= kDimTime) {
        const float u = std::min((t - kDimTime) / kGrowTime, 1.0f);
        // Fast at first, slow at the end: halfway through, u = 0.5 already gives e = 0.875.
        const float e = 1.0f - (1.0f - u) * (1.0f - u) * (1.0f - u);
        // The rectangle grows into the card that follows: its body is measured for the rows it will
        // show, so it neither grows past the card nor leaves the card to snap to its height.
        lastCardBodyHeight() = cardBodyContentHeight(cardRect().width, rows);
        // Asked for again after the height was stored above, so the target has the height of the
        // coming card.
        const CardRect card = cardRect();
        const ImVec2 fromMin(cx - 18.0f * s, cy - 18.0f * s), fromMax(cx + 18.0f * s, cy + 18.0f * s);
        const ImVec2 toMin(card.x, card.y);
        // 88 and 87 are the header and footer heights of the code card.
        const ImVec2 toMax(card.x + card.width * s, card.y + 88.0f * s + card.bodyHeight + 87.0f * s);
        const ImVec2 rMin(fromMin.x + (toMin.x - fromMin.x) * e, fromMin.y + (toMin.y - fromMin.y) * e);
        const ImVec2 rMax(fromMax.x + (toMax.x - fromMax.x) * e, fromMax.y + (toMax.y - fromMax.y) * e);
        fg->AddRectFilled(rMin, rMax, IM_COL32(44, 44, 44, roundAlpha(0.25f + 0.75f * e)), 2.0f * s);
        fg->AddRect(rMin, rMax, IM_COL32(0, 205, 56, roundAlpha((1.0f - e) * 0.75f)), 2.0f * s, 0, 2.0f * s);
    }
}

}  // namespace

std::int64_t overlayClockMs() { return clockFn(); }
// The replacement holds for the whole process; passing null brings the steady clock back.
void setOverlayClockForTesting(std::int64_t (*clock)()) { clockFn = clock != nullptr ? clock : &steadyMs; }

void drawConfirmOverlay(ScreenApp& app) {
    UiState& ui = uiState();
    const ConfirmView view = app.confirmOverlay();
    double t = kNoFrameT;
    // startMs must come from the same clock, or the age is meaningless.
    if (view.hasFrame && view.startMs > 0) t = static_cast<double>(overlayClockMs() - view.startMs) / 1000.0;
    const float tf = static_cast<float>(t);
    const bool armed = t >= kArmedAt;

    // Tested before Enter, so a rejection wins when both arrive in one frame.
    if (keyPressed(GLFW_KEY_ESCAPE)) {
        say("[ui] code rejected (Escape)\n");
        app.dismissConfirm();
        drawClosingOverlay(ui.confirmTransition);
        return;
    }
    // Enter is ignored before 0.85 s, so a code cannot be accepted before its card is due.
    if (armed && (keyPressed(GLFW_KEY_ENTER) || keyPressed(GLFW_KEY_KP_ENTER))) {
        say("[ui] code accepted (Enter)\n");
        app.confirm();
        drawClosingOverlay(ui.confirmTransition);
        return;
    }

    const std::string code = app.confirmCode();
    const bool ready = app.giisReady();
    // The result is read only once it is ready; until then the rows are built from an empty one.
    const giis::LookupResult result = ready ? app.giisResult() : giis::LookupResult{};
    const std::vector<CardRow> rows = buildCardRows(result, ready, !app.giisEnabled(), app.pawnshopMode());

    if (!armed) {
        // Repeated on each early frame, so the first armed frame finds the transition hidden and
        // runs the showing step once.
        ui.confirmTransition.setVisible(false);
        beginOverlayLayer("##confirm_layer");
        const float u = std::clamp(tf / kDimTime, 0.0f, 1.0f);
        // A smooth ramp: at 0.275 s, u = 0.5 gives half of 110, that is 55.
        dimVideo(ImGui::GetWindowDrawList(), (3.0f - 2.0f * u) * u * u * kDimAlpha);
        if (view.hasFrame && currentPreviewPlacement().valid) drawHighlight(view, tf, rows);
        ImGui::End();
        return;
    }

    if (!ui.confirmTransition.visible) {
        say("[ui] confirmation card shown\n");
        ui.confirmTransition.setVisible(true);
        // With a frame the growing rectangle already led the eye to the card: no second fade-in.
        if (view.hasFrame) ui.confirmTransition.shownAt = -1e9;
    }
    beginOverlayLayer("##confirm_layer");
    ImDrawList* list = ImGui::GetWindowDrawList();
    if (view.hasFrame) {
        // The same level at which the ramp ended, so the video does not flicker when the card
        // takes over.
        dimVideo(list, kDimAlpha);
    } else {
        const float a = ui.confirmTransition.alpha();
        if (a >= 0.0f) dimVideo(list, std::round(std::min(a, 1.0f) * kDimAlpha));
    }
    const CardRect rect = cardRect();
    beginFadePass(ui.confirmTransition);
    // The body draws in a child window and applies the fade itself, so this call must stay between
    // beginFadePass and endFadePass.
    const bool closeClicked = drawCodeCard("##confirm_card", code, rows, rect, &ui.confirmCopiedUntil);
    endFadePass();
    // Acted on after the card is drawn and without returning, so the End() below still closes the
    // layer.
    if (closeClicked) {
        say("[ui] code accepted (button)\n");
        app.confirm();
    }
    ImGui::End();
}

}  // namespace tarvel::gui
