/*
 * Draws a card as three stacked bands: a header with the code and copy button, a scrolling body of
 * rows and a footer button. Measuring and drawing share wrappedValues, rowHeight and bodyHeight,
 * so a height asked for in advance matches what is drawn later. The constants and rect.width are
 * units that still need uiScale(), while rect.x, rect.y and rect.bodyHeight are already pixels;
 * mixing them up breaks the layout at scales other than 1.
 */
#include "gui/code_card.h"

#include <algorithm>

#include "gui/fonts.h"
#include "gui/screen_helpers.h"
#include "gui/theme.h"
#include "gui/widgets.h"

namespace tarvel::gui {
namespace {

// The confirmation overlay repeats this 88 and the footer's 87 as plain numbers for its growing
// rectangle, so they must change together.
constexpr float kHeader = 88.0f;
constexpr float kFooter = 87.0f;
constexpr float kPad = 32.0f;
// Labels are not wrapped: with the left padding of 32, one wider than 118 units runs into the
// value.
constexpr float kValueColumn = 150.0f;
constexpr float kValueRightPad = 24.0f;
constexpr float kLine = 18.0f;
constexpr float kRowGap = 17.0f;
constexpr float kTextSize = 14.0f;
constexpr float kCodeSize = 24.0f;
constexpr double kCopiedSeconds = 1.0;

constexpr ImU32 kFace = colours::windowBg;
constexpr ImU32 kHair = colours::hairline;
constexpr ImU32 kWhite = colours::white;
constexpr ImU32 kLabel = colours::halfWhite;

// Each row's value lines, wrapped to the value column of a card `width` units wide.
std::vector<std::vector<std::string>> wrappedValues(float width, const std::vector<CardRow>& rows) {
    // A card 400 units wide leaves 400 - 150 - 24 = 226 units, or 339 pixels at scale 1.5.
    const float valueWidth = (width - kValueColumn - kValueRightPad) * uiScale();
    std::vector<std::vector<std::string>> values;
    values.reserve(rows.size());
    for (const CardRow& row : rows) values.push_back(wrapLines(row.value, valueWidth, kTextSize));
    return values;
}

// A row's height without the gap below it: its value lines, at least one line.
float rowHeight(const std::vector<std::string>& lines) {
    // The minimum of one line keeps room for the label when the value wraps to nothing.
    return std::max(static_cast<float>(lines.size()) * kLine, kLine) * uiScale();
}

// The rows' total plus the padding above and below.
float bodyHeight(const std::vector<std::vector<std::string>>& values) {
    const float s = uiScale();
    // Every row adds a gap of 17 below itself, the last one too, so 15 more makes the bottom
    // padding 32, equal to the top. One single-line row gives 32 + 15 + 18 + 17 = 82 units.
    float total = kPad * s + 15.0f * s;
    for (const auto& lines : values) total += rowHeight(lines) + kRowGap * s;
    return total;
}

}  // namespace

float cardBodyContentHeight(float width, const std::vector<CardRow>& rows) {
    return bodyHeight(wrappedValues(width, rows));
}

bool drawCodeCard(const char* id, const std::string& code, const std::vector<CardRow>& rows, const CardRect& rect,
                  double* copiedUntil) {
    const float s = uiScale();
    const float w = rect.width * s;
    const float right = rect.x + w;
    const float bottom = rect.y + kHeader * s + rect.bodyHeight + kFooter * s;
    // Keeps the fixed ids below, such as "##copy", apart between cards; needs the matching PopID
    // at the end.
    ImGui::PushID(id);
    ImDrawList* list = ImGui::GetWindowDrawList();
    drawSoftShadow(list, ImVec2(rect.x, rect.y), ImVec2(right, bottom), 2.0f * s, 1.0f);
    list->AddRectFilled(ImVec2(rect.x, rect.y), ImVec2(right, bottom), kFace, 2.0f * s);

    const ImVec2 codeSize = measureTextBold(code, kCodeSize);
    drawTextBold(list, rect.x + kPad * s, rect.y + (kHeader * s - codeSize.y) * 0.5f, kWhite, code, kCodeSize);

    const double now = ImGui::GetTime();
    // Without a copiedUntil the button still copies, but never shows the copied state.
    const bool copied = copiedUntil != nullptr && now < *copiedUntil;
    IconButtonStyle copyStyle;
    copyStyle.idleColour = IM_COL32(44, 44, 44, 255);
    copyStyle.hoverColour = IM_COL32(56, 56, 56, 255);
    copyStyle.iconColour = kWhite;
    copyStyle.size = 40.0f;
    // At 40 units the button leaves 24 to its right and below it: 64 - 40 and 88 - 24 - 40.
    if (copyButton("##copy", rect.x + (rect.width - 64.0f) * s, rect.y + 24.0f * s, copied,
                   copied ? "Скопировано" : "Скопировать код", copyStyle)) {
        ImGui::SetClipboardText(code.c_str());
        // The copied look starts on the next frame, as copied was worked out before the click.
        if (copiedUntil != nullptr) *copiedUntil = now + kCopiedSeconds;
    }

    drawHairline(list, rect.x, rect.y + kHeader * s, rect.width, kHair);
    drawCardBody("##body", rect.x, rect.y + kHeader * s, rect, rows);
    drawHairline(list, rect.x, rect.y + kHeader * s + rect.bodyHeight, rect.width, kHair);
    // Starts one pixel lower and is one pixel shorter, so the button leaves the hairline visible
    // and still ends at the card's bottom edge.
    const bool closed = textButton("##close", rect.x, rect.y + kHeader * s + rect.bodyHeight + 1.0f, w,
                                   kFooter * s - 1.0f, "Закрыть", kWhite);
    ImGui::PopID();
    return closed;
}

void drawCardBody(const char* id, float x, float y, const CardRect& rect, const std::vector<CardRow>& rows) {
    const float s = uiScale();
    // The body draws into a list of its own: finish the parent's share of the fade first.
    if (fadePassActive()) fadePassFlush();
    ImGui::SetCursorScreenPos(ImVec2(x, y));
    // Pushed before BeginChild so that the child's scrollbar takes this width, and popped after
    // EndChild.
    ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, 4.0f * s);
    // ImGui reads a height of zero as "fill the remaining space", hence the minimum of one pixel.
    ImGui::BeginChild(id, ImVec2(rect.width * s, std::max(rect.bodyHeight, 1.0f)), false,
                      ImGuiWindowFlags_NoNavInputs | ImGuiWindowFlags_NoNavFocus);
    if (ImGui::IsWindowAppearing()) ImGui::SetScrollY(0.0f);
    ImDrawList* list = ImGui::GetWindowDrawList();
    // This position moves with the scroll offset, so rows placed from origin.y scroll with the
    // body.
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const std::vector<std::vector<std::string>> values = wrappedValues(rect.width, rows);
    float ry = origin.y + kPad * s;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const CardRow& row = rows[i];
        drawText(list, x + kPad * s, ry, kLabel, row.label, kTextSize);
        float vy = ry;
        for (const std::string& line : values[i]) {
            drawText(list, x + kValueColumn * s, vy, row.color, line, kTextSize);
            vy += kLine * s;
        }
        // The same step as in bodyHeight; if the two differ, the scroll range no longer fits the
        // rows.
        ry += rowHeight(values[i]) + kRowGap * s;
    }
    const float total = bodyHeight(values);
    // Publishes the content height in shared state; the confirmation overlay writes the same slot
    // before it asks for cardRect().
    lastCardBodyHeight() = total;
    // Text added straight to the draw list does not count as content, so without this item the
    // child would have nothing to scroll.
    ImGui::Dummy(ImVec2(rect.width * s, total));
    if (fadePassActive()) fadePassApplyTo(list);
    ImGui::EndChild();
    ImGui::PopStyleVar();
}

}  // namespace tarvel::gui
