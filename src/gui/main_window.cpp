/*
 * Builds the scanner window anew each frame from the app's state. renderUI settles the column
 * widths first, then stores the video column's rectangle in videoArea, from which the keyboard
 * notice and the history card take their place. Clicks change the app, the shared UiState or
 * openedLast; since the columns are measured before the buttons run, a panel toggle shows in the
 * layout on the next frame. A click on a history row only writes that row into UiState, and
 * drawHistoryCard draws it later, once the main window has ended.
 */
#include "gui/main_window.h"

#include <GLFW/glfw3.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "gui/camera_autoconnect.h"
#include "gui/code_card.h"
#include "gui/confirm_overlay.h"
#include "gui/debug_strip.h"
#include "gui/fonts.h"
#include "gui/key_presses.h"
#include "gui/register_card.h"
#include "gui/screen_helpers.h"
#include "gui/settings_panel.h"
#include "gui/theme.h"
#include "gui/update_dialog.h"
#include "gui/widgets.h"

namespace tarvel::gui {
namespace {

// Lengths are given at UI scale 1, and the double values are seconds on the clock of
// ImGui::GetTime.
constexpr float kSideColumn = 290.0f;
constexpr float kMinVideo = 400.0f;
constexpr float kLeastVideoBesideOpened = 300.0f;  // the zoom row and the status line beside a panel opened by hand
constexpr float kDebugStrip = 150.0f;
constexpr float kRowW = 242.0f;
constexpr float kRowH = 40.0f;
constexpr float kRowGap = 8.0f;
constexpr float kTextSize = 14.0f;
constexpr double kCopiedSeconds = 1.0;
constexpr double kRowSlide = 0.18;
constexpr double kRowFlash = 0.6;
constexpr double kPendingPulse = 1.6;
constexpr double kUploadSweep = 1.6;

constexpr std::uint16_t kIconColumns = 0xE098;
constexpr std::uint16_t kIconHideLeft = 0xE3D0;
constexpr std::uint16_t kIconShowLeft = 0xE3D1;
constexpr std::uint16_t kIconSoundOn = 0xE1AB;
constexpr std::uint16_t kIconSoundOff = 0xE626;
constexpr std::uint16_t kIconNewest = 0xE703;
constexpr std::uint16_t kIconOldest = 0xE702;
constexpr std::uint16_t kIconEmpty = 0xE0C0;

constexpr ImU32 kWhite = colours::white;
constexpr ImU32 kHalf = colours::halfWhite;
constexpr ImU32 kAccent = colours::accent;
constexpr ImU32 kHair = colours::hairline;
const ImU32 kInk = IM_COL32(17, 17, 17, 255);

// The columns themselves stay fixed. The history rows scroll in a child window of their own inside
// the right column.
const ImGuiWindowFlags kColumnFlags = ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse;

const char* hintText(int kind) {
    switch (kind) {
    case 0:
        return "Щёлкните в нужном поле и нажмите кнопку ещё раз.";
    case 1:
        return "Очистите нужное поле и нажмите кнопку ещё раз.";
    case 2:
        return "Перезапустите сканер. Если ошибка повторится, обратитесь в техподдержку.";
    default:
        return "";
    }
}

// Handed out by reference: the panel buttons write it and renderUI passes it to layoutColumns.
// Hiding a panel resets it only when that same panel was opened last, so hiding the history leaves
// a settings panel opened by hand its priority.
OpenedLast& openedLast() {
    static OpenedLast last = OpenedLast::none;
    return last;
}

double& historyCardCopiedUntil() {
    static double until = 0.0;
    return until;
}

IconButtonStyle iconStyle(ImU32 idle, ImU32 hover) {
    IconButtonStyle style;
    style.idleColour = idle;
    style.hoverColour = hover;
    style.iconColour = kWhite;
    style.size = 40.0f;
    return style;
}

// Draws the card over the video and reports a click on it. It changes nothing itself, so the card
// stays until the caller empties the message.
bool drawKeyboardNotice(const KeyboardNotice& notice, float videoWidth) {
    if (notice.message.empty()) return false;
    const float s = uiScale();
    const ImVec4 area = videoArea();
    const float w = std::min(480.0f * s, videoWidth - 32.0f * s);
    const float m = 16.0f * s;
    const std::string hint = hintText(notice.hintKind);
    const std::vector<std::string> lines = hint.empty() ? std::vector<std::string>() : wrapLines(hint, w - 2 * m, kTextSize);
    const float left = area.x + (videoWidth - w) * 0.5f;
    const float top = area.y + 100.0f * s;
    // With two hint lines at scale 1 the card is 18 * 2 + 88 = 124 high: the hint starts at 78,
    // takes 36 and leaves 10 below it. Without a hint the height is 88.
    const float h = (18.0f * static_cast<float>(lines.size()) + 88.0f) * s;
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled(ImVec2(left, top), ImVec2(left + w, top + h), IM_COL32(250, 204, 21, 255), 2.0f * s);
    drawTextBold(list, left + m, top + m, kInk,
                 notice.incomplete ? "Номер введён не полностью" : "Не удалось ввести номер", kTextSize);
    drawTextBold(list, left + m, top + 42.0f * s, kInk, notice.message, 22.0f);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        drawText(list, left + m, top + 78.0f * s + 18.0f * s * static_cast<float>(i), kInk, lines[i], kTextSize);
    }
    ImGui::SetCursorScreenPos(ImVec2(left, top));
    // ImGui refuses a zero-sized invisible button, and w drops to zero or below once the video
    // column is 32 units wide or less, hence the floor of 1.
    const bool clicked = ImGui::InvisibleButton("##dismiss_keyboard_notice", ImVec2(std::max(w, 1.0f), h));
    if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    return clicked;
}

// A result of 0 means no dot, and the caller then draws none. While the lookup runs the dot is
// white and its opacity follows pulse, so it breathes instead of showing a verdict.
ImU32 rowDotColour(const HistoryEntry& e, bool pawnshop, float pulse) {
    if (!e.lookupComplete) return IM_COL32(255, 255, 255, static_cast<int>(std::lround(std::min(pulse, 1.0f) * 90.0f)));
    switch (giis::classifyStatus(e.lookup, pawnshop ? 1 : 0)) {
    case giis::kVerdictGood:
        return 0;  // good rows carry no dot
    case giis::kVerdictBad:
        return IM_COL32(255, 113, 0, 255);
    case giis::kVerdictNotInRegister:
    case giis::kVerdictInDelivery:
        return IM_COL32(255, 0, 0, 255);
    default:
        return IM_COL32(255, 255, 255, 90);
    }
}

// Draws the header buttons, the scrolling list and the upload strip. Rows are known by their
// position in the history, not by their place on screen, so appear times, the copied mark and the
// open card stay with the same entry when the sort order is flipped.
void drawHistoryPanel(ScreenApp& app, float colX, float colY, float colH) {
    const float s = uiScale();
    UiState& ui = uiState();
    ImDrawList* list = ImGui::GetWindowDrawList();
    const double t = ImGui::GetTime();

    const bool sound = app.soundEnabled();
    if (iconButton("##sound", colX + 18.0f * s, colY + 17.0f * s, sound ? kIconSoundOn : kIconSoundOff,
                   sound ? "Звук включён" : "Звук выключен", iconStyle(IM_COL32(44, 44, 44, 255), IM_COL32(56, 56, 56, 255)))) {
        app.setSoundEnabled(!sound);
    }
    if (iconButton("##hide_history", colX + 226.0f * s, colY + 17.0f * s, kIconColumns, "Скрыть историю",
                   iconStyle(IM_COL32(44, 44, 44, 255), IM_COL32(56, 56, 56, 255)))) {
        if (openedLast() == OpenedLast::history) openedLast() = OpenedLast::none;
        app.setHistoryPanelHidden(true);
    }
    drawHairline(list, colX, colY + 72.0f * s, kSideColumn, kHair);
    drawTextBold(list, colX + 24.0f * s, colY + 93.0f * s, kAccent, "История сканирований", kTextSize);
    if (iconButton("##sort", colX + 226.0f * s, colY + 82.0f * s, ui.historyNewestFirst ? kIconNewest : kIconOldest,
                   ui.historyNewestFirst ? "Сначала новые" : "Сначала старые",
                   iconStyle(IM_COL32(44, 44, 44, 255), IM_COL32(56, 56, 56, 255)))) {
        ui.historyNewestFirst = !ui.historyNewestFirst;
    }

    const std::vector<HistoryEntry> history = app.history();
    const bool pawnshop = app.pawnshopMode();
    const float listX = colX + 24.0f * s, listY = colY + 142.0f * s;
    const float listW = 246.0f * s;
    // The header takes 142 and the bottom margin 24: a column 720 high at scale 1 leaves 720 - 142
    // - 24 = 554 for the list. The floor of 80 keeps the height positive in a very low window.
    const float listH = std::max(80.0f * s, colH - 142.0f * s - 24.0f * s);
    ImGui::SetCursorScreenPos(ImVec2(listX, listY));
    ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, 4.0f * s);
    // ImGui adds this gap after each row's Dummy, which is why the Dummy heights below have
    // kRowGap taken off.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0.0f, kRowGap * s));
    ImGui::BeginChild("##history", ImVec2(listW, listH));
    ImDrawList* rows = ImGui::GetWindowDrawList();
    const int n = static_cast<int>(history.size());
    if (n == 0) {
        const float cx = listX + 121.0f * s;
        const float cy = listY + 0.42f * listH;
        drawIcon(rows, cx, cy - 18.0f * s, kIconEmpty, kHalf, 16.0f);
        const char* empty = "Пока нет сканирований";
        drawText(rows, cx - measureText(empty, kTextSize).x * 0.5f, cy + 4.0f * s, kHalf, empty, kTextSize);
    }
    auto& appear = ui.historyAppearTimes;
    // One appear time per history entry, by index. Entries present at the first drawing get a time
    // far in the past, so they stand still; later ones get the current time and slide in. When the
    // history shrinks, the times at the end are dropped.
    if (static_cast<int>(appear.size()) > n) appear.resize(static_cast<std::size_t>(n));
    while (static_cast<int>(appear.size()) < n) appear.push_back(ui.historyRowsInitialised ? t : -1e9);
    ui.historyRowsInitialised = true;
    // Swings between 0.55 and 1.0 once every kPendingPulse seconds, so a waiting dot dims but
    // never vanishes.
    const float pulse = static_cast<float>(0.55 + 0.45 * (0.5 + 0.5 * std::cos(2.0 * 3.14159265358979 * t / kPendingPulse)));
    const float agHeight = measureText("Ag", kTextSize).y;

