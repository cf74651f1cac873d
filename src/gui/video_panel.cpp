/*
 * Draws the video column anew each frame, as one of three screens: camera help, a text about the
 * missing picture, or the picture with its layers. For a picture, placePreview first fills the
 * shared preview placement, and the search frame, outline and debug overlay then map frame
 * coordinates (0 to 1) to the screen through it. Drawing order is stacking order: the vignette
 * darkens those layers, while the foot controls and the recording badge come after it and stay
 * bright. The outline's animation and the picture's fade-in start are kept between frames. Sizes
 * are in UI units until multiplied by the UI scale.
 */
#include "gui/video_panel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "gui/fonts.h"
#include "gui/outline_animator.h"
#include "gui/screen_helpers.h"
#include "gui/theme.h"
#include "gui/widgets.h"
#include "platform/camera_privacy.h"

namespace tarvel::gui {
namespace {

constexpr float kTextSize = 14.0f;
constexpr float kTextMargin = 24.0f;     // units kept free on each side of a message
constexpr float kMaxTextWidth = 460.0f;  // units: longer lines read badly
// Limits the circles drawn per frame by the debug overlay. Its shown and weak counts come from the
// same loop, so they stop at this number too, while the "prod" figure does not.
constexpr std::size_t kMaxPeaks = 1500;
constexpr std::uint16_t kIconMinus = 0xE11C;
constexpr std::uint16_t kIconPlus = 0xE13D;
// The foot of the picture, in units: the status line's place, the zoom row's and its parts.
constexpr float kStatusLeft = 18.0f;
constexpr float kStatusFromBottom = 29.0f;
constexpr float kZoomRowFromBottom = 56.0f;
constexpr float kZoomRowWidth = 242.0f;
constexpr float kZoomButton = 40.0f;
constexpr float kZoomSliderLeft = 42.0f;
constexpr float kZoomSliderWidth = 158.0f;
constexpr float kZoomPlusLeft = 202.0f;
constexpr float kFootGap = 8.0f;  // kept free between the status line and a row that had to make room

constexpr ImU32 kWhite = colours::white;
constexpr ImU32 kMuted = colours::halfWhite;
const ImU32 kGreen = IM_COL32(0, 205, 56, 255);
constexpr ImU32 kAccent = colours::accent;

// One state for the process, kept between frames, so the outline can move on from its last corners
// and opacity instead of starting over in each frame.
OutlineAnimState& outlineState() {
    static OutlineAnimState state;
    return state;
}

// Multiplies the alpha the colour already has and leaves the other channels alone: alpha 255 with
// k 0.85 gives 216.75, rounded to 217. A k outside 0 to 1 is clamped, so the result cannot spill
// into the colour bits.
ImU32 scaleAlpha(ImU32 c, float k) {
    const float a = static_cast<float>((c >> IM_COL32_A_SHIFT) & 0xFF) * std::clamp(k, 0.0f, 1.0f);
    return (c & ~IM_COL32_A_MASK) | (static_cast<ImU32>(std::lround(a)) << IM_COL32_A_SHIFT);
}

// Corners of the registered outline. The pipeline's "crop" is the whole frame it was given, so the
// corners are already normalised to the frame.
bool frameQuad(const LocalizerDebug& d, ImVec2 out[4]) {
    // On false the output array is left untouched, so callers read it only after a true result.
    if (!d.quadValid || !d.quad || d.frameWidth <= 0 || d.frameHeight <= 0) return false;
    for (int i = 0; i < 4; ++i) {
        const auto& q = (*d.quad)[static_cast<std::size_t>(i)];
        out[i] = ImVec2(q.x, q.y);
    }
    return true;
}

// Paragraphs wrapped to the panel, keeping a margin on both sides and a comfortable line length.
std::vector<MessageLine> wrappedToPanel(const std::vector<MessageLine>& paragraphs, ImVec4 panel) {
    const float s = uiScale();
    // At scale 1 a panel of 400 leaves 352 for the text, and one of 800 stops at 460. The floor of
    // 1 keeps the width positive in a panel narrower than its margins.
    const float width = std::max(std::min(panel.z - 2.0f * kTextMargin * s, kMaxTextWidth * s), 1.0f);
    std::vector<MessageLine> lines;
    for (const MessageLine& paragraph : paragraphs) {
        // An empty paragraph comes back from wrapLines as one empty line, which is how the blank
        // lines of the help texts survive wrapping.
        for (std::string& line : wrapLines(paragraph.text, width, kTextSize)) lines.push_back({std::move(line), paragraph.color});
    }
    return lines;
}

// Shows the wrapped help text with its buttons below. A non-zero privacy code gives two buttons
// side by side; code 0 gives only the recheck button, centred.
void drawHelpScreen(ScreenApp& app, ImDrawList* list, ImVec4 panel) {
    const float s = uiScale();
    const int code = app.cameraPrivacyState();
    const std::vector<MessageLine> lines = wrappedToPanel(cameraHelpParagraphs(code), panel);
    const float lh = 18.0f * s;
    drawCentredLines(list, panel, lines, 64.0f * s);
    // The 64 units reserved here and passed to drawCentredLines hold the 24 unit gap and the 40
    // unit button. With 6 lines in a panel 600 high at scale 1, the text starts at 214, the
    // buttons at 346, and they end at 386. Change the reserve, the line height or the button
    // height together, or the block leaves the centre.
    const float blockTop = panel.y + (panel.w - static_cast<float>(lines.size()) * lh - 64.0f * s) * 0.5f;
    const float by = blockTop + static_cast<float>(lines.size()) * lh + 24.0f * s;
    // Two buttons side by side keep the margins of a narrow column too (400 units in the smallest window).
    const float pairWidth = std::max(panel.z - 2.0f * kTextMargin * s - 2.0f * s, 2.0f) * 0.5f;
    // In a panel 400 wide at scale 1 the pair width is (400 - 48 - 2) / 2 = 175, so each button
    // shrinks from 200 to 175. The pair then runs from 24 to 376, with 2 pixels between the
    // buttons.
    const float bw = code != 0 ? std::min(200.0f * s, pairWidth) : 200.0f * s, bh = 40.0f * s;
    const float cx = panel.x + panel.z * 0.5f;
    float recheckX;
    if (code != 0) {
        const float left = cx - bw - 1.0f * s;
        list->AddRect(ImVec2(left, by), ImVec2(left + bw, by + bh), IM_COL32(56, 56, 56, 255), 2.0f * s, 0, 1.0f);
        // No settings page on Linux: the button opens the help page with the same steps in full.
        if (textButton("##privacy", left, by, bw, bh, "Открыть справку", kAccent)) {
            std::fputs("[ui] open camera privacy settings\n", stderr);
            app.openCameraPrivacySettings();
        }
        recheckX = cx + 1.0f * s;
    } else {
        recheckX = cx - bw * 0.5f;
    }
    list->AddRectFilled(ImVec2(recheckX, by), ImVec2(recheckX + bw, by + bh), IM_COL32(56, 56, 56, 255), 2.0f * s);
    // While a camera is being opened the button is disabled, so repeated clicks do not ask for
    // another connection on top of the running one.
    const bool opening = app.cameraOpening();
    ImGui::BeginDisabled(opening);
    if (textButton("##recheck", recheckX, by, bw, bh, "Проверить снова", kWhite)) {
        std::fputs("[ui] camera recheck requested\n", stderr);
        connectSelectedCamera(app);
    }
    ImGui::EndDisabled();
}

// Describes this frame's detection as a target, lets the animator ease the kept state towards it,
// and draws that state. valueA tells a registered outline (1) from a mere crop box (0), and valueB
// carries the confidence. The animator is called with an empty target as well, so it also runs on
// frames where nothing is found; drawing stops when it returns false.
void drawOutline(ScreenApp& app, ImDrawList* list, const PreviewPlacement& pp) {
    const float s = uiScale();
    OutlineTarget target{};
    // The debug overlay draws its own outline, so this one gets no new target while the overlay is
    // on or outside the scanning phase.
    if (app.scanPhase() == 0 && !app.locOverlay()) {
        const LocalizerOverlayView ov = app.localizerOverlayState();
        if (ov.debug && !ov.stale && ov.debug->frameWidth > 0 && ov.debug->frameHeight > 0) {
            const LocalizerDebug& d = *ov.debug;
            target.valueB = d.confidence;
            target.immediate = ov.decoded;
            ImVec2 q[4];
            if (frameQuad(d, q)) {
                target.found = true;
                for (int i = 0; i < 4; ++i) target.corners[i] = OutlinePoint{q[i].x, q[i].y};
                target.valueA = 1.0f;
            } else if (d.cropWidth > 0 && d.cropHeight > 0 && d.confidence >= 0.1f) {
                // Without a registered outline the crop rectangle stands in, turned from pixels
                // into shares of the frame: a crop at x 160, 320 wide, in a frame of 1280 runs
                // from 0.125 to 0.375. The corners go round the rectangle, because the drawing
                // joins each to the next and any other order would cross the edges.
                const float fw = static_cast<float>(d.frameWidth), fh = static_cast<float>(d.frameHeight);
                const float x0 = d.cropX / fw, y0 = d.cropY / fh;
                const float x1 = (d.cropX + d.cropWidth) / fw, y1 = (d.cropY + d.cropHeight) / fh;
                target.found = true;
                target.corners[0] = OutlinePoint{x0, y0};
                target.corners[1] = OutlinePoint{x1, y0};
                target.corners[2] = OutlinePoint{x1, y1};
                target.corners[3] = OutlinePoint{x0, y1};
                target.valueA = 0.0f;
            }
        }
    }
    OutlineTuning tuning;
    tuning.cornerTau = 0.13f;
    tuning.appearTau = 0.1f;
    tuning.disappearTau = 0.22f;
    tuning.valueTau = 0.11f;
    tuning.phaseSpeed = 26.0f;
    tuning.holdTime = 0.4f;
    tuning.stableRadius = 0.5f;
    OutlineAnimState& st = outlineState();
    if (!animateDetectionOutline(st, target, ImGui::GetIO().DeltaTime, tuning)) return;
    ImVec2 c[4];
    // The state holds frame coordinates and is mapped only now, so the outline keeps to the
    // picture when the zoom or the panel changes during an animation.
    for (int i = 0; i < 4; ++i) c[i] = previewToScreen(pp, ImVec2(st.corners[i].x, st.corners[i].y));
    // Confidence 0.1 gives white, 0.45 the halfway colour and 0.8 or more full green. The maximum
    // with valueA makes a registered outline green whatever its confidence.
    float t = std::clamp((st.valueB - 0.1f) / 0.7f, 0.0f, 1.0f);
    t = std::max(t, st.valueA);
    const ImU32 colour = mixColour(kWhite, kGreen, t);
    const float a = (1.0f - st.valueA) * st.alpha;
    if (a > 0.01f) {
        for (int i = 0; i < 4; ++i)
            drawDashedLine(list, c[i], c[(i + 1) % 4], scaleAlpha(colour, std::min(1.0f, 0.85f * a)), 2.0f * s,
                           9.0f * s, 7.0f * s, st.phase);
    }
    const float b = st.alpha * st.valueA;
    if (b > 0.01f) {
        // The wide faint edges go down as a full round before the thin ones, so the glow of one
        // edge never covers the sharp line of its neighbour.
        for (int i = 0; i < 4; ++i) list->AddLine(c[i], c[(i + 1) % 4], scaleAlpha(colour, std::min(1.0f, 0.18f * b)), 6.0f * s);
        for (int i = 0; i < 4; ++i) list->AddLine(c[i], c[(i + 1) % 4], scaleAlpha(colour, std::min(1.0f, 0.95f * b)), 2.0f * s);
    }
}

void drawLocalizerOverlay(ScreenApp& app, ImDrawList* list, const PreviewPlacement& pp, const NamedTexture& map,
                          ImVec4 panel) {
    if (!app.locOverlay()) return;
    // The shared pointer is held until the function returns, which keeps the data alive behind the
    // reference taken from it below.
    const std::shared_ptr<const LocalizerDebug> dp = app.localizerDebug();
    if (!dp || dp->frameWidth <= 0 || dp->frameHeight <= 0) return;
    const LocalizerDebug& d = *dp;
    const UiState& ui = uiState();
    // Too few peaks hide the whole overlay, the map and the text line included.
    if (d.peakCount < ui.minPeaks) return;
    const float s = uiScale();
    const float fw = static_cast<float>(d.frameWidth), fh = static_cast<float>(d.frameHeight);
    const ImVec2 p0 = previewToScreen(pp, ImVec2(d.cropX / fw, d.cropY / fh));
    const ImVec2 p1 = previewToScreen(pp, ImVec2((d.cropX + d.cropWidth) / fw, (d.cropY + d.cropHeight) / fh));
    // Sorted by coordinate, because a picture turned by 180 degrees maps the crop's top left
    // corner to the bottom right.
    const ImVec2 rMin(std::min(p0.x, p1.x), std::min(p0.y, p1.y)), rMax(std::max(p0.x, p1.x), std::max(p0.y, p1.y));
    if (map.id != 0) {
        // The map covers the aligned crop it was computed on, which the frame may hold turned: it is
        // laid on the crop's corners, and mapping the corners turns it with the picture.
        const int alpha = static_cast<int>(std::lround(std::clamp(ui.mapOpacity, 0.0f, 1.0f) * 255.0f));
        ImVec2 c[4];
        for (int i = 0; i < 4; ++i) {
            const cv::Point2f& q = d.heatmapCorners[static_cast<std::size_t>(i)];
            c[i] = previewToScreen(pp, ImVec2(q.x, q.y));
        }
        list->AddImageQuad(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(map.id)), c[0], c[1], c[2], c[3],
                           ImVec2(0, 0), ImVec2(1, 0), ImVec2(1, 1), ImVec2(0, 1), IM_COL32(255, 255, 255, alpha));
    }
    list->AddRect(rMin, rMax, IM_COL32(120, 130, 150, 90), 0.0f, 0, 1.0f);
    int shown = 0, weak = 0;
    const std::size_t n = std::min(d.points.size(), kMaxPeaks);
    for (std::size_t i = 0; i < n; ++i) {
        // Points beyond the end of the heat list count as full strength, so lists of different
        // length cannot cause a read past the end.
        const float v = i < d.heat.size() ? d.heat[i] : 1.0f;
        if (v < ui.peakCutoff) continue;
        ++shown;
        const bool isWeak = v < d.overlayPeakThr;
        if (isWeak) ++weak;
        // Strength sets the opacity from a floor of 0.3: a value of 0.5 gives 0.65, and 1 or more
        // gives 1. With a cutoff above 1, each peak that passes is drawn opaque.
        const float a = ui.peakCutoff <= 1.0f ? (v <= 0 ? 0.3f : std::min(v, 1.0f) * 0.7f + 0.3f) : 1.0f;
        // Weak peaks are pink; the others are turquoise once an outline is registered and orange
        // until then.
        const ImU32 base = isWeak ? IM_COL32(235, 80, 140, 255)
                                  : (d.quadValid ? IM_COL32(64, 224, 208, 255) : IM_COL32(255, 176, 32, 255));
        list->AddCircleFilled(previewToScreen(pp, ImVec2(d.points[i].x, d.points[i].y)), (isWeak ? 1.8f : 2.5f) * s,
                              scaleAlpha(base, a), 8);
    }
    ImVec2 q[4];
    if (frameQuad(d, q)) {
        ImVec2 c[4];
        for (int i = 0; i < 4; ++i) c[i] = previewToScreen(pp, q[i]);
        for (int i = 0; i < 4; ++i) list->AddLine(c[i], c[(i + 1) % 4], IM_COL32(255, 113, 0, 217), 2.0f * s);
        // An index outside 0 to 3 draws no ring, which also guards the array access.
        if (d.lCorner >= 0 && d.lCorner < 4) list->AddCircle(c[d.lCorner], 7.0f * s, kAccent, 24, 2.5f * s);
    }
    char text[192];
    const char* name = d.className.empty() ? "?" : d.className.c_str();
    // The line ends with the grid size and corner when registration worked, else with the reason
    // it did not. snprintf stops at the buffer's size, so a long name or reason is cut.
    if (d.quadValid) {
        std::snprintf(text, sizeof text, "%s %.2f | prod=%d (thr %.2f) показано=%d слабых=%d | reg=OK %dx%d L=%d", name,
                      static_cast<double>(d.confidence), d.peakCount, static_cast<double>(d.overlayPeakThr), shown, weak,
                      d.cols, d.rows, d.lCorner);
    } else {
        std::snprintf(text, sizeof text, "%s %.2f | prod=%d (thr %.2f) показано=%d слабых=%d | reg=FAIL(%s)", name,
                      static_cast<double>(d.confidence), d.peakCount, static_cast<double>(d.overlayPeakThr), shown, weak,
                      d.reason.empty() ? "-" : d.reason.c_str());
    }
    // The backing starts 60 units below the panel's top, clear of the recording badge, which ends
    // at 56.
    const float tx = panel.x + 12.0f * s, ty = panel.y + 64.0f * s;
    const ImVec2 size = measureText(text, kTextSize);
    list->AddRectFilled(ImVec2(tx - 6.0f * s, ty - 4.0f * s), ImVec2(tx + size.x + 6.0f * s, ty + size.y + 4.0f * s),
                        IM_COL32(0, 0, 0, 160), 2.0f * s);
    drawText(list, tx, ty, d.quadValid ? kGreen : kAccent, text, kTextSize);
}

// Draws one gradient strip. ImGui takes the corner colours clockwise from the upper left, so a
// pair on the first two corners fades from top to bottom, and the other arrangement from left to
// right. outerFirst puts the `outer` alpha at the top or left end.
void vignetteBand(ImDrawList* list, ImVec2 a, ImVec2 b, bool vertical, int outer, int inner, bool outerFirst) {
    const ImU32 co = IM_COL32(20, 20, 20, outer), ci = IM_COL32(20, 20, 20, inner);
    const ImU32 first = outerFirst ? co : ci, second = outerFirst ? ci : co;
    if (vertical) {
        list->AddRectFilledMultiColor(a, b, first, first, second, second);
    } else {
        list->AddRectFilledMultiColor(a, b, first, second, second, first);
    }
}

// Each edge fades in two linear strips that share an alpha where they meet, steep outside and
// gentle inside. At scale 1 the bottom goes from 190 to 67 over its last 60 pixels and from 67 to
// 0 over the 60 above. If the shared values differ, a visible line appears at the joint. The side
// strips run the full height, so the corners get darker than the edges.
void drawVignette(ImDrawList* list, ImVec4 p) {
    const float s = uiScale();
    const float x0 = p.x, y0 = p.y, x1 = p.x + p.z, y1 = p.y + p.w;
    const float bot = 120.0f * s, top = 88.0f * s, side = 56.0f * s;
    vignetteBand(list, ImVec2(x0, y1 - bot / 2), ImVec2(x1, y1), true, 190, 67, false);
    vignetteBand(list, ImVec2(x0, y1 - bot), ImVec2(x1, y1 - bot / 2), true, 67, 0, false);
    vignetteBand(list, ImVec2(x0, y0), ImVec2(x1, y0 + top / 2), true, 190, 67, true);
    vignetteBand(list, ImVec2(x0, y0 + top / 2), ImVec2(x1, y0 + top), true, 67, 0, true);
    vignetteBand(list, ImVec2(x0, y0), ImVec2(x0 + side / 2, y1), false, 105, 38, true);
    vignetteBand(list, ImVec2(x0 + side / 2, y0), ImVec2(x0 + side, y1), false, 38, 0, true);
    vignetteBand(list, ImVec2(x1 - side / 2, y0), ImVec2(x1, y1), false, 105, 38, false);
    vignetteBand(list, ImVec2(x1 - side, y0), ImVec2(x1 - side / 2, y1), false, 38, 0, false);
}

}  // namespace

