#pragma once
// Fade-and-slide transitions for cards, dialogs, popovers and tooltips. ImGui redraws everything each
// frame, so an element that stopped being drawn has nothing left to fade: the element's triangles of
// its last shown frame are kept (GeometrySnapshot) and replayed, fading, for a moment after it hides.
// Times are ImGui's clock (seconds); lengths are scaled by uiScale(). GUI thread only.
//
// Screen protocol for one animated card, each frame:
//   t.setVisible(show);
//   if (t.visible) { t.snapshot.clear(); FadeScope scope(t, list, t.appearParams()); ...draw...; }
//   else if (t.isClosing()) t.snapshot.replay(ImGui::GetForegroundDrawList(), t.closingParams());

#include <vector>

#include <imgui.h>

namespace tarvel::gui {

struct FadeParams {
    float alpha = 1.0f;  // multiplier of vertex alpha
    float dx = 0.0f;     // shift in pixels
    float dy = 0.0f;     // positive = down
};

struct GeometrySnapshot {
    struct Command {
        ImVec4 clipRect;
        ImTextureID texture = nullptr;
        int firstVertex = 0;  // index into vertices
        int vertexCount = 0;
    };
    std::vector<ImDrawVert> vertices;  // three per captured triangle, in draw order
    std::vector<Command> commands;
    float atlasKey[2] = {0.0f, 0.0f};  // the font atlas at capture time; replay skips a rebuilt atlas

    void clear();
    // Appends the list's triangles whose first vertex is at or after firstVertex, and the atlas key.
    void capture(const ImDrawList* list, int firstVertex);
    // Re-emits the captured triangles moved by (dx, dy) with alpha multiplied; nothing when alpha <= 0
    // or the font atlas has been rebuilt since the capture.
    void replay(ImDrawList* target, const FadeParams& params) const;
};

struct Transition {
    bool visible = false;
    double shownAt = -1e9;  // set it to -1e9 when showing to appear without animation
    double hiddenAt = -1e9;
    float alphaAtHide = 1.0f;
    GeometrySnapshot snapshot;

    // A change of visibility notes its time (and, when hiding, the alpha reached); an unchanged value
    // only stores it.
    void setVisible(bool v);
    void setVisible(bool v, double now);
    // Appear curve 1 - (1 - t)^3 over 0.16 s while visible; alphaAtHide x (1 - t)^3 over 0.08 s after.
    float alpha() const;
    float alpha(double now) const;
    // alpha, and dy = (1 - alpha) x 8 px: rises into place while fading in.
    FadeParams appearParams() const;
    FadeParams appearParams(double now) const;
    // Hidden less than 0.08 s ago with a snapshot to replay.
    bool isClosing() const;
    bool isClosing(double now) const;
    // The ghost fades out and sinks up to 4 px.
    FadeParams closingParams() const;
    FadeParams closingParams(double now) const;
};

// Moves every vertex from firstVertex on by (dx, dy) and multiplies its alpha; with shiftClipRects the
// clip rectangle of every draw command too. Nothing when alpha >= 1 and no shift. Returns firstVertex.
int fadeShiftVertices(ImDrawList* list, int firstVertex, const FadeParams& params, bool shiftClipRects);

// The scope a screen keeps while drawing an animated element: marks the list's vertex count at the
// start; finishFadeShift (also run by the destructor, so an exception leaves the same state) fades and
// shifts what was drawn since, captures it into the transition's snapshot and moves the mark on.
class FadeScope {
public:
    FadeScope(Transition& transition, ImDrawList* list, const FadeParams& params);
    ~FadeScope();
    FadeScope(const FadeScope&) = delete;
    FadeScope& operator=(const FadeScope&) = delete;

    void finishFadeShift();
    int mark() const { return mark_; }

private:
    Transition& transition_;
    ImDrawList* list_;
    int mark_;
    FadeParams params_;
};

}  // namespace tarvel::gui