    for (int i = 0; i < n; ++i) {
        const int idx = ui.historyNewestFirst ? n - 1 - i : i;
        const HistoryEntry& e = history[static_cast<std::size_t>(idx)];
        // The same button names repeat in each row, so the entry's index is what keeps their ImGui
        // ids apart.
        ImGui::PushID(idx);
        const ImVec2 origin = ImGui::GetCursorScreenPos();
        // Remembers where this row's vertices begin, so the fade at the end touches this row
        // alone.
        const int mark = rows->VtxBuffer.Size;
        const double age = t - appear[static_cast<std::size_t>(idx)];
        const double k = std::clamp(age / kRowSlide, 0.0, 1.0);
        // Fast at first, then slowing. Halfway through the slide, at 0.09 s, k is 0.5 and ease is
        // 1 - 0.125 = 0.875, so the row is drawn 48 * 0.125 = 6 units above its place.
        const float ease = age < 0 ? 0.0f : static_cast<float>(1.0 - std::pow(1.0 - k, 3.0));
        const float ry = std::floor(origin.y - 48.0f * s * (1.0f - ease));
        const float rx = origin.x;

        // Rows scrolled out of sight keep their place but draw nothing: a long history stays cheap.
        if (!ImGui::IsRectVisible(ImVec2(rx, ry), ImVec2(rx + kRowW * s, ry + kRowH * s))) {
            ImGui::SetCursorScreenPos(origin);
            ImGui::Dummy(ImVec2(kRowW * s, std::max(0.0f, 48.0f * s * ease - kRowGap * s)));
            ImGui::PopID();
            continue;
        }
        const bool copied = ui.copiedRow == idx && t < ui.copiedUntil;
        const ImVec2 mouse = ImGui::GetIO().MousePos;
        // While one of the row's buttons is held ImGui calls the window not hovered; the row keeps its
        // hover then, or it would widen and take the copy button away from under the pressed mouse.
        const ImGuiID active = ImGui::GetActiveID();
        // The ids are worked out before the buttons are made in this frame, so these strings must
        // stay the same as the ones given to the buttons below, and under the same PushID.
        const bool held = active != 0 && (active == ImGui::GetID("##row") || active == ImGui::GetID("##copy"));
        const bool over = held || (ImGui::IsWindowHovered() && mouse.x >= rx && mouse.x < rx + kRowW * s &&
                                   mouse.y >= ry && mouse.y < ry + kRowH * s);
        // Runs from 0 to 1 as the copy button opens. At 1 the row narrows from 242 to 200 units,
        // and the 40 wide button starts at 202 and ends at 242, where the full row ended.
        const float side = animateTowards(animKey(ImGui::GetID("##side"), "side"), (copied || over) ? 1.0f : 0.0f, 18.0f);
        const float bw = std::floor(kRowW * s - 42.0f * s * side);

        ImGui::SetCursorScreenPos(ImVec2(rx, ry));
        if (ImGui::InvisibleButton("##row", ImVec2(std::max(bw, 1.0f), kRowH * s))) {
            // The entry is copied as well as its index, so the card still has something to show if
            // the index later falls outside the history.
            ui.historyCardEntry = e;
            ui.historyCardRow = idx;
            ui.historyCardOpen = true;
        }
        const auto [h, q] = hoverPress();
        if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        ImVec2 bmin(rx, ry), bmax(rx + bw, ry + kRowH * s);
        // Only the drawn rectangle goes through the press effect. The clickable area and the text
        // keep their places.
        pressShrink(bmin, bmax, q);
        rows->AddRectFilled(bmin, bmax, IM_COL32(56 + static_cast<int>(std::lround(10.0f * std::min(h, 1.0f))),
                                                 56 + static_cast<int>(std::lround(10.0f * std::min(h, 1.0f))),
                                                 56 + static_cast<int>(std::lround(10.0f * std::min(h, 1.0f))), 255),
                            2.0f * s);
        if (q > 0) rows->AddRectFilled(bmin, bmax, IM_COL32(0, 0, 0, static_cast<int>(std::lround(56.0f * std::min(q, 1.0f)))), 2.0f * s);
        if (age < kRowFlash) {
            // The flash fades with the square of the time left: opacity is 89 of 255 at the start
            // and 22 after 0.3 s. Rows with the far-past appear time are too old to flash.
            const double f = 1.0 - std::max(age, 0.0) / kRowFlash;
            rows->AddRectFilled(bmin, bmax, IM_COL32(255, 113, 0, static_cast<int>(std::lround(0.35 * f * f * 255.0))), 2.0f * s);
        }
        const float textTop = ry + (kRowH * s - agHeight) * 0.5f;
        if (!copied) {
            float tx = rx + 10.0f * s;
            if (!e.lookupDisabled) {
                const ImU32 dot = rowDotColour(e, pawnshop, pulse);
                if (dot != 0) drawDot(rows, tx + 4.0f * s, textIconCenterY(textTop, kTextSize), dot, 8.0f);
                // The room for the dot is taken even when none is drawn, so codes line up at 22
                // units whatever their verdict. With lookups disabled there is no dot column and
                // the code starts at 10.
                tx += 12.0f * s;
            }
            drawText(rows, tx, textTop, kWhite, e.uin, kTextSize);
            // The time gives way to the copy button: its opacity falls from 128 to 64 at half
            // open, and at full open it is not drawn.
            if (side < 1.0f && !e.time.empty()) {
                const float tw = measureText(e.time, kTextSize).x;
                drawText(rows, rx + bw - 10.0f * s - tw, textTop,
                         IM_COL32(255, 255, 255, static_cast<int>(std::lround((1.0f - side) * 128.0f))), e.time, kTextSize);
            }
        } else {
            drawText(rows, rx + 10.0f * s, textTop, kWhite, "Скопировано!", kTextSize);
        }
        if (side > 0.0f) {
            const int buttonMark = rows->VtxBuffer.Size;
            if (copyButton("##copy", rx + bw + 2.0f * s, ry, copied, nullptr,
                           iconStyle(IM_COL32(56, 56, 56, 255), IM_COL32(66, 66, 66, 255)))) {
                ImGui::SetClipboardText(e.uin.c_str());
                ui.copiedRow = idx;
                ui.copiedUntil = t + kCopiedSeconds;
            }
            // Fades only the vertices added since buttonMark, leaving the row's own body at full
            // strength.
            fadeShiftVertices(rows, buttonMark, FadeParams{side, 0.0f, 0.0f}, false);
        }
        // Comes after all of the row's drawing, so the copy button fades in with the row too.
        if (ease < 1.0f) fadeShiftVertices(rows, mark, FadeParams{ease, 0.0f, 0.0f}, false);
        ImGui::SetCursorScreenPos(origin);
        // The row was placed by hand, so the cursor returns to its origin and the Dummy claims the
        // height. With the gap a settled row advances 40 + 8 = 48, and one at ease 0.5 advances 16
        // + 8 = 24, so the rows below move down smoothly. The branch for hidden rows must advance
        // by the same amount, or the list would jump while scrolling.
        ImGui::Dummy(ImVec2(kRowW * s, std::max(0.0f, 48.0f * s * ease - kRowGap * s)));
        ImGui::PopID();
    }
    // Scrolls to the newest entry only when the number of rows changes, so the operator can scroll
    // freely in between. It has to run before EndChild, as ImGui scrolls the current window.
    if (n != ui.historyRowsSeen) {
        if (ui.historyNewestFirst) {
            ImGui::SetScrollY(0.0f);
        } else {
            // The maximum is still the one measured before the new row was added, so more is asked
            // for and ImGui limits it to the real end.
            ImGui::SetScrollY(ImGui::GetScrollMaxY() + 100.0f * s);
        }
        ui.historyRowsSeen = n;
    }
    ImGui::EndChild();
    ImGui::PopStyleVar(2);

