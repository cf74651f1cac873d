/*
 * Animates elements in and out, including ones that are no longer drawn. Transition turns the time
 * since the last visibility change into an alpha and a vertical shift. While an element is shown,
 * FadeScope applies these to the vertices drawn since its mark and then captures the result in the
 * transition's GeometrySnapshot. Once the element is hidden, the snapshot is replayed with
 * closingParams until isClosing turns false. The snapshot has to be cleared before each frame's
 * drawing, because capture appends.
 */
#include "gui/transitions.h"

#include <algorithm>
#include <cmath>

#include "gui/fonts.h"
#include "gui/theme.h"

namespace tarvel::gui {
namespace {

constexpr double kAppearSeconds = 0.16;
constexpr double kHideSeconds = 0.08;
constexpr float kRisePx = 8.0f;
constexpr float kSinkShare = 0.5f;  // the ghost sinks half the rise
constexpr int kReplayChunk = 24000;  // a multiple of 3: no triangle split; well inside 16-bit indices

double clockNow() { return ImGui::GetCurrentContext() != nullptr ? ImGui::GetTime() : 0.0; }

float cube(float x) { return x * x * x; }

// Identifies the font atlas by its generation and texture width; replay compares both values with
// the captured pair. Without an ImGui context the width is 0.
void atlasKeyNow(float key[2]) {
    key[0] = static_cast<float>(fontAtlasGeneration());
    const ImFontAtlas* atlas = ImGui::GetCurrentContext() != nullptr ? ImGui::GetIO().Fonts : nullptr;
    key[1] = atlas != nullptr ? static_cast<float>(atlas->TexWidth) : 0.0f;
}

// Replaces just the alpha byte: 128 at a factor of 0.5 becomes 64. The factor must not be
// negative, which callers ensure by clamping.
ImU32 scaleAlpha(ImU32 col, float a) {
    const unsigned alpha = (col >> IM_COL32_A_SHIFT) & 0xFF;
    const unsigned scaled = static_cast<unsigned>(std::lround(a * static_cast<float>(alpha)));
    return (col & ~IM_COL32_A_MASK) | (std::min(scaled, 255u) << IM_COL32_A_SHIFT);
}

}  // namespace

void GeometrySnapshot::clear() {
    vertices.clear();
    commands.clear();
    atlasKey[0] = atlasKey[1] = 0.0f;
}

// Unrolls indexed triangles into plain vertex triples, so a quad of 4 vertices and 6 indices is
// stored as 6 vertices. The copy then needs no index buffer and outlives the draw list's frame.
void GeometrySnapshot::capture(const ImDrawList* list, int firstVertex) {
    atlasKeyNow(atlasKey);
    if (list == nullptr) return;
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
        if (cmd.UserCallback != nullptr || cmd.ElemCount <= 2) continue;
        const int start = static_cast<int>(vertices.size());
        for (unsigned i = 0; i + 2 < cmd.ElemCount; i += 3) {
            const unsigned base = cmd.IdxOffset + i;
            // Indices are relative to the command's VtxOffset; adding it gives the position in the
            // whole vertex buffer, which is what firstVertex refers to.
            const int first = static_cast<int>(list->IdxBuffer[base] + cmd.VtxOffset);
            if (first < firstVertex) continue;
            for (unsigned k = 0; k < 3; ++k)
                vertices.push_back(list->VtxBuffer[static_cast<int>(list->IdxBuffer[base + k] + cmd.VtxOffset)]);
        }
        const int added = static_cast<int>(vertices.size()) - start;
        if (added > 0) commands.push_back({cmd.ClipRect, cmd.TextureId, start, added});
    }
}

void GeometrySnapshot::replay(ImDrawList* target, const FadeParams& params) const {
    const float a = std::clamp(params.alpha, 0.0f, 1.0f);
    if (target == nullptr || a <= 0.0f) return;
    float key[2];
    atlasKeyNow(key);
    if (key[0] != atlasKey[0] || key[1] != atlasKey[1]) return;  // glyph coordinates would be wrong
    const ImVec2 d(params.dx, params.dy);
    for (const Command& c : commands) {
        // The captured rectangle moves with the geometry. Passing false keeps it from being
        // intersected with whatever clip the target list has active.
        target->PushClipRect(ImVec2(c.clipRect.x + d.x, c.clipRect.y + d.y),
                             ImVec2(c.clipRect.z + d.x, c.clipRect.w + d.y), false);
        target->PushTextureID(c.texture);
        // A command of 50001 vertices goes out as 24000, 24000 and 2001.
        for (int done = 0; done < c.vertexCount; done += kReplayChunk) {
            const int n = std::min(kReplayChunk, c.vertexCount - done);
            target->PrimReserve(n, n);
            for (int i = 0; i < n; ++i) {
                const ImDrawVert& v = vertices[static_cast<size_t>(c.firstVertex + done + i)];
                // The index goes first because PrimWriteVtx advances _VtxCurrentIdx.
                target->PrimWriteIdx(static_cast<ImDrawIdx>(target->_VtxCurrentIdx));
                target->PrimWriteVtx(ImVec2(v.pos.x + d.x, v.pos.y + d.y), v.uv, scaleAlpha(v.col, a));
            }
        }
        target->PopTextureID();
        target->PopClipRect();
    }
}

