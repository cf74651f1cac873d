#pragma once
// The scanner window, built once per frame: settings on the left, the live video in the middle, the
// scan history on the right, the floating panel toggles, the keyboard notice card, the debug strip,
// the region-size keys, and on top either the confirmation overlay or the history card and the
// update dialog.

#include <functional>
#include <string>
#include <vector>

#include "gui/renderer.h"
#include "gui/screen_app.h"
#include "gui/video_panel.h"

namespace tarvel::gui {

// A failed keyboard output; the frame loop fills and clears it.
struct KeyboardNotice {
    std::string message;  // empty: no notice
    bool incomplete = false;
    int hintKind = -1;  // 0, 1, 2 choose a hint; anything else shows none
    std::function<void()> onDismiss;
};

// The three columns across a window `width` pixels wide at UI scale `s`.
struct WindowColumns {
    float left = 0.0f;   // the settings, 0 when folded
    float video = 0.0f;
    float right = 0.0f;  // the history, 0 when folded
};

// Which side panel the operator opened last by its button in this run, if any.
enum class OpenedLast { none, settings, history };

// The columns with the side panels the operator keeps shown. Where the video column would be
// narrower than its least width, side panels fold as their buttons fold them, the history first;
// the one the operator opened last folds only when even the zoom controls would not fit beside it.
// A window narrower than the video column's least width is all video. The columns never reach
// past the window.
WindowColumns layoutColumns(float width, float s, bool settingsShown, bool historyShown, OpenedLast openedLast);

// Builds the window; true when the operator dismissed the keyboard notice this frame.
bool renderUI(ScreenApp& app, const TextureHandle& preview, const std::vector<NamedTexture>& debugStrip,
              const NamedTexture& locMap, RendererReason reason, const KeyboardNotice& notice);

}  // namespace tarvel::gui