    const UploadActivity upload = app.uploadStatus();
    if (upload.uploading) {
        const float trackY = colY + colH - 3.0f * s;
        const float trackW = kSideColumn * s;
        list->AddRectFilled(ImVec2(colX, trackY), ImVec2(colX + trackW, colY + colH), IM_COL32(56, 56, 56, 255));
        const float seg = 0.28f * trackW;
        const float phase = static_cast<float>(std::fmod(t, kUploadSweep) / kUploadSweep);
        // The segment travels from just outside the left edge to just outside the right one. At
        // scale 1 it is 81.2 wide on a 290 track, so at half phase it starts at 104.4, which is
        // the exact middle. The clip rectangle cuts off what sticks out at either end.
        const float left = colX - seg + phase * (trackW + seg);
        list->PushClipRect(ImVec2(colX, trackY), ImVec2(colX + trackW, colY + colH), true);
        list->AddRectFilled(ImVec2(left, trackY), ImVec2(left + seg, colY + colH), kAccent);
        list->PopClipRect();
    }
}

void drawHistoryCard(ScreenApp& app) {
    UiState& ui = uiState();
    // Read before the open test, so the closing overlay starts in the same frame as the key.
    if (keyPressed(GLFW_KEY_ESCAPE)) ui.historyCardOpen = false;
    if (!ui.historyCardOpen) {
        drawClosingOverlay(ui.historyCardTransition);
        return;
    }
    ui.historyCardTransition.setVisible(true);
    // The card follows its own row by position, so a lookup that finishes while it is open shows up
    // and a second confirmation of the same code in the same minute is never mistaken for it.
    const std::vector<HistoryEntry> history = app.history();
    // If the history no longer reaches this row, the entry copied earlier stays on the card.
    if (ui.historyCardRow >= 0 && ui.historyCardRow < static_cast<int>(history.size())) {
        ui.historyCardEntry = history[static_cast<std::size_t>(ui.historyCardRow)];
    }
    const HistoryEntry& e = ui.historyCardEntry;
    const std::vector<CardRow> rows = buildCardRows(e.lookup, e.lookupComplete, e.lookupDisabled, app.pawnshopMode());
    if (beginOverlayLayer("##history_layer")) {
        const float s = uiScale();
        const ImVec4 area = videoArea();
        const float a = ui.historyCardTransition.alpha();
        ImGui::GetWindowDrawList()->AddRectFilled(
            ImVec2(area.x, area.y), ImVec2(area.x + area.z, area.y + area.w),
            IM_COL32(0, 0, 0, static_cast<int>(std::lround(std::clamp(a, 0.0f, 1.0f) * 110.0f))));
        const CardRect rect = cardRect();
        beginFadePass(ui.historyCardTransition);
        const bool closed = drawCodeCard("##history_card", e.uin, rows, rect, &historyCardCopiedUntil());
        endFadePass();
        if (closed) ui.historyCardOpen = false;
        const ImVec2 mouse = ImGui::GetIO().MousePos;
        // The card's parts from top to bottom: 88 units, the body, 87 units. bodyHeight is added
        // as pixels, while width is still multiplied by the scale.
        const float bottom = rect.y + 88.0f * s + rect.bodyHeight + 87.0f * s;
        const bool outside = mouse.x < rect.x || mouse.x >= rect.x + rect.width * s || mouse.y < rect.y || mouse.y >= bottom;
        // A press on a widget is left to that widget. The click that opened the card cannot close
        // it at once, because the row's button fires on release and this test looks for a new
        // press.
        if (ImGui::IsMouseClicked(ImGuiMouseButton_Left, false) && !ImGui::IsAnyItemHovered() && outside) {
            ui.historyCardOpen = false;
        }
    }
    // Called whether or not the layer is drawn, since ImGui wants each Begin matched by an End.
    ImGui::End();
}

}  // namespace

