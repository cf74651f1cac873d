#pragma once
// What the register's answer to one query (the search form's HTML fragment, or the proxy's "html"
// member) says about the item.

#include <string>

#include "giis/lookup_result.h"

namespace tarvel {
namespace giis {

// Parses the register's answer into a card. An answer without a card is the register saying it does
// not know the item (notInRegister, with the parser's kNoCardError, the one failure text that says
// "not found") only when it is a fragment such as the search form shows, not a whole web page, and a
// message in it says that the item or its number was not found. Any other answer without a card (a
// site's own "Страница не найдена" served with 200, a login wall, a maintenance page, a gateway's
// error) says nothing about the item and fails as "Unrecognised answer from <from> (no item card)".
// Hand it only answers the register gave to the query itself (a 2xx form answer, not redirected; the
// proxy's 200).
LookupResult readRegisterAnswer(const std::string& answer, const std::string& from);

}  // namespace giis
}  // namespace tarvel
