/*
 * Gives the screens one shared set of state, layout and file-name helpers. The state sits in
 * function-local statics handed out by reference, so a change made through one accessor is seen by
 * the next caller, without a lock. Layout numbers are units that uiScale() turns into pixels, and
 * the row helpers report the height used or move a cursor so that rows stack. A card's fade runs
 * as begin, flush, end: vertices drawn since a mark are faded, shifted and captured, and the
 * closing overlay later replays that capture.
 */
#include "gui/screen_helpers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "core/data_folder.h"
#include "gui/fonts.h"
#include "gui/theme.h"
#include "gui/widgets.h"

namespace tarvel::gui {
namespace {

constexpr float kLineUnits = 18.0f;
constexpr float kTextSize = 14.0f;
constexpr float kCardFooter = 88.0f;
constexpr float kCardMargin = 32.0f;
constexpr float kMinBody = 80.0f;
constexpr float kCardWidth = 408.0f;
constexpr float kCardHeader = 87.0f;
// Opacity of the dim layer out of 255, reached when the transition's alpha is 1.
constexpr float kDimAlpha = 110.0f;
constexpr int kMaxNameSuffix = 99999;
constexpr int kOpenWidth = 1280;
constexpr int kOpenHeight = 720;

// A null transition means that no pass is running. The pointers are borrowed, so the transition
// and the list must outlive the pass; mark is the vertex count up to which the list has been
// processed.
struct FadePassState {
    Transition* transition = nullptr;
    ImDrawList* list = nullptr;
    int mark = 0;
    FadeParams params;
};
FadePassState& fadePass() {
    static FadePassState pass;
    return pass;
}

}  // namespace

UiState& uiState() {
    static UiState state;
    return state;
}

float& lastCardBodyHeight() {
    static float height = 330.0f;
    return height;
}

PreviewPlacement& currentPreviewPlacement() {
    static PreviewPlacement placement;
    return placement;
}

ImVec4& videoArea() {
    static ImVec4 area(0, 0, 0, 0);
    return area;
}

// The order decides the answer: a file source or a lost camera is not reported as blocked, and an
// open camera speaks for itself. The privacy state counts only when nothing is open or opening,
// and any non-zero value means blocked.
bool cameraAccessBlocked(ScreenApp& app) {
    if (app.isFileSourceOpen()) return false;
    if (app.isCameraLost()) return false;
    if (app.isCameraOpen()) return app.isCameraBlocked();
    if (app.cameraOpening()) return false;
    return app.cameraPrivacyState() != 0;
}

void connectSelectedCamera(ScreenApp& app) {
    if (app.isFileSourceOpen() || app.cameraOpening()) return;
    UiState& ui = uiState();
    // An empty camera list fails this test too, because no index is below a size of 0.
    if (ui.selectedCamera < 0 || ui.selectedCamera >= static_cast<int>(ui.cameras.size())) return;
    app.openCamera(ui.cameras[static_cast<std::size_t>(ui.selectedCamera)].index, kOpenWidth, kOpenHeight);
}

ImVec2 previewToScreen(const PreviewPlacement& p, ImVec2 pt) {
    if (p.rotated180) {
        // A half turn mirrors the point about the centre of drawUv: with edges 0 and 1, 0.25
        // becomes 0.75. Only the sum of the edges is used, so it does not matter that they are
        // swapped when turned.
        pt.x = p.drawUv.x + p.drawUv.z - pt.x;
        pt.y = p.drawUv.y + p.drawUv.w - pt.y;
    }
    // Maps a picture coordinate to its share of the shown range, then to pixels: with uv0 0.25 and
    // uv1 0.75, 0.5 lands halfway across size. The lower bound on the divisor prevents division by
    // zero for an empty range.
    const float sx = (pt.x - p.uv0.x) / std::max(p.uv1.x - p.uv0.x, 0.0001f) * p.size.x + p.offset.x + p.origin.x;
    const float sy = (pt.y - p.uv0.y) / std::max(p.uv1.y - p.uv0.y, 0.0001f) * p.size.y + p.offset.y + p.origin.y;
    return ImVec2(sx, sy);
}

void drawCentredLines(ImDrawList* list, ImVec4 area, const std::vector<MessageLine>& lines, float reservedHeight) {
    const float lh = kLineUnits * uiScale();
    // Reserved height counts as part of the centred block, leaving room below the lines. At scale
    // 1, two lines with 64 reserved in a 400-pixel area start at (400 - 36 - 64) / 2 = 150.
    float y = area.y + (area.w - static_cast<float>(lines.size()) * lh - reservedHeight) * 0.5f;
    for (const MessageLine& line : lines) {
        const float w = measureText(line.text, kTextSize).x;
        drawText(list, area.x + (area.z - w) * 0.5f, y, line.color, line.text, kTextSize);
        y += lh;
    }
}

void drawDashedLine(ImDrawList* list, ImVec2 from, ImVec2 to, ImU32 colour, float thickness, float dash, float gap,
                    float phase) {
    const float dx = to.x - from.x, dy = to.y - from.y;
    const float length = std::sqrt(dx * dx + dy * dy);
    const float period = dash + gap;
    // A period of zero or less would keep the loop below from advancing, and a near-zero length
    // would spoil the division for the unit vector.
    if (length < 1.0f || !std::isfinite(phase) || period <= 0.0f) return;
    const float ux = dx / length, uy = dy / length;
    // Starts before the line so that a partly hidden first dash is still drawn. With dash 6, gap 4
    // and phase 3, t starts at -3: the first dash is clipped to 0..3 and the next covers 7..13. A
    // growing phase moves the dashes towards `from`.
    for (float t = -std::fmod(phase, period); t < length; t += period) {
        const float a = std::max(t, 0.0f), b = std::min(t + dash, length);
        if (b <= a) continue;
        list->AddLine(ImVec2(from.x + ux * a, from.y + uy * a), ImVec2(from.x + ux * b, from.y + uy * b), colour,
                      thickness);
    }
}

bool beginOverlayLayer(const char* name) {
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(vp->Pos, ImGuiCond_Always, ImVec2(0, 0));
    ImGui::SetNextWindowSize(vp->Size, ImGuiCond_Always);
    ImGui::SetNextWindowFocus();
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(0, 0, 0, 0));
    const bool visible = ImGui::Begin(name, nullptr,
                                      ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                          ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                                          ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                                          ImGuiWindowFlags_NoNavInputs | ImGuiWindowFlags_NoNavFocus);
    // Begin has already used both style values, so they are popped here to keep them from reaching
    // the overlay's contents.
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();
    return visible;
}