// At scale 1 with both panels shown and none opened by hand, a width of 900 leaves 320 for the
// video, less than 400, so the history folds and the video gets 610. At 650 with the settings
// opened last, folding the history leaves 360: below 400 but above 300, so the settings stay. At
// 580 only 290 would be left, so they fold as well.
WindowColumns layoutColumns(float width, float s, bool settingsShown, bool historyShown, OpenedLast opened) {
    const float side = kSideColumn * s;
    WindowColumns c;
    c.left = settingsShown ? side : 0.0f;
    c.right = historyShown ? side : 0.0f;
    // Reads the columns by reference, so each call sees the panels folded so far.
    auto fits = [&](float least) { return width - c.left - c.right >= least * s; };
    // The panel opened by hand is the last to fold; of the others the history folds first.
    float* order[2] = {&c.right, &c.left};
    // The loop folds in this order, so the swap puts the settings first and leaves the history for
    // last. A panel already folded has width 0, and folding it again changes nothing.
    if (opened == OpenedLast::history) std::swap(order[0], order[1]);
    const bool keptByHand = opened != OpenedLast::none;
    for (int i = 0; i < 2 && !fits(kMinVideo); ++i) {
        const bool last = i == 1 && keptByHand;
        if (last && fits(kLeastVideoBesideOpened)) break;
        *order[i] = 0.0f;
    }
    c.video = std::max(width - c.left - c.right, 0.0f);
    return c;
}

