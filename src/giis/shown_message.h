#pragma once
// What an answer without a card tells the person who looks at it: its shown text, read sentence by
// sentence.

#include <gumbo.h>

#include <string>

namespace tarvel {
namespace giis {

// True when a sentence the tree shows states that the register does not know the searched item, and
// nothing else shown speaks against it:
// - it states: no question, no condition ("Если…", "В случае…", "Когда…", "Пока …, …"), no
//   supposition ("возможно", "видимо"), not a quotation the text introduces ("Например: «…»");
// - its negation ("не найден…", "не зарегистрирован…", "не обнаружен…", agreeing with its subject) or
//   verb of absence ("отсутствует"; "нет" only with the register named) is said of the item
//   ("изделие", "изделий"), of its УИН, номер or код, of the searched number, of "ничего", or of the
//   register's record of the item ("Информация по УИН N"), not of another thing that the item only
//   qualifies ("Гарантийный талон изделия") nor of another number ("Номер сессии");
// - its place, when it names one, is the register ("в реестре", "в ГИИС", "в системе", "в базе"),
//   not another list ("в списке отозванных", "в реестре украденных изделий");
// - the rest of its sentence, and every other sentence shown, says nothing of the item: the search
//   form's labels, a hint to check the number, the date of the check, the register's name, headings
//   and metals block, a phone. A sentence made of other words (a failure, a wait, a reason) or too
//   long to be a message makes the answer say nothing;
// and the answer shows no other sixteen-digit number, whole or in groups.
// Only what a browser shows is read: not scripts, styles, templates, form controls, folded dialogs
// and details, Bootstrap's folded parts, hidden elements (attributes, inline styles, hiding classes,
// and the answer's own style rules with simple selectors, on the screen or at a window width; a
// hiding rule whose selector or condition is beyond those makes the answer say nothing). A link's
// text is navigation, not a statement. Spacing, letter case and ё do not matter; a sentence ends at
// ".", "!", "?" (not a dot between digits), "…" or at the edge of a block, not at a line break, but a
// line that a label opens ("УИН: N", "Сертификат: не найден") is read apart, and so are lines a break
// before a capital parts when they cannot be placed read together. Linear in the tree's size.
bool saysItemNotFound(const GumboNode* root, const std::string& searched);

// What the text shown beside a card says against it being this item's card. Text that hiding rules
// we cannot place might hide counts as shown.
struct CardText {
    bool statesItemNotFound = false;  // a shown sentence states that the searched item is not found
    bool showsAnotherNumber = false;  // a sixteen-digit number other than the searched one is shown
};
CardText readCardText(const GumboNode* root, const std::string& searched);

}  // namespace giis
}  // namespace tarvel
