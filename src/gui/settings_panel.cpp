/*
 * Draws the settings column anew on each call and applies the user's changes at once. The header
 * and footer go into the calling window at fixed places, while the middle is a scrolling child in
 * which a running y position stacks the controls. A typical control reads its value from the
 * application, draws itself and writes back only on a change; the camera choice, exposure and
 * debug display values are kept in the shared screen state. Controls that cannot act are wrapped
 * in a small guard that blocks, dims and explains them.
 */
#include "gui/settings_panel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "core/deployment.h"
#include "gui/fonts.h"
#include "gui/screen_helpers.h"
#include "gui/theme.h"
#include "gui/transitions.h"
#include "gui/widgets.h"
#include "platform/desktop_open.h"

namespace tarvel::gui {
namespace {

// The column is the content plus a 24-unit margin on both sides: 24 + 242 + 24 = 290.
constexpr float kColumn = 290.0f;
constexpr float kContent = 242.0f;
constexpr float kTextSize = 14.0f;
constexpr int kOpenWidth = 1280;
constexpr int kOpenHeight = 720;
constexpr std::uint16_t kIconFolder = 0xE5FB;
constexpr std::uint16_t kIconRefresh = 0xE144;
constexpr std::uint16_t kIconRecord = 0xE076;
constexpr std::uint16_t kIconStop = 0xE685;
constexpr std::uint16_t kIconCamera = 0xE064;

constexpr ImU32 kWhite = colours::white;
constexpr ImU32 kHalf = colours::halfWhite;
constexpr ImU32 kAccent = colours::accent;
constexpr ImU32 kHair = colours::hairline;
const ImU32 kGreen = IM_COL32(0, 205, 56, 255);
const ImU32 kRed = IM_COL32(255, 0, 0, 255);
const ImU32 kGreyDot = IM_COL32(255, 255, 255, 90);
const char kVersion[] = "V 1.3.4";

void sectionTitle(ImDrawList* list, float cx, float y, const char* title) {
    drawTextBold(list, cx - 1.0f, y, kAccent, title, kTextSize);
}

// Fills a strftime pattern with the local time. Names differ by the second at best, so the callers
// pass the result through uniquePath. A result that does not fit the buffer gives the plain name
// "capture", without an extension.
std::string timedName(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char name[64];
    if (std::strftime(name, sizeof name, format, &local) == 0) return "capture";
    return name;
}

// The text points at string literals, so nothing has to be freed or kept alive.
struct CameraStateText {
    const char* text;
    ImU32 dot;
};

// The first match wins, so the order is a ranking. Blocked access can stand first because
// cameraAccessBlocked is false for a file source and for a lost camera, which leaves both to their
// own lines.
CameraStateText cameraState(ScreenApp& app) {
    const UiState& ui = uiState();
    if (cameraAccessBlocked(app)) return {"Нет доступа", kRed};
    if (app.isFileSourceOpen()) return {"Файл", kGreen};
    if (app.isCameraLost()) return {"Отключена", kRed};
    if (app.cameraOpening()) return {"Подключение", kGreyDot};
    if (app.isCameraOpen()) return {"Активно", kGreen};
    if (ui.cameras.empty()) return {"Нет камер", kGreyDot};
    return {"Не подключена", kGreyDot};
}

// A control that cannot act now looks it: dimmed by the style's disabled alpha, no hover, no click, and
// the reason in a tooltip when the mouse rests on it. Draws from construction to done() are dimmed.
class Unavailable {
public:
    // Remembers where the control's vertices begin and opens a disabled scope, even when the
    // control is available. No destructor closes that scope, so done() must be called exactly
    // once, with the same window still current.
    Unavailable(ImDrawList* list, bool unavailable)
        : list_(list), mark_(list->VtxBuffer.Size), unavailable_(unavailable) {
        ImGui::BeginDisabled(unavailable_);
    }
    // After the control's own item; `why` is shown while it is pointed at.
    void done(const char* why) {
        // Comes before the early return because BeginDisabled was called in both cases.
        ImGui::EndDisabled();
        if (!unavailable_) return;
        // Colours written straight to a draw list do not follow ImGui's disabled alpha, so the
        // vertices added since the mark are dimmed here by hand.
        fadeShiftVertices(list_, mark_, FadeParams{ImGui::GetStyle().DisabledAlpha, 0.0f, 0.0f}, false);
        // This asks about the last submitted item, so no other item may come between the control
        // and done(). Without the flag, ImGui reports a disabled item as not hovered.
        if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) tooltip(why, 260.0f);
    }

private:
    ImDrawList* list_;
    int mark_;
    bool unavailable_;
};

void rightText(ImDrawList* list, float right, float y, ImU32 colour, const std::string& text) {
    drawText(list, right - measureText(text, kTextSize).x, y, colour, text, kTextSize);
}

std::string rendererNotice(RendererReason reason) {
    const char* first = nullptr;
    const char* second = nullptr;
    switch (reason) {
    case RendererReason::Forced:
        first = "Причина: включён режим";
        second = "совместимости графики.";
        break;
    case RendererReason::BasicAdapter:
        first = "Причина: базовый видеоадаптер";
        second = "системы.";
        break;
    case RendererReason::NoHardware:
        first = "Причина: нет аппаратного";
        second = "ускорения графики.";
        break;
    case RendererReason::DeviceLost:
        first = "Причина: сбой видеодрайвера";
        second = "во время работы.";
        break;
    default:
        break;
    }
    std::string text = "Программа может работать быстрее. ";
    // Both halves are set together, so testing the first is enough. Reasons without a case of
    // their own leave just the general text. Line breaks are left to wrapLines in the caller.
    if (first != nullptr) text += std::string(first) + " " + second + " ";
    text += "Обратитесь в поддержку, чтобы устранить проблему. ";
    return text;
}

}  // namespace

