#pragma once
// The settings panel, the left column: the logo, operating modes, focus wheel position, camera choice
// and state, brightness and capture-region sliders, recording and photo buttons, a notice when the
// graphics run in a slow mode, the localiser debug section, and the version with the output folder.

#include "gui/renderer.h"
#include "gui/screen_app.h"

namespace tarvel::gui {

void renderSettingsPanel(ScreenApp& app, RendererReason reason, float x, float y, float height);

}  // namespace tarvel::gui
