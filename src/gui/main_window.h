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

// Builds the window; true when the operator dismissed the keyboard notice this frame.
bool renderUI(ScreenApp& app, const TextureHandle& preview, const std::vector<NamedTexture>& debugStrip,
              const NamedTexture& locMap, RendererReason reason, const KeyboardNotice& notice);

}  // namespace tarvel::gui
