#pragma once
// The register card: one lookup result and its flags turned into the labelled rows of a code card.

#include <vector>

#include "giis/lookup_result.h"
#include "gui/card_types.h"

namespace tarvel::gui {

// Rows for the card body; ready = the lookup has finished, lookupDisabled = lookups were off for the
// code. The pending row's dots follow ImGui's clock.
std::vector<CardRow> buildCardRows(const giis::LookupResult& card, bool ready, bool lookupDisabled, bool pawnshopMode);
// The same at an explicit time in seconds.
std::vector<CardRow> buildCardRows(const giis::LookupResult& card, bool ready, bool lookupDisabled, bool pawnshopMode,
                                   double now);

}  // namespace tarvel::gui
