/*
 * Draws the update prompt over the video area and drives the update from its buttons. Each frame
 * reads the manager's stage once; that stage decides whether the card appears and which footer it
 * gets: two buttons, a progress bar, an install notice or an error button. Button clicks call the
 * manager or set the dismissed flag, and their effect on the layout shows on a later frame. Two
 * process-wide flags keep a dismissed card closed and limit installation to one attempt.
 */
#include "gui/update_dialog.h"

#include <algorithm>
#include <cmath>

#include "gui/fonts.h"
#include "gui/update_notes.h"
#include "gui/screen_helpers.h"
#include "gui/theme.h"
#include "gui/widgets.h"

namespace tarvel::gui {
namespace {

constexpr float kCardWidth = 408.0f;
constexpr float kHeader = 88.0f;
constexpr float kFooter = 89.0f;
constexpr float kDimAlpha = 110.0f;

constexpr ImU32 kWhite = colours::white;
constexpr ImU32 kMuted = colours::halfWhite;
constexpr ImU32 kHair = colours::hairline;
constexpr ImU32 kAccent = colours::accent;

}  // namespace

// Lives as long as the process. The dialog code only sets it to true; the returned reference lets
// a caller clear it.
bool& updateDialogDismissed() {
    static bool dismissed = false;
    return dismissed;
}

bool& updateInstallAttempted() {
    static bool attempted = false;
    return attempted;
}

void renderUpdateDialog(ScreenApp& app) {
    UpdateView* manager = app.updateManager();
    if (manager == nullptr) return;
    UiState& ui = uiState();
    const UpdateStage state = manager->state();
    // The prompt is first marked as shown in the available stage. Without that mark the next test
    // returns, so a download or an error alone doesn't open the dialog.
    if (state == UpdateStage::available && !manager->promptShown()) manager->markPromptShown();
    if (!manager->promptShown()) return;
    const bool showing = state == UpdateStage::available || state == UpdateStage::downloading ||
                         state == UpdateStage::ready || state == UpdateStage::error;
    // Dismissed or in a stage without a card: the transition goes to the closing overlay on each
    // such frame, and nothing below runs.
    if (updateDialogDismissed() || !showing) {
        drawClosingOverlay(ui.updateDialogTransition);
        return;
    }
    ui.updateDialogTransition.setVisible(true);
    const std::vector<CardRow> rows = buildUpdateNoteRows(manager->notes());
    const std::string version = manager->version();

    if (!beginOverlayLayer("##update_layer")) {
        // ImGui requires End for each Begin, even when the window has nothing to draw. This exit
        // comes before beginFadePass, so no fade pass is left open.
        ImGui::End();
        return;
    }
    const float s = uiScale();
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec4 area = videoArea();
    const float a = ui.updateDialogTransition.alpha();
    // The backdrop is drawn before the fade pass opens and takes the transition's alpha by hand:
    // 0.5 gives 55, and full alpha gives 110 of 255.
    const int dim = a < 0 ? 0 : static_cast<int>(std::lround(std::min(a, 1.0f) * kDimAlpha));
    list->AddRectFilled(ImVec2(area.x, area.y), ImVec2(area.x + area.z, area.y + area.w), IM_COL32(0, 0, 0, dim));

    beginFadePass(ui.updateDialogTransition);
    // Like the code card, the dialog keeps inside the video column, which is narrower than the card at
    // the narrowest window.
    const float cardWidth = std::min(kCardWidth, std::max(area.z / s - 32.0f, 1.0f));
    const CardRect rect = placeCard(area, kFooter * s, cardWidth);
    const float x = rect.x, y = rect.y, b = rect.bodyHeight;
    // cardWidth is in unscaled units and w in pixels. A video area 800 px wide at scale 2 gives a
    // cardWidth of 368 and a w of 736.
    const float w = cardWidth * s;
    // The left button gets this half and the right one the rest minus a pixel for the divider: at
    // scale 1 a 408 px card splits into 204, 1 and 203.
    const float half = std::floor(cardWidth * 0.5f);
    const float bottom = y + (kHeader + kFooter) * s + b;
    drawSoftShadow(list, ImVec2(x, y), ImVec2(x + w, bottom), 2.0f * s, 1.0f);
    list->AddRectFilled(ImVec2(x, y), ImVec2(x + w, bottom), IM_COL32(44, 44, 44, 255), 2.0f * s);

    const std::string title = "Новая версия " + version;
    const ImVec2 ts = measureTextBold(title, 24.0f);
    drawTextBold(list, x + 32.0f * s, y + (kHeader * s - ts.y) * 0.5f, kWhite, title, 24.0f);
    drawHairline(list, x, y + kHeader * s, cardWidth, kHair);
    drawCardBody("##update_body", x, y + kHeader * s, rect, rows);
    const float hy = y + kHeader * s + b;
    drawHairline(list, x, hy, cardWidth, kHair);
    // The buttons start one pixel below the hairline and are one pixel shorter than the footer, so
    // they end exactly at the card's bottom edge.
    const float ft = hy + 1.0f;
    const float fh = kFooter * s - 1.0f;

    switch (state) {
    case UpdateStage::available: {
        const float lx = x + half * s + 0.5f;
        list->AddLine(ImVec2(lx, hy), ImVec2(lx, hy + kFooter * s), kHair, 1.0f);
        if (textButton("##later", x, ft, half * s, fh, "Позже", kWhite)) {
            manager->postpone();
            updateDialogDismissed() = true;
        }
        // Doesn't dismiss the card, which stays open and follows the manager's later stages.
        if (textButton("##update", x + half * s + 1.0f, ft, w - half * s - 1.0f, fh, "Обновить", kAccent)) {
            manager->startDownload();
        }
        break;
    }
    case UpdateStage::downloading: {
        // Clamped so that the bar can't leave its track. At scale 1 a 408 px card has a 344 px
        // track, and progress 0.25 fills 86 px of it.
        const float p = static_cast<float>(std::clamp(manager->progress(), 0.0, 1.0));
        const char* text = "Загрузка обновления…";
        drawText(list, x + (w - measureText(text, 14.0f).x) * 0.5f, hy + 26.0f * s, kMuted, text, 14.0f);
        const ImVec2 t0(x + 32.0f * s, hy + 52.0f * s), t1(x + w - 32.0f * s, hy + 56.0f * s);
        list->AddRectFilled(t0, t1, IM_COL32(56, 56, 56, 255), 2.0f * s);
        list->AddRectFilled(t0, ImVec2(t0.x + p * (t1.x - t0.x), t1.y), kAccent, 2.0f * s);
        break;
    }
    case UpdateStage::ready: {
        const char* text = "Запуск установки…";
        const ImVec2 size = measureText(text, 14.0f);
        drawText(list, x + (w - size.x) * 0.5f, hy + (kFooter * s - size.y) * 0.5f, kMuted, text, 14.0f);
        // The ready stage can last many frames. Setting the flag before calling install keeps
        // later frames from starting it again.
        if (!updateInstallAttempted()) {
            updateInstallAttempted() = true;
            // Success asks the application to exit; failure dismisses the card, so the install
            // notice doesn't stay on screen.
            if (manager->install()) {
                app.requestExit();
            } else {
                updateDialogDismissed() = true;
            }
        }
        break;
    }
    // Of the stages that pass the showing test, just error gets here. The whole footer serves as
    // the close button.
    default:
        if (textButton("##upd_close", x, ft, w, fh, "Не удалось загрузить обновление. Закрыть", kMuted)) {
            updateDialogDismissed() = true;
        }
        break;
    }
    endFadePass();
    ImGui::End();
}

}  // namespace tarvel::gui