std::vector<MessageLine> videoStateLines(ScreenApp& app) {
    const UiState& ui = uiState();
    // A clip stands in for the camera: until its first frame is up, no camera news applies.
    if (app.isFileSourceOpen()) return {};
    if (app.isCameraLost()) return {{"Камера отключена", kWhite}, {"Переподключение…", kMuted}};
    if (app.cameraOpening()) return {{"Подключение камеры…", kMuted}};
    // The first matching state wins: a lost camera or one being opened hides this message, and
    // this one hides the camera states below.
    if (const std::string failed = app.failedFile(); !failed.empty()) {
        return {{"Не удалось открыть файл", kWhite},
                {std::filesystem::path(failed).filename().string(), kMuted},
                {"Проверьте, что файл есть и это видео", kMuted}};
    }
    if (ui.cameras.empty()) return {{"Камера не найдена", kMuted}};
    // Cameras are listed, but neither a path nor a name of a connected one is recorded.
    if (ui.connectedCameraPath.empty() && ui.connectedCameraName.empty())
        return {{"Микроскоп не найден", kWhite}, {"Подключите микроскоп или выберите камеру в настройках", kMuted}};
    return {{"Камера не подключена", kMuted}};
}

// The machine-wide denial is tested first, because each other non-zero code gets the group advice.
// Zero means no privacy block is reported, so the text turns to other causes, and drawHelpScreen
// leaves out the help button.
std::vector<MessageLine> cameraHelpParagraphs(int privacyCode) {
    if (privacyCode == platform::kCameraDeniedMachine) {
        return {{"Система не даёт программе открыть камеру", kWhite},
                {"", kWhite},
                {"Доступ к камере закрыт правилами безопасности этого компьютера. Попросите администратора "
                 "разрешить программе камеру, затем нажмите «Проверить снова».",
                 kMuted}};
    }
    if (privacyCode != 0) {
        return {{"Нет прав на камеру", kWhite},
                {"", kWhite},
                {"Ваша учётная запись не входит в группу video.", kMuted},
                {"Добавьте её командой", kMuted},
                {"sudo usermod -aG video $USER", kWhite},
                {"и войдите в систему заново.", kMuted},
                {"", kWhite},
                {"Для кнопки снимка на микроскопе установите правило udev из папки packaging программы "
                 "(70-ledra-camera.rules) — подробно в справке.",
                 kMuted}};
    }
    return {{"Камера не отдаёт изображение", kWhite},
            {"", kWhite},
            {"Камерой может пользоваться другая программа — видеозвонок или браузер. Закройте её и нажмите "
             "«Проверить снова».",
             kMuted},
            {"Проверьте, не закрыт ли объектив шторкой или крышкой.", kMuted},
            {"Не помогло — переподключите камеру и откройте программу снова.", kMuted}};
}

