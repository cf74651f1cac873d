/*
 * Draws the loading splash and its hand-over to the interface. While visible is set, draw works
 * out the logo's opacity from the clock and stores it in logoAlpha and logoPulse. After
 * beginFadeOut, drawFadeOut multiplies those stored values by its own curve, so the logo leaves
 * from whatever brightness it last had. Both paint through drawLogo, one behind the interface and
 * the other in front of it.
 */
#include "gui/splash.h"

#include <algorithm>
#include <cmath>

#include <imgui.h>

#include "gui/fonts.h"
#include "gui/theme.h"

namespace tarvel::gui {
namespace {

constexpr double kBlankSeconds = 0.3;   // nothing at first: quick loads never flash the logo
constexpr double kFadeInSeconds = 0.45;
constexpr double kBreathPeriod = 2.4;
constexpr float kBreathLow = 0.72f;
constexpr double kVeilSeconds = 0.3;
constexpr double kLogoOutSeconds = 0.16;
constexpr float kLogoHeightFactor = 2.0f;
constexpr float kLogoLiftPx = 14.0f;
constexpr float kMessageGapPx = 22.0f;
constexpr float kMessageSize = 14.0f;
constexpr double kPi = 3.14159265358979323846;

float cube(float x) { return x * x * x; }

}  // namespace

// The message follows textAlpha and the logo follows logoAlphaNow, so the text stays steady while
// the logo breathes. A textAlpha of zero skips both.
void SplashScreen::drawLogo(ImDrawList* list, float textAlpha, float logoAlphaNow) const {
    if (list == nullptr || textAlpha <= 0.0f) return;
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    const float cx = vp->Pos.x + vp->Size.x / 2;
    const float cy = vp->Pos.y + vp->Size.y / 2;
    const float s = uiScale();
    const ImVec2 size = logoSize(kLogoHeightFactor);
    const float top = cy - size.y / 2 - kLogoLiftPx * s;
    drawLogoTinted(list, cx - size.x / 2, top, logoAlphaNow, kLogoHeightFactor);
    if (message.empty()) return;
    const ImVec2 text = measureText(message, kMessageSize);
    const int a = static_cast<int>(std::lround(std::clamp(textAlpha, 0.0f, 1.0f) * 128.0f));
    drawText(list, std::floor(cx - text.x / 2), std::floor(top + size.y + kMessageGapPx * s), IM_COL32(255, 255, 255, a),
             message, kMessageSize);
}

void SplashScreen::draw(double now) {
    if (!visible) return;
    const double a = now - startTime - kBlankSeconds;
    if (a <= 0) {
        logoAlpha = logoPulse = 0.0f;
    } else {
        // Cubic ease-out: 0.225 s into the fade u is 0.5 and the alpha is already 1 - 0.125 =
        // 0.875.
        const float u = static_cast<float>(std::min(a / kFadeInSeconds, 1.0));
        logoAlpha = 1.0f - cube(1.0f - u);
        float pulse = 1.0f;
        // The cosine starts at its peak, so breathing takes over from 1.0 without a jump and
        // reaches the 0.72 low 1.2 s later.
        if (a > kFadeInSeconds)
            pulse = kBreathLow + (1.0f - kBreathLow) *
                                     static_cast<float>(0.5 + 0.5 * std::cos(2 * kPi * (a - kFadeInSeconds) / kBreathPeriod));
        logoPulse = logoAlpha * pulse;
        if (logoAlpha > 0.0f) shown = true;
    }
    drawLogo(ImGui::GetBackgroundDrawList(), logoAlpha, logoPulse);
}

void SplashScreen::beginFadeOut(double now) {
    visible = false;
    fading = true;
    fadeOutStart = now;
}

bool SplashScreen::drawFadeOut(double now) {
    if (!fading) return false;
    const double d = now - fadeOutStart;
    const float veil = d < 0 ? 1.0f : cube(1.0f - static_cast<float>(std::min(d / kVeilSeconds, 1.0)));
    if (veil <= 0.0f) {
        fading = false;
        return false;
    }
    ImDrawList* list = ImGui::GetForegroundDrawList();
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    const int a = static_cast<int>(std::lround(veil * 255.0f));
    list->AddRectFilled(vp->Pos, ImVec2(vp->Pos.x + vp->Size.x, vp->Pos.y + vp->Size.y), IM_COL32(44, 44, 44, a));
    // The logo's shorter curve ends at 0.16 s, when the veil still has an alpha of about 26, so
    // the logo is gone before the grey clears.
    const float f = d < 0 ? 1.0f : cube(1.0f - static_cast<float>(std::min(d / kLogoOutSeconds, 1.0)));
    drawLogo(list, f * logoAlpha, f * logoPulse);
    return true;
}

}  // namespace tarvel::gui