void drawClosingOverlay(Transition& transition) {
    transition.setVisible(false);
    if (!transition.isClosing()) return;
    const float a = transition.alpha();
    const ImVec4 area = videoArea();
    // The overlay has no window of its own while it closes, so its remains go to the foreground
    // list, above the windows.
    ImDrawList* fg = ImGui::GetForegroundDrawList();
    if (a >= 0.0f) {
        fg->AddRectFilled(ImVec2(area.x, area.y), ImVec2(area.x + area.z, area.y + area.w),
                          IM_COL32(0, 0, 0, static_cast<int>(std::lround(std::min(a, 1.0f) * kDimAlpha))));
    }
    transition.snapshot.replay(fg, transition.closingParams());
}

// Units are mixed: headerHeight is in pixels already, while cardWidth and the returned width are
// unscaled. The returned position and body height are pixels.
CardRect placeCard(ImVec4 area, float headerHeight, float cardWidth) {
    const float s = uiScale();
    // At scale 1, a 720-pixel area with an 87-pixel header leaves 720 - 32 - 88 - 87 = 513 for the
    // body. The cap from the last measured content comes after the minimum, so a short card may go
    // below kMinBody.
    float body = std::max(area.w - kCardMargin * s - kCardFooter * s - headerHeight, kMinBody * s);
    body = std::min(body, lastCardBodyHeight());
    CardRect r;
    r.bodyHeight = body;
    r.y = std::floor(area.y + (area.w - (headerHeight + body + kCardFooter * s)) * 0.5f);
    r.x = std::floor(area.x + (area.z - cardWidth * s) * 0.5f);
    r.width = cardWidth;
    return r;
}