void Transition::setVisible(bool v) { setVisible(v, clockNow()); }

void Transition::setVisible(bool v, double now) {
    if (v != visible) {
        if (v) {
            shownAt = now;
        } else {
            // Must run before visible changes, since alpha picks its curve by that flag. An
            // element hidden 0.08 s after showing has reached 0.875 and fades out from there, not
            // from 1.
            alphaAtHide = alpha(now);
            hiddenAt = now;
        }
    }
    visible = v;
}

float Transition::alpha() const { return alpha(clockNow()); }

float Transition::alpha(double now) const {
    if (visible) {
        const double t = (now - shownAt) / kAppearSeconds;
        if (t < 0) return 0.0f;
        return 1.0f - cube(1.0f - static_cast<float>(std::min(t, 1.0)));
    }
    const double t = (now - hiddenAt) / kHideSeconds;
    if (t < 0) return alphaAtHide;
    return alphaAtHide * cube(1.0f - static_cast<float>(std::min(t, 1.0)));
}

FadeParams Transition::appearParams() const { return appearParams(clockNow()); }

FadeParams Transition::appearParams(double now) const {
    FadeParams p;
    p.alpha = alpha(now);
    // Rounded to whole pixels. At scale 1 the shift is 8 px at alpha 0 and 1 px at alpha 0.875.
    p.dy = std::round((1.0f - p.alpha) * kRisePx * uiScale());
    return p;
}

bool Transition::isClosing() const { return isClosing(clockNow()); }

bool Transition::isClosing(double now) const {
    return !visible && !snapshot.vertices.empty() && now - hiddenAt < kHideSeconds;
}

FadeParams Transition::closingParams() const { return closingParams(clockNow()); }

// Leaves out alphaAtHide because the captured vertices already carry the alpha they were shown
// with; applying it here would dim them twice. After 0.04 s at scale 1, e is 0.875, so the alpha
// is 0.125 and the shift rounds from 3.5 to 4 px.
FadeParams Transition::closingParams(double now) const {
    FadeParams p;
    const double t = (now - hiddenAt) / kHideSeconds;
    if (t < 0) return p;
    const float e = 1.0f - cube(1.0f - static_cast<float>(std::min(t, 1.0)));
    p.alpha = 1.0f - e;
    p.dy = std::round(kRisePx * uiScale() * kSinkShare * e);
    return p;
}

int fadeShiftVertices(ImDrawList* list, int firstVertex, const FadeParams& params, bool shiftClipRects) {
    if (list == nullptr) return firstVertex;
    if (params.alpha >= 1.0f && params.dx == 0.0f && params.dy == 0.0f) return firstVertex;
    const float a = std::clamp(params.alpha, 0.0f, 1.0f);
    for (int i = std::max(firstVertex, 0); i < list->VtxBuffer.Size; ++i) {
        ImDrawVert& v = list->VtxBuffer[i];
        v.pos.x += params.dx;
        v.pos.y += params.dy;
        v.col = scaleAlpha(v.col, a);
    }
    // This loop covers the list's commands from before firstVertex as well, so passing true suits
    // a list that moves as a whole.
    if (shiftClipRects) {
        for (ImDrawCmd& cmd : list->CmdBuffer) {
            cmd.ClipRect.x += params.dx;
            cmd.ClipRect.z += params.dx;
            cmd.ClipRect.y += params.dy;
            cmd.ClipRect.w += params.dy;
        }
    }
    return firstVertex;
}

FadeScope::FadeScope(Transition& transition, ImDrawList* list, const FadeParams& params)
    : transition_(transition), list_(list), mark_(list != nullptr ? list->VtxBuffer.Size : 0), params_(params) {}

FadeScope::~FadeScope() { finishFadeShift(); }

void FadeScope::finishFadeShift() {
    if (list_ == nullptr) return;
    // Fading comes before the capture, so the snapshot holds the element as it appeared on screen.
    fadeShiftVertices(list_, mark_, params_, false);
    transition_.snapshot.capture(list_, mark_);
    // With the mark moved on, the destructor's later run neither fades nor captures the same
    // vertices twice.
    mark_ = list_->VtxBuffer.Size;
}

}  // namespace tarvel::gui