// Works only from its arguments, without ImGui calls. Example at scale 1 with a text of 130 by 14
// in a panel 600 high at the origin: the status line sits at (18, 571). At width 1000 the row
// starts at 379, clear of the text, and stays at y 544. At width 400 it would start at 79, over
// the text, so it rises to 571 - 8 - 40 = 523.
VideoFootLayout layoutVideoFoot(float x, float y, float width, float height, float s, ImVec2 statusText) {
    VideoFootLayout foot;
    const float bottom = y + height;
    foot.statusMaxWidth = std::max(width - 2.0f * kStatusLeft * s, 1.0f);
    // The width is capped as the drawn text will be, so the overlap test below works with what is
    // visible and not with the uncut text.
    foot.status = ImVec4(x + kStatusLeft * s, bottom - kStatusFromBottom * s, std::min(statusText.x, foot.statusMaxWidth),
                         statusText.y);
    const float left = std::floor((width - kZoomRowWidth * s) / 2 + x);
    const float h = kZoomButton * s;
    float rowY = bottom - kZoomRowFromBottom * s;
    // The text runs from the left: the row is clear of it when it starts after the text's end, or
    // when the two bands do not meet.
    const float gap = kFootGap * s;
    const bool clearBeside = foot.status.x + foot.status.z + gap <= left;
    const bool bandsMeet = rowY < foot.status.y + foot.status.w + gap && rowY + h + gap > foot.status.y;
    if (!clearBeside && bandsMeet) rowY = std::floor(foot.status.y - gap - h);
    foot.zoomMinus = ImVec4(left, rowY, h, h);
    foot.zoomSlider = ImVec4(left + kZoomSliderLeft * s, rowY, kZoomSliderWidth * s, h);
    foot.zoomPlus = ImVec4(left + kZoomPlusLeft * s, rowY, h, h);
    return foot;
}