CardRect cardRect() {
    const float s = uiScale();
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    // The card stays inside the part of the video column that is on screen: at the narrowest window the
    // column is 400 units, and a full-width card would cover the edges of the settings and the history.
    const ImVec4 area = videoArea();
    const float left = std::max(area.x, vp->Pos.x);
    const float room = std::max(std::min(area.x + area.z, vp->Pos.x + vp->Size.x) - left, 0.0f);
    // The margin shrinks with the room so that it cannot use up a narrow column. At scale 1, a
    // room of 400 gives a margin of 16 and a width of 368.
    const float m = std::min(16.0f * s, 0.25f * room);
    const float w = std::min(kCardWidth, std::max(room - 2.0f * m, 1.0f) / s);
    CardRect r = placeCard(area, kCardHeader * s, w);
    const float lo = left + m;
    // std::clamp requires the upper bound not to be below the lower one.
    const float hi = std::max(left + room - m - w * s, lo);
    r.x = std::clamp(r.x, lo, hi);
    return r;
}

bool sliderRow(ImVec2& cursor, const char* label, float* value, float minimum, float maximum) {
    const float s = uiScale();
    ImDrawList* list = ImGui::GetWindowDrawList();
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(*value));
    const float valueWidth = measureText(text, kTextSize).x;
    drawText(list, cursor.x + 242.0f * s - valueWidth, cursor.y, IM_COL32(255, 255, 255, 255), text, kTextSize);
    // A label too long for the room beside the value wraps instead of running under it.
    const float room = 242.0f * s - valueWidth - 8.0f * s;
    if (measureText(label, kTextSize).x <= room) {
        const std::string labelId = std::string(label) + "_l";
        labelWithHelp(labelId.c_str(), cursor.x, cursor.y, label, nullptr, IM_COL32(255, 255, 255, 255));
    } else {
        const std::vector<std::string> lines = wrapLines(label, room, kTextSize);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            drawText(list, cursor.x, cursor.y + static_cast<float>(i) * kLineUnits * s, IM_COL32(255, 255, 255, 255),
                     lines[i], kTextSize);
        }
        // The fixed step below already covers one line, so only the extra ones are added: three
        // lines add 36 units.
        if (lines.size() > 1) cursor.y += static_cast<float>(lines.size() - 1) * kLineUnits * s;
    }
    cursor.y += 22.0f * s;
    SliderStyle style;
    style.background = IM_COL32(56, 56, 56, 255);
    style.thumbColour = IM_COL32(126, 126, 126, 255);
    style.thumbHoverColour = IM_COL32(255, 255, 255, 255);
    style.marker = -1.0f;
    const float range = maximum - minimum;
    float pos = range != 0.0f ? (*value - minimum) / range : 0.0f;
    // The label doubles as the widget id, so two rows with the same label in one window would
    // collide.
    const std::string sliderId = std::string("##") + label;
    const bool changed = slider(sliderId.c_str(), cursor.x, cursor.y, 242.0f, &pos, style);
    // Written back only on a change, so that the round trip through pos does not alter an
    // untouched value by rounding.
    if (changed) *value = minimum + pos * range;
    cursor.y += 52.0f * s;
    return changed;
}

// Returns the height used, in pixels, for the caller to add to its own position. `changed` is
// overwritten on each call, so a shared flag must be read before the next row.
float toggleRow(const char* id, const char* title, const char* description, float x, float y, bool* value,
                bool* changed) {
    const float s = uiScale();
    const float lh = kLineUnits * s;
    ImDrawList* list = ImGui::GetWindowDrawList();
    const std::vector<std::string> lines = wrapLines(title, 196.0f * s, kTextSize);
    float ty = y;
    for (const std::string& line : lines) {
        drawText(list, x, ty, IM_COL32(255, 255, 255, 255), line, kTextSize);
        ty += lh;
    }
    const bool clicked = toggleSwitch(id, x + 206.0f * s, y, value);
    if (changed != nullptr) *changed = clicked;
    // Whichever reaches lower, title or switch, sets the start of the description: a one-line
    // title is 18 units high, so the switch's 20 win.
    float bottom = std::max(ty, y + 20.0f * s) + 6.0f * s;
    if (description != nullptr) {
        for (const std::string& line : wrapLines(description, 242.0f * s, kTextSize)) {
            drawText(list, x, bottom, IM_COL32(255, 255, 255, 128), line, kTextSize);
            bottom += lh;
        }
    }
    return bottom - y;
}

