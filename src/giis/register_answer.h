#pragma once
// What the register's answer to one query (the search form's HTML fragment, or the proxy's "html"
// member) says about the item.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "giis/lookup_result.h"

namespace tarvel {
namespace giis {

// Parses the register's answer to the query for `searched` into a card. A card counts only as this
// item's: one that shows another sixteen-digit number fails as "Unrecognised item card from <from>
// (another number)", and one that shows beside it a sentence stating that this item is not found (a
// card contradicted, or text that only has a card field's shape) as "Unrecognised item card from
// <from> (beside a message that the item is unknown)". An answer without a card is the register
// saying it does not know the item (notInRegister, with the parser's kNoCardError, the one failure
// text that says "not found") only when it is the form's own answer (a fragment, not a whole web
// page; no NUL byte), holds none of the fields only a registered item's card has (seller, mass,
// inserts, maker, country), and what it shows states that this item, its UIN, the searched number
// or the register's record of it is not found (saysItemNotFound: no question or condition, no other
// thing or list, no other 16-digit number, nothing else shown that it cannot place as saying nothing
// of the item). A card whose name and badge could not be read fails as "Unrecognised item card from
// <from> (no item name or status)"; any other answer without a card (a site's own "Страница не
// найдена" served with 200, a login wall, a maintenance page, a gateway's error) says nothing about
// the item and fails as "Unrecognised answer from <from> (no item card)". An answer with a <meta http-equiv="refresh"> element (any case; not
// one in a comment, a script or a text) is a page that a browser leaves at once, card or not, and
// fails as "Unrecognised answer from <from> (a page that leaves at once)". Hand it only answers the
// register gave to the query itself (the form's 200, not redirected, arrived whole; the proxy's 200)
// and that refusedDelivery let through.
LookupResult readRegisterAnswer(const std::string& answer, const std::string& searched, const std::string& from);

// How an answer came, beside its text.
struct AnswerDelivery {
    std::vector<std::pair<std::string, std::string>> headers;  // its header lines
    bool bodyEndShown = false;  // its Content-Length, its last chunk or the TLS close showed its end
};

// The failure of an answer whose way of coming lets nothing in it be read as the register's word, or
// nothing when it may be read. A body whose end was not shown may be cut anywhere (the library cannot
// tell a plain close from a cut): "Unrecognised answer from <from> (not shown to be whole)". A
// Refresh header sends a browser elsewhere at once: "... (a page that leaves at once)".
std::optional<LookupResult> refusedDelivery(const AnswerDelivery& delivery, const std::string& from);

}  // namespace giis
}  // namespace tarvel