// Must run between ImGui::NewFrame and ImGui::Render, after takeKeyPresses, because the region
// keys and Escape are read here.
bool renderUI(ScreenApp& app, const TextureHandle& preview, const std::vector<NamedTexture>& debugStrip,
              const NamedTexture& locMap, RendererReason reason, const KeyboardNotice& notice) {
    autoConnectCamera(app);
    UiState& ui = uiState();
    const float s = uiScale();
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(vp->Pos, ImGuiCond_Always);
    ImGui::SetNextWindowSize(vp->Size, ImGuiCond_Always);
    // Stays pushed until the main window has ended and is popped before the overlays, so they do
    // not inherit the zero padding.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(44, 44, 44, 255));
    ImGui::Begin("##main_window", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoCollapse |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::PopStyleColor();

    const WindowColumns columns =
        layoutColumns(vp->Size.x, s, !app.settingsPanelHidden(), !app.historyPanelHidden(), openedLast());
    const float left = columns.left, right = columns.right, video = columns.video;
    const float strip = debugStrip.empty() ? 0.0f : kDebugStrip * s;

    if (left > 0) {
        ImGui::SetCursorScreenPos(vp->Pos);
        ImGui::BeginChild("##left", ImVec2(left, vp->Size.y), false, kColumnFlags);
        renderSettingsPanel(app, reason, vp->Pos.x, vp->Pos.y, vp->Size.y);
        ImGui::EndChild();
    }

    // Set before anything in the video column is drawn. The debug strip's height is taken off
    // here, so the area ends where the strip begins.
    videoArea() = ImVec4(vp->Pos.x + left, vp->Pos.y, video, vp->Size.y - strip);
    const ImVec4 va = videoArea();
    ImGui::SetCursorScreenPos(ImVec2(va.x, va.y));
    ImGui::BeginChild("##video", ImVec2(va.z, std::max(va.w, 1.0f)), false, kColumnFlags);
    renderVideoPanel(app, preview.id, preview.width, preview.height, locMap, va.x, va.y, va.z, va.w);
    // The buttons show what is on screen: a panel folded for the window's width opens from its
    // button like one the operator folded, and then stays while another folds in its place.
    const bool settingsFolded = left <= 0.0f;
    if (iconButton("##toggle_left", va.x + 16.0f * s, va.y + 16.0f * s, settingsFolded ? kIconShowLeft : kIconHideLeft,
                   settingsFolded ? "Показать настройки" : "Скрыть настройки",
                   iconStyle(IM_COL32(44, 44, 44, 128), IM_COL32(56, 56, 56, 255)))) {
        if (settingsFolded) {
            openedLast() = OpenedLast::settings;
            // A panel folded only for width still counts as shown in the app, so openedLast alone
            // brings it back on the next frame, provided 300 units of video remain beside it.
            if (app.settingsPanelHidden()) app.setSettingsPanelHidden(false);
        } else {
            if (openedLast() == OpenedLast::settings) openedLast() = OpenedLast::none;
            app.setSettingsPanelHidden(true);
        }
    }
    // Offered only while the history is folded; the open panel has its own hide button in its
    // header.
    if (right <= 0.0f &&
        iconButton("##show_history", va.x + video - 56.0f * s, va.y + 16.0f * s, kIconColumns, "Показать историю",
                   iconStyle(IM_COL32(44, 44, 44, 128), IM_COL32(56, 56, 56, 255)))) {
        openedLast() = OpenedLast::history;
        if (app.historyPanelHidden()) app.setHistoryPanelHidden(false);
    }
    const bool dismissed = drawKeyboardNotice(notice, video);
    ImGui::EndChild();

    if (strip > 0) drawDebugStrip(debugStrip, va.x, vp->Pos.y + vp->Size.y - strip, video, strip);

    if (right > 0) {
        const float rx = va.x + video;
        ImGui::SetCursorScreenPos(ImVec2(rx, vp->Pos.y));
        ImGui::BeginChild("##right", ImVec2(right, vp->Size.y), false, kColumnFlags);
        drawHistoryPanel(app, rx, vp->Pos.y, vp->Size.y);
        ImGui::EndChild();
    }

    // The region size changes only in scan phase 0 and while no text field wants the keyboard, so
    // typing a minus or a bracket leaves it alone. Both keys of a pair pressed in one frame still
    // make a single step of 0.05.
    if (app.scanPhase() == 0 && !ImGui::GetIO().WantTextInput) {
        if (keyPressed(GLFW_KEY_RIGHT_BRACKET) || keyPressed(GLFW_KEY_EQUAL)) app.setDetRegionFrac(app.detRegionFrac() + 0.05);
        if (keyPressed(GLFW_KEY_LEFT_BRACKET) || keyPressed(GLFW_KEY_MINUS)) app.setDetRegionFrac(app.detRegionFrac() - 0.05);
    }
    ImGui::End();
    ImGui::PopStyleVar();

    if (app.scanPhase() == 1) {
        // Closes the card for good, so it does not come back when the confirmation ends. The
        // transitions are reset by hand because nothing else draws or closes these two layers
        // during this phase.
        ui.historyCardOpen = false;
        ui.historyCardTransition.setVisible(false);
        ui.updateDialogTransition.setVisible(false);
        drawConfirmOverlay(app);
    } else {
        // Runs in every other phase so that the confirmation can finish its closing. The card and
        // the update dialog are drawn after it.
        drawClosingOverlay(ui.confirmTransition);
        drawHistoryCard(app);
        renderUpdateDialog(app);
    }
    // Only reports the click: the notice is const here and its onDismiss is left to the caller.
    return dismissed;
}

}  // namespace tarvel::gui