// Splits at the first separator: "a: b: c" gives "a" and "b: c". Without one, the key is empty and
// the whole text is the value.
std::pair<std::string, std::string> splitKeyValue(const std::string& text) {
    const std::size_t at = text.find(": ");
    if (at == std::string::npos) return {std::string(), text};
    return {text.substr(0, at), text.substr(at + 2)};
}

void settingsInfoRow(const std::string& text, float x, float& cursorY, float panelWidth) {
    const float s = uiScale();
    const float lh = kLineUnits * s;
    ImDrawList* list = ImGui::GetWindowDrawList();
    const auto [key, value] = splitKeyValue(text);
    const auto keyLines = wrapLines(key, 110.0f * s, kTextSize);
    const auto valueLines = wrapLines(value, (panelWidth - 110.0f - 8.0f) * s, kTextSize);
    float ky = cursorY, vy = cursorY;
    for (const auto& line : keyLines) {
        drawText(list, x, ky, IM_COL32(255, 255, 255, 128), line, kTextSize);
        ky += lh;
    }
    for (const auto& line : valueLines) {
        drawText(list, x + panelWidth * s - measureText(line, kTextSize).x, vy, IM_COL32(255, 255, 255, 255), line,
                 kTextSize);
        vy += lh;
    }
    cursorY = std::max(ky, vy) + 10.0f * s;
}

std::string wideToUtf8(const char16_t* text, std::size_t length) {
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= length || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
                throw std::range_error("wideToUtf8: unpaired high surrogate");
            // Joins a surrogate pair and steps over its second half: D83D DE00 gives 0x10000 +
            // 0xF400 + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(text[++i]) - 0xDC00);
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            throw std::range_error("wideToUtf8: unpaired low surrogate");
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::filesystem::path outputDir() {
    const std::string data = dataFolder();
    std::filesystem::path dir = data.empty() ? std::filesystem::path("output") : std::filesystem::path(data) / "output";
    // Errors go into ec instead of being thrown, so the path is returned even if the folder could
    // not be created.
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) std::filesystem::create_directories(dir, ec);
    return dir;
}

std::string outputPath(const std::string& fileName) { return (outputDir() / fileName).string(); }

// Turns a taken "shot.png" into "shot_1.png", "shot_2.png" and so on. A failed existence check
// counts as taken. Nothing is created here, and when the suffixes run out the original path comes
// back, existing or not.
std::string uniquePath(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path p(path);
    if (!fs::exists(p, ec) && !ec) return path;
    const fs::path folder = p.parent_path();
    const std::string stem = p.stem().string();
    const std::string ext = p.extension().string();
    for (int n = 1; n <= kMaxNameSuffix; ++n) {
        const fs::path candidate = folder / (stem + "_" + std::to_string(n) + ext);
        std::error_code e2;
        if (!fs::exists(candidate, e2) && !e2) return candidate.string();
    }
    return path;
}

void beginFadePass(Transition& transition) {
    FadePassState& pass = fadePass();
    pass.transition = &transition;
    pass.list = ImGui::GetWindowDrawList();
    // Vertices already in the window's list lie before this mark and stay untouched by the pass.
    pass.mark = pass.list->VtxBuffer.Size;
    pass.params = transition.appearParams();
    transition.snapshot.clear();
}

bool fadePassActive() { return fadePass().transition != nullptr; }

void fadePassFlush() {
    FadePassState& pass = fadePass();
    if (pass.transition == nullptr || pass.list == nullptr) return;
    fadeShiftVertices(pass.list, pass.mark, pass.params, false);
    pass.transition->snapshot.capture(pass.list, pass.mark);
    // Moving the mark keeps a second flush from fading and shifting the same vertices again.
    pass.mark = pass.list->VtxBuffer.Size;
}

// Works from vertex 0, so call it once per child list, after the child has finished drawing; a
// second call would fade the same vertices twice.
void fadePassApplyTo(ImDrawList* childList) {
    FadePassState& pass = fadePass();
    if (pass.transition == nullptr || childList == nullptr) return;
    fadeShiftVertices(childList, 0, pass.params, false);
    pass.transition->snapshot.capture(childList, 0);
}

void endFadePass() {
    // The flush needs the transition, so it must come before the reset.
    fadePassFlush();
    fadePass() = FadePassState{};
}

}  // namespace tarvel::gui
