#pragma once
// The update dialog's body: release notes ("Title:" lines and their items) as labelled rows.

#include <string>
#include <vector>

#include "gui/card_types.h"

namespace tarvel::gui {

// One row per item, the section title beside its first item; a fallback row when nothing is left.
std::vector<CardRow> buildUpdateNoteRows(const std::string& notes);

}  // namespace tarvel::gui
