#pragma once
// The update dialog: a card over the video column announcing a newer version with its release notes,
// "Позже" and "Обновить", then the download's progress, the installer start, or one closing button
// when the download failed.

#include <string>
#include <vector>

#include "gui/code_card.h"
#include "gui/screen_app.h"

namespace tarvel::gui {

// One frame of the dialog; draws nothing until an update was available in this run.
void renderUpdateDialog(ScreenApp& app);

// The dialog's process-wide state: closed by the user or the installer would not start; the
// installer start was asked for. Never cleared during a run; tests reset them.
bool& updateDialogDismissed();
bool& updateInstallAttempted();

}  // namespace tarvel::gui
