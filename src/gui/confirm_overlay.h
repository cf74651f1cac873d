#pragma once
// The confirmation overlay: the video dims, the code's outline on the frozen frame pulses and a scan
// line sweeps it, a dark rectangle grows into the card, and after 0.85 s the card with the code and
// its register rows takes Enter (accept), Escape (reject) or its "Закрыть" button (accept).

#include <cstdint>

#include "gui/screen_app.h"

namespace tarvel::gui {

// One frame of the overlay; call only while the application is confirming.
void drawConfirmOverlay(ScreenApp& app);

// Steady-clock milliseconds, the clock of ConfirmView::startMs. Tests may pin it.
std::int64_t overlayClockMs();
void setOverlayClockForTesting(std::int64_t (*clock)());

}  // namespace tarvel::gui
