#include "gui/debug_strip.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "gui/fonts.h"
#include "gui/theme.h"

namespace tarvel::gui {
namespace {

constexpr float kMargin = 8.0f;     // left of the first picture, and right of the last
constexpr float kGap = 8.0f;        // between two pictures of a row
constexpr float kTop = 6.0f;        // above the first row
constexpr float kLabelBand = 22.0f;  // under each row's pictures: the label 2 below them
constexpr float kLabelDrop = 2.0f;
constexpr float kTextSize = 14.0f;
constexpr ImU32 kLabelColour = colours::halfWhite;

// The tallest picture height up to `most` at which the pictures [first, last) stand side by side in
// `room`, each taking the wider of its picture and its label; 0 when their labels alone do not fit.
float rowHeight(const std::vector<StripPicture>& p, std::size_t first, std::size_t last, float room, float most) {
    const auto needs = [&](float t) {
        float w = 0;
        for (std::size_t i = first; i < last; ++i) w += std::max(p[i].width * t / p[i].height, p[i].labelWidth);
        return w;
    };
    if (needs(0.0f) > room) return 0.0f;
    if (needs(most) <= room) return most;
    float lo = 0.0f, hi = most;
    for (int i = 0; i < 40; ++i) {
        const float mid = (lo + hi) * 0.5f;
        (needs(mid) <= room ? lo : hi) = mid;
    }
    return lo;
}

}  // namespace

std::vector<StripPlace> layoutDebugStrip(const std::vector<StripPicture>& all, float x, float y, float width,
                                         float height, float s) {
    std::vector<StripPlace> places(all.size());
    std::vector<StripPicture> p;
    std::vector<std::size_t> index;
    const float widest = std::max(width - 2.0f * kMargin * s, 1.0f);
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].width <= 0 || all[i].height <= 0) continue;
        StripPicture q = all[i];
        q.labelWidth = std::min(q.labelWidth, widest);  // a label wider than the strip is cut
        p.push_back(q);
        index.push_back(i);
    }
    const std::size_t n = p.size();
    if (n == 0) return places;

    // Rows of ceil(n / r) pictures in order; the row count whose pictures come out tallest wins, the
    // fewest rows among equals. One row at full height is the strip as it always was.
    std::size_t bestRows = n, bestPerRow = 1;
    float bestHeight = -1.0f;
    for (std::size_t rows = 1; rows <= n; ++rows) {
        const std::size_t perRow = (n + rows - 1) / rows;
        if (rows > 1 && (rows - 1) * perRow >= n) continue;  // the same rows as fewer would give
        const float pitch = (height - kTop * s) / static_cast<float>(rows);
        const float most = pitch - kLabelBand * s;
        if (most <= 0) break;
        float t = most;
        for (std::size_t first = 0; first < n; first += perRow) {
            const std::size_t last = std::min(first + perRow, n);
            const float room = width - 2.0f * kMargin * s - kGap * s * static_cast<float>(last - first - 1);
            t = std::min(t, rowHeight(p, first, last, room, most));
        }
        if (t > bestHeight + 0.5f) {
            bestHeight = t;
            bestRows = rows;
            bestPerRow = perRow;
        }
    }
    const float pitch = (height - kTop * s) / static_cast<float>(bestRows);
    const float t = std::max(bestHeight, 0.0f);
    float cx = x;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t row = i / bestPerRow;
        if (i % bestPerRow == 0) cx = x + kMargin * s;
        const float top = y + kTop * s + pitch * static_cast<float>(row);
        const float w = p[i].width * t / p[i].height;
        const float cell = std::max(w, p[i].labelWidth);
        StripPlace& place = places[index[i]];
        place.image = ImVec4(cx, top, w, t);
        place.label = ImVec2(cx, top + t + kLabelDrop * s);
        place.labelRoom = cell;
        cx += cell + kGap * s;
    }
    return places;
}

void drawDebugStrip(const std::vector<NamedTexture>& strip, float x, float y, float width, float height) {
    ImGui::SetCursorScreenPos(ImVec2(x, y));
    ImGui::BeginChild("##debug_strip", ImVec2(width, height), false, ImGuiWindowFlags_NoScrollbar);
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled(ImVec2(x, y), ImVec2(x + width, y + height), colours::windowBg);
    std::vector<StripPicture> pictures;
    pictures.reserve(strip.size());
    for (const NamedTexture& t : strip) {
        const bool drawable = t.id != 0 && t.width > 0 && t.height > 0;
        const char* label = t.label != nullptr ? t.label : "";
        pictures.push_back({drawable ? static_cast<float>(t.width) : 0.0f, drawable ? static_cast<float>(t.height) : 0.0f,
                            measureText(label, kTextSize).x});
    }
    const std::vector<StripPlace> places = layoutDebugStrip(pictures, x, y, width, height, uiScale());
    for (std::size_t i = 0; i < strip.size(); ++i) {
        const StripPlace& p = places[i];
        if (p.image.z <= 0 || p.image.w <= 0) continue;
        list->AddImage(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(strip[i].id)), ImVec2(p.image.x, p.image.y),
                       ImVec2(p.image.x + p.image.z, p.image.y + p.image.w));
        const char* label = strip[i].label != nullptr ? strip[i].label : "";
        drawText(list, p.label.x, p.label.y, kLabelColour, ellipsize(label, p.labelRoom, kTextSize), kTextSize);
    }
    ImGui::EndChild();
}

}  // namespace tarvel::gui
