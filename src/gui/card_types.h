#pragma once
// The plain records the cards pass around: one labelled row and the placement of a centred card.

#include <imgui.h>

#include <string>

namespace tarvel::gui {

// One labelled row of a card body. The value is outside text: it is always drawn as plain text.
struct CardRow {
    std::string label;
    std::string value;  // "\n" starts a new line
    ImU32 color = IM_COL32(255, 255, 255, 255);
};

// A centred card: top-left in screen pixels, body height in pixels, width in units.
struct CardRect {
    float x = 0;
    float y = 0;
    float bodyHeight = 0;
    float width = 0;
};

}  // namespace tarvel::gui
