#pragma once
// What an answer without a card tells the person who looks at it: its shown text, read sentence by
// sentence.

#include <gumbo.h>

#include <string>

namespace tarvel {
namespace giis {

// True when a sentence of the text the tree shows says that the item (named by "издели…", "УИН",
// the searched number, or a sentence that is just "номер не найден…") or anything at all ("ничего")
// was not found or is not registered. Text a browser does not show (scripts, styles, templates,
// hidden elements) is not read; spacing and letter case do not matter; a sentence ends at ".", "!",
// "?" or at the edge of a block element; a sentence too long to be a message says nothing. One
// walk over the tree, linear in its size.
bool saysItemNotFound(const GumboNode* root, const std::string& searched);

}  // namespace giis
}  // namespace tarvel
