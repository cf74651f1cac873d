#pragma once
// The floating card of one scanned code: the code in large type with a copy button, a scrolling body
// of labelled rows and one wide "Закрыть" button.

#include <imgui.h>

#include <string>
#include <vector>

#include "gui/card_types.h"

namespace tarvel::gui {

// Draws the card at rect; copiedUntil is the caller's "copied" time (ImGui time). True on the frame
// the footer button was clicked.
bool drawCodeCard(const char* id, const std::string& code, const std::vector<CardRow>& rows, const CardRect& rect,
                  double* copiedUntil);

// The height of the body's content for these rows in a card `width` units wide (pixels): what the
// body measures when it is drawn.
float cardBodyContentHeight(float width, const std::vector<CardRow>& rows);

// The scrolling body of a card as a child window at (x, y), rect.bodyHeight high and rect.width wide.
void drawCardBody(const char* id, float x, float y, const CardRect& rect, const std::vector<CardRow>& rows);

}  // namespace tarvel::gui
