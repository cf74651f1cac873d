#pragma once
// Connecting the camera without any setup: finds the operator's saved camera or a known microscope
// among the cameras, follows unplugging and plugging in, reopens after camera access was allowed,
// and keeps out of the way while a video file plays or the daemon manages the camera. One step per
// frame on the GUI thread; its state lives in uiState().

#include "gui/screen_app.h"

namespace tarvel::gui {

void autoConnectCamera(ScreenApp& app);

}  // namespace tarvel::gui