void renderVideoPanel(ScreenApp& app, std::uint64_t previewTexture, int frameWidth, int frameHeight,
                      const NamedTexture& locMap, float x, float y, float width, float height) {
    const float s = uiScale();
    PreviewPlacement& pp = currentPreviewPlacement();
    // Cleared before the early returns, so a frame without a picture does not leave the last
    // frame's placement in the shared object.
    pp = PreviewPlacement{};
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec4 panel(x, y, width, height);
    list->AddRectFilled(ImVec2(x, y), ImVec2(x + width, y + height), IM_COL32(30, 30, 30, 255));
    if (cameraAccessBlocked(app)) {
        drawHelpScreen(app, list, panel);
        return;
    }
    if (previewTexture == 0 || !(app.isCameraOpen() || app.isFileSourceOpen()) || frameWidth < 1 || frameHeight < 1) {
        // Resets the fade, so the next picture to arrive fades in from the start.
        uiState().previewFadeStart = -1;
        drawCentredLines(list, panel, wrappedToPanel(videoStateLines(app), panel), 0.0f);
        return;
    }

    UiState& ui = uiState();
    // The zoom is clamped here for all uses below; the slider's mapping relies on the range 1 to
    // 3.
    const float zoom = std::clamp(app.zoom(), 1.0f, 3.0f);
    pp = placePreview(zoom, app.focusWheelTop(), frameWidth, frameHeight, panel);
    const ImVec2 shown = pp.size;
    // Passes on the share of the frame that is visible on each axis: at zoom 2, with a frame
    // shaped like the panel, 0.5 by 0.5.
    app.setDetRegionScale(pp.uv1.x - pp.uv0.x, pp.uv1.y - pp.uv0.y);

    const double now = ImGui::GetTime();
    if (ui.previewFadeStart < 0) ui.previewFadeStart = now;
    const double since = now - ui.previewFadeStart;
    // A cubic ease-out over a quarter of a second: 0.125 s after the first picture the opacity is
    // 1 - 0.5^3 = 0.875.
    const float fade = since < 0 ? 0.0f : static_cast<float>(1.0 - std::pow(1.0 - std::min(4.0 * since, 1.0), 3.0));

    // Keeps the picture, the outlines and the controls inside the column. Each path from here has
    // to reach the matching pop.
    list->PushClipRect(ImVec2(x, y), ImVec2(x + width, y + height), true);
    list->AddImage(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(previewTexture)),
                   ImVec2(pp.image.x, pp.image.y), ImVec2(pp.image.x + shown.x, pp.image.y + shown.y),
                   ImVec2(pp.drawUv.x, pp.drawUv.y), ImVec2(pp.drawUv.z, pp.drawUv.w),
                   IM_COL32(255, 255, 255, static_cast<int>(std::lround(255.0f * fade))));

    const bool scanning = app.scanPhase() == 0;
    if (scanning) {
        const auto [fx, fy] = app.searchRegion();
        const ImVec4 r = searchFrameRect(pp, fx, fy);
        const float lx = r.x, ty = r.y, rx = r.z, by = r.w;
        const float th = std::max(1.0f, s);
        drawDashedLine(list, ImVec2(lx, ty), ImVec2(rx, ty), kGreen, th, 6.0f * s, 4.0f * s, 0.0f);
        drawDashedLine(list, ImVec2(rx, ty), ImVec2(rx, by), kGreen, th, 6.0f * s, 4.0f * s, 0.0f);
        drawDashedLine(list, ImVec2(rx, by), ImVec2(lx, by), kGreen, th, 6.0f * s, 4.0f * s, 0.0f);
        drawDashedLine(list, ImVec2(lx, by), ImVec2(lx, ty), kGreen, th, 6.0f * s, 4.0f * s, 0.0f);
    }
    drawOutline(app, list, pp);
    drawLocalizerOverlay(app, list, pp, locMap, panel);
    drawVignette(list, panel);

    if (scanning) {
        const std::int64_t ms = app.msSinceLastCode();
        // A decoded code replaces the search text for 1.5 seconds, and only while recording.
        const std::string last = app.isRecording() && ms >= 0 && ms < 1500 ? app.lastCode() : std::string();
        const std::string status = last.empty() ? std::string("Поиск DataMatrix…") : "✓ " + last;
        // The layout gets the size of the uncut text and caps it; the same cap then shortens the
        // string.
        const VideoFootLayout foot = layoutVideoFoot(x, y, width, height, s, measureText(status, kTextSize));
        drawText(list, foot.status.x, foot.status.y, last.empty() ? kWhite : kGreen,
                 ellipsize(status, foot.statusMaxWidth, kTextSize), kTextSize);
        const float rowY = foot.zoomMinus.y;
        const float left = foot.zoomMinus.x;
        IconButtonStyle zoomStyle;
        zoomStyle.idleColour = IM_COL32(56, 56, 56, 128);
        zoomStyle.hoverColour = IM_COL32(56, 56, 56, 255);
        zoomStyle.iconColour = kWhite;
        zoomStyle.size = kZoomButton;
        // Steps from the clamped value. A request beyond the range, such as 3.1 from 3.0, is drawn
        // as 3 through the clamp above.
        if (iconButton("##zoom_minus", left, rowY, kIconMinus, "Отдалить", zoomStyle)) app.setZoom(zoom - 0.1f);
        SliderStyle sliderStyle;
        sliderStyle.background = IM_COL32(56, 56, 56, 128);
        sliderStyle.thumbColour = kWhite;
        sliderStyle.thumbHoverColour = kWhite;
        // A negative marker means the slider draws no tick.
        sliderStyle.marker = -1.0f;
        // The slider works in 0 to 1 and the zoom in 1 to 3: zoom 1.5 is position 0.25, and 2 *
        // 0.25 + 1 leads back to 1.5.
        float v = (zoom - 1.0f) / 2.0f;
        // The position is already in pixels, but the width goes in as UI units, because the slider
        // multiplies it by the scale itself.
        if (slider("##zoom", foot.zoomSlider.x, rowY, kZoomSliderWidth, &v, sliderStyle)) app.setZoom(2.0f * v + 1.0f);
        if (iconButton("##zoom_plus", foot.zoomPlus.x, rowY, kIconPlus, "Приблизить", zoomStyle)) app.setZoom(zoom + 0.1f);
    }
    list->PopClipRect();

    if (app.isRecording()) {
        const char* label = "Запись";
        const float bx = x + 64.0f * s, by = y + 16.0f * s, bh = 40.0f * s;
        // The text starts 24 units in, after the dot, so 34 units around it leave 10 free on the
        // right.
        const float bw = 34.0f * s + measureText(label, kTextSize).x;
        list->AddRectFilled(ImVec2(bx, by), ImVec2(bx + bw, by + bh), IM_COL32(56, 56, 56, 128), 2.0f * s);
        // Swings between 0.1 and 1.0 about every 1.6 seconds, so the dot never vanishes
        // completely.
        const float pulse = std::clamp(0.55f + 0.45f * static_cast<float>(std::sin(4.0 * now)), 0.0f, 1.0f);
        drawDot(list, bx + 14.0f * s, by + 20.0f * s, IM_COL32(255, 0, 0, static_cast<int>(std::lround(pulse * 255.0f))), 8.0f);
        drawText(list, bx + 24.0f * s, by + (bh - measureText(label, kTextSize).y) * 0.5f, kWhite, label, kTextSize);
    }
}