// x, y and height are screen pixels, while the constants are units that s scales.
void renderSettingsPanel(ScreenApp& app, RendererReason reason, float x, float y, float height) {
    const float s = uiScale();
    UiState& ui = uiState();
    ImDrawList* list = ImGui::GetWindowDrawList();

    // Header.
    drawLogo(list, x + 24.0f * s, y + 24.0f * s);
    ImGui::SetCursorScreenPos(ImVec2(x + 24.0f * s, y + 24.0f * s));
    // The button stands first in the condition so that it is submitted even without a website; the
    // hover test below refers to it.
    if (ImGui::InvisibleButton("##logo", ImVec2(138.0f * s, 24.0f * s)) && !deployment::makerWebsite().empty()) {
        platform::openWithDesktop(deployment::makerWebsite(), "[ui]");
    }
    if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    drawHairline(list, x, y + 72.0f * s, kColumn, kHair);

    // Footer.
    drawHairline(list, x, y + height - 88.0f * s, kColumn, kHair);
    drawText(list, x + 24.0f * s, y + height - 44.0f * s, kHalf, kVersion, kTextSize);
    IconButtonStyle footerStyle;
    footerStyle.idleColour = IM_COL32(44, 44, 44, 255);
    footerStyle.hoverColour = IM_COL32(56, 56, 56, 255);
    if (iconButton("##open_output", x + 226.0f * s, y + height - 64.0f * s, kIconFolder, "Папка с фото и записями",
                   footerStyle)) {
        platform::openWithDesktop(outputDir().string(), "[ui]");
    }

    // Scrolling middle.
    ImGui::SetCursorScreenPos(ImVec2(x, y + 73.0f * s));
    ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, 4.0f * s);
    // The height is what remains between the 73 units of header and the 88 of footer. It is kept
    // at 1 or more because ImGui reads a zero or negative child size as "fill the remaining
    // space".
    ImGui::BeginChild("##left_mid", ImVec2(kColumn * s, std::max(height - 88.0f * s - 73.0f * s, 1.0f)));
    // The child has its own draw list; drawing into the parent's would escape the child's
    // clipping.
    list = ImGui::GetWindowDrawList();
    // This origin already includes the scroll offset, so everything placed from it moves with the
    // scrolling.
    const ImVec2 o = ImGui::GetCursorScreenPos();
    const float cx = o.x + 24.0f * s;
    const float right = cx + kContent * s;
    float cy = o.y + 27.0f * s;

    sectionTitle(list, cx, cy, "Режим работы");
    cy += 30.0f * s;
    bool snap = app.snapBackgroundEnabled();
    // Shared by the toggle rows below: toggleRow overwrites it, so it is read right after each
    // call.
    bool changed = false;
    cy += toggleRow("##mode_input", "Ввод кода в другие программы",
                    "Нажали кнопку на микроскопе — номер сам напечатается в 1С или LibreOffice Calc, там, где мигает курсор. "
                    "Окно можно закрыть: сканер продолжит работать.",
                    cx, cy, &snap, &changed);
    if (changed) app.setSnapBackgroundEnabled(snap);

    cy += 14.0f * s;
    drawText(list, cx, cy + s, kWhite, "Колесо фокуса", kTextSize);
    cy += 24.0f * s;
    const char* wheel[] = {"Снизу", "Сверху"};
    int wheelIndex = app.focusWheelTop() ? 1 : 0;
    if (segmentedControl("##wheel", cx, cy, kContent, wheel, 2, &wheelIndex)) app.setFocusWheelTop(wheelIndex == 1);
    cy += 38.0f * s;
    for (const std::string& line : wrapLines("Если колесо сверху, картинка перевернётся: изделие на экране будет "
                                             "двигаться туда же, куда вы его двигаете.",
                                             kContent * s, kTextSize)) {
        drawText(list, cx, cy, kHalf, line, kTextSize);
        cy += 18.0f * s;
    }

    cy += 14.0f * s;
    bool pawn = app.pawnshopMode();
    cy += toggleRow("##mode_pawn", "Режим ломбарда",
                    "Зелёным — изделия, которые уже купили в магазине: их можно принимать. Оранжевым — те, что ещё "
                    "продаются в магазине, в другом ломбарде или лежат в залоге.",
                    cx, cy, &pawn, &changed);
    if (changed) app.setPawnshopMode(pawn);

    cy += 32.0f * s;
    sectionTitle(list, cx, cy, "Настройки камеры");
    cy += 38.0f * s;
    labelWithHelp("##dev_l", cx, cy, "Устройство", nullptr, kWhite);
    const CameraStateText state = cameraState(app);
    const float stateWidth = measureText(state.text, kTextSize).x;
    drawText(list, right - stateWidth, cy, kWhite, state.text, kTextSize);
    drawDot(list, right - stateWidth - 7.0f * s, textIconCenterY(cy, kTextSize), state.dot, 8.0f);

    cy += 22.0f * s;
    std::string field;
    // The selected index alone does not mean a camera was chosen, since it starts at 0; hence the
    // check of the connected path and name. The clamp covers an index left over from a longer
    // list, and the list is not empty in that branch.
    if (ui.cameras.empty()) {
        field = "Нет камер";
    } else if (ui.connectedCameraPath.empty() && ui.connectedCameraName.empty()) {
        field = "Выберите камеру";
    } else {
        const int at = std::clamp(ui.selectedCamera, 0, static_cast<int>(ui.cameras.size()) - 1);
        field = ui.cameras[static_cast<std::size_t>(at)].name;
    }
    if (dropdownField("##cam", cx, cy, 200.0f, field) && !ui.cameras.empty()) ImGui::OpenPopup("##cam_popup");
    std::vector<std::string> names;
    names.reserve(ui.cameras.size());
    for (const CameraInfo& cam : ui.cameras) names.push_back(cam.name);
    // Called on each pass, not just on the opening click, because an ImGui popup has to be
    // submitted for as long as it is open. A negative result means no choice.
    const int picked = selectionList("##cam_popup", cx, cy + 42.0f * s, kContent, names, ui.selectedCamera);
    if (picked >= 0 && picked < static_cast<int>(ui.cameras.size())) {
        // A copy, so that it stays usable whatever happens to ui.cameras during the calls below.
        const CameraInfo cam = ui.cameras[static_cast<std::size_t>(picked)];
        ui.selectedCamera = picked;
        ui.connectedCameraPath = cam.path;
        ui.connectedCameraName = cam.name;
        app.rememberCamera(cam, true);
        app.openCamera(cam.index, kOpenWidth, kOpenHeight);
    }
    IconButtonStyle refreshStyle;
    if (iconButton("##cam_refresh", cx + 202.0f * s, cy, kIconRefresh, "Обновить список камер", refreshStyle)) {
        // Only raises a request; the list is not rebuilt here.
        ui.forceCameraRefresh = true;
    }
    cy += 64.0f * s;

    // Brightness: exposure -13..2 shown as 0..100 %. Only an open camera has one: the value is read from
    // each camera as it opens, and without a camera the slider cannot act.
    const bool cameraOpen = app.isCameraOpen();
    const bool fileSource = app.isFileSourceOpen();
    // While the camera stays open the stored value is used and not read again. Clearing the flag
    // when it closes makes the next camera's value be read.
    if (!cameraOpen) {
        ui.exposureKnown = false;
    } else if (!ui.exposureKnown) {
        ui.exposureValue = static_cast<float>(app.exposure());
        ui.exposureKnown = true;
    }
    // An exposure of -5 gives 8 / 15 = 0.53 and is shown as 53%; values outside the range stick to
    // the ends.
    float ev = std::clamp((ui.exposureValue + 13.0f) / 15.0f, 0.0f, 1.0f);
    labelWithHelp("##exp_l", cx, cy, "Яркость",
                  "Темнее — меньше бликов на блестящем металле. Светлее — лучше видно бледную маркировку.", kWhite);
    // Created after the label, so the label and its help keep their normal look while the value
    // and the slider are dimmed.
    Unavailable brightness(list, !cameraOpen);
    rightText(list, right, cy, kWhite, std::to_string(static_cast<int>(std::lround(ev * 100.0f))) + "%");
    cy += 22.0f * s;
    SliderStyle sliderStyle;
    if (slider("##exposure", cx, cy, kContent, &ev, sliderStyle) && cameraOpen) {
        // The inverse of the mapping above: a slider at 0.8 gives 12 - 13 = -1.
        ui.exposureValue = 15.0f * ev - 13.0f;
        app.setExposure(ui.exposureValue);
    }
    brightness.done(fileSource ? "У видеофайла яркость не меняется: она настраивается у камеры."
                               : "Камера не подключена: яркость настраивается у камеры.");
    cy += 64.0f * s;

    const double frac = app.detRegionFrac();
    // The slider spans fractions 0.1 to 1.0, but the text shows the fraction itself, so its left
    // end reads 10%. The marker at 2/3 corresponds to 0.9 * 2/3 + 0.1 = 70%.
    float rv = static_cast<float>((frac - 0.1) / 0.9);
    labelWithHelp("##roi_l", cx, cy, "Область захвата",
                  "Зелёная рамка — там программа ищет код. Рамка меньше — не мешают соседние клейма. Рамка больше — "
                  "не нужно точно наводить. Чёрточка — обычный размер.",
                  kWhite);
    rightText(list, right, cy, kWhite, std::to_string(static_cast<int>(std::lround(frac * 100.0))) + "%");
    cy += 22.0f * s;
    SliderStyle regionStyle;
    regionStyle.marker = 2.0f / 3.0f;
    if (slider("##region", cx, cy, kContent, &rv, regionStyle)) app.setDetRegionFrac(0.9 * rv + 0.1);
    cy += 72.0f * s;

    // Recording takes the camera's frames only; a photo needs a picture, from a camera or a file.
    if (!app.isRecording()) {
        Unavailable record(list, !cameraOpen);
        // The button comes before the camera test so that it is drawn, dimmed, without a camera
        // too.
        if (actionButton("##rec", cx, cy, kContent, "Начать запись", kIconRecord, kWhite) && cameraOpen) {
            app.startRecording(uniquePath(outputPath(timedName("rec_%Y%m%d_%H%M%S.avi"))));
        }
        record.done(fileSource ? "Записывать можно только с камеры, не из видеофайла."
                               : "Камера не подключена: записывать нечего.");
    } else if (actionButton("##rec", cx, cy, kContent, "Остановить запись", kIconStop, kRed)) {
        app.stopRecording();
    }
    cy += 44.0f * s;
    // Unavailable only when both sources are missing, which is why one reason text is enough.
    Unavailable photo(list, !cameraOpen && !fileSource);
    if (actionButton("##photo", cx, cy, kContent, "Сделать фото", kIconCamera, kWhite) && (cameraOpen || fileSource)) {
        app.takeScreenshot(uniquePath(outputPath(timedName("shot_%Y%m%d_%H%M%S.png"))));
    }
    photo.done("Камера не подключена: снимать нечего.");
    cy += 64.0f * s;

    if (reason != RendererReason::None) {
        // The text width is the content less 10 units of padding on both sides. The height is 8
        // units above and below plus 18 per line, so three lines make 70.
        const std::vector<std::string> lines = wrapLines(rendererNotice(reason), 222.0f * s, kTextSize);
        const float h = (16.0f + 18.0f * static_cast<float>(lines.size())) * s;
        list->AddRectFilled(ImVec2(cx, cy), ImVec2(cx + kContent * s, cy + h), IM_COL32(250, 204, 21, 255), 2.0f * s);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            drawText(list, cx + 10.0f * s, cy + 8.0f * s + 18.0f * s * static_cast<float>(i), IM_COL32(17, 17, 17, 255),
                     lines[i], kTextSize);
        }
        cy += h + 24.0f * s;
    }

    // The flag keeps the section in place once the overlay has been on. Otherwise switching the
    // overlay off would remove the very toggle that turns it on again.
    if (app.locOverlay() || ui.debugSectionShown) {
        ui.debugSectionShown = true;
        sectionTitle(list, cx, cy, "Отладка: созвездие");
        cy += 30.0f * s;
        bool loc = app.locOverlay();
        cy += toggleRow("##loc_on", "Пики и quad поверх кадра", nullptr, cx, cy, &loc, &changed);
        if (changed) app.setLocOverlay(loc);
        // Asks the application again instead of using `loc`, so the sliders follow the state it
        // really holds after the toggle.
        if (app.locOverlay()) {
            // sliderRow moves a point, while the rest of the panel tracks cy, so the position is
            // copied in here and back out after the last slider.
            ImVec2 cursor(cx, cy);
            sliderRow(cursor, "Отсечка показа пиков", &ui.peakCutoff, 0.0f, 1.0f);
            // This value belongs to the application, so a local copy is edited and passed back on
            // a change; the cutoff above is changed in place.
            float thr = static_cast<float>(app.regPeakThreshold());
            if (sliderRow(cursor, "Порог регистрации (меняет пайплайн)", &thr, 0.05f, 0.6f)) app.setRegPeakThreshold(thr);
            float minPeaks = static_cast<float>(ui.minPeaks);
            if (sliderRow(cursor, "Мин. пиков для показа", &minPeaks, 0.0f, 150.0f)) {
                // Adding one half before the cast rounds to the nearest whole number, as the range
                // has no negatives: 59.6 becomes 60.
                ui.minPeaks = static_cast<int>(minPeaks + 0.5f);
            }
            cy = cursor.y;
            bool maps = app.locMaps();
            cy += toggleRow("##loc_maps", "Карта отклика (R точки, G L, B timing)", nullptr, cx, cy, &maps, &changed);
            if (changed) app.setLocMaps(maps);
            if (app.locMaps()) {
                cursor = ImVec2(cx, cy);
                sliderRow(cursor, "Прозрачность карты", &ui.mapOpacity, 0.0f, 1.0f);
                cy = cursor.y;
            }
        }
        cy += 12.0f * s;
    }

    ImGui::SetCursorScreenPos(o);
    // Drawing straight into the list does not tell ImGui how tall the content is. This empty item,
    // as high as the distance cy has travelled, gives the child its scroll range, so it has to
    // follow the last control.
    ImGui::Dummy(ImVec2(kColumn * s, std::max(cy - o.y, 1.0f)));
    ImGui::EndChild();
    ImGui::PopStyleVar();
}

}  // namespace tarvel::gui