// Scales the frame until it covers the panel, then cuts the overhang evenly through texture
// coordinates. A frame of 1920 by 1080 in a panel of 800 by 900 at zoom 1 scales to 1600 by 900;
// half the width is over, so x runs from 0.25 to 0.75. At zoom 2 the cuts are 0.375 and 0.25 on
// each side.
PreviewPlacement placePreview(float zoom, bool rotated180, int frameWidth, int frameHeight, ImVec4 panel) {
    PreviewPlacement pp;
    const float width = panel.z, height = panel.w;
    // Divides by the frame size, so both sides must be at least 1; renderVideoPanel checks that
    // before the call.
    const float fit = std::max(width / frameWidth, height / frameHeight);
    const ImVec2 scaled(frameWidth * zoom * fit, frameHeight * zoom * fit);
    const ImVec2 shown(std::min(scaled.x, width), std::min(scaled.y, height));
    const ImVec2 offset((width - shown.x) * 0.5f, (height - shown.y) * 0.5f);
    const float cropX = (scaled.x - shown.x) / scaled.x * 0.5f;
    const float cropY = (scaled.y - shown.y) / scaled.y * 0.5f;
    pp.valid = true;
    pp.hasImage = true;
    pp.rotated180 = rotated180;
    pp.uv0 = ImVec2(cropX, cropY);
    pp.uv1 = ImVec2(1.0f - cropX, 1.0f - cropY);
    // Swapping the two texture corners flips both axes, which is a turn by 180 degrees. uv0 and
    // uv1 stay in upright order, so their difference remains the visible share.
    pp.drawUv = rotated180 ? ImVec4(pp.uv1.x, pp.uv1.y, pp.uv0.x, pp.uv0.y) : ImVec4(pp.uv0.x, pp.uv0.y, pp.uv1.x, pp.uv1.y);
    pp.panel = panel;
    pp.origin = ImVec2(panel.x, panel.y);
    pp.offset = offset;
    pp.size = shown;
    pp.image = ImVec4(panel.x + offset.x, panel.y + offset.y, shown.x, shown.y);
    return pp;
}

// The corners are sorted after mapping, since a turned picture returns them reversed, and then
// clamped. In a panel 800 wide showing 0.25 to 0.75 of the frame, a region of 0.6 reaches past
// both sides, and its edges stop at 1 and 799.
ImVec4 searchFrameRect(const PreviewPlacement& pp, float fractionX, float fractionY) {
    const ImVec2 a = previewToScreen(pp, ImVec2(0.5f - fractionX / 2, 0.5f - fractionY / 2));
    const ImVec2 b = previewToScreen(pp, ImVec2(0.5f + fractionX / 2, 0.5f + fractionY / 2));
    const ImVec4& p = pp.panel;
    return ImVec4(std::max(std::min(a.x, b.x), p.x + 1.0f), std::max(std::min(a.y, b.y), p.y + 1.0f),
                  std::min(std::max(a.x, b.x), p.x + p.z - 1.0f), std::min(std::max(a.y, b.y), p.y + p.w - 1.0f));
}

}  // namespace tarvel::gui
