#include "giis/register_answer.h"

#include <cstring>
#include <utility>

#include "giis/html_parser.h"
#include "giis/shown_style.h"

namespace tarvel {
namespace giis {
namespace {

bool equalsAsciiCaseless(const std::string& text, const char* lower) {
    if (text.size() != std::strlen(lower)) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (lowerAscii(text[i]) != lower[i]) return false;
    }
    return true;
}

// Fields that only the card of a registered item carries. A stray metal name is no such field: the
// register's own "not found" fragment has one.
bool describesAnItem(const LookupResult& r) {
    return !r.sellerName.empty() || !r.sellerInn.empty() || !r.sellerAddress.empty() || !r.mass.empty() ||
           !r.inserts.empty() || !r.alloy.empty() || !r.manufacturer.empty() || !r.country.empty();
}

LookupResult failure(std::string error) {
    LookupResult failed;
    failed.error = std::move(error);
    return failed;
}

}  // namespace

LookupResult readRegisterAnswer(const std::string& answer, const std::string& searched, const std::string& from) {
    AnswerText said;
    said.searched = searched;
    LookupResult r = parseLookupHtml(answer, ParseLimits{}, nullptr, &said);
    // A page that leaves at once is never what the operator would read, whatever it holds.
    if (said.leavesAtOnce) return failure("Unrecognised answer from " + from + " (a page that leaves at once)");
    if (r.ok) {
        // A card counts only as this item's: one that shows another item's number is that item's, and
        // one beside this item's "not found" says two things, neither of them for certain (text that
        // only has a field's shape, a hint where the name stands, makes no card either).
        if (said.cardShowsAnotherNumber) return failure("Unrecognised item card from " + from + " (another number)");
        if (said.cardStatesItemNotFound)
            return failure("Unrecognised item card from " + from + " (beside a message that the item is unknown)");
        return r;
    }
    if (r.error != kNoCardError) return r;
    // A card whose name and badge we could not find is still some item's card: reading it as "not in
    // the register" would accuse a registered item.
    if (describesAnItem(r)) return failure("Unrecognised item card from " + from + " (no item name or status)");
    // The search form answers with a fragment of its page, as text: a whole page is some other site's
    // (a login wall, an error page), and a NUL byte is no HTML at all (whatever follows it would be
    // unseen by the parser, which reads up to the first one).
    if (said.itemNotFound && !said.wholePage && answer.find('\0') == std::string::npos) {
        r.notInRegister = true;
        return r;
    }
    // Anything else without a card (a maintenance notice, a gateway's error, a site's own "page not
    // found") says nothing about the item, and its text must not read as the register's "not found".
    return failure("Unrecognised answer from " + from + " (no item card)");
}

std::optional<LookupResult> refusedDelivery(const AnswerDelivery& delivery, const std::string& from) {
    if (!delivery.bodyEndShown) return failure("Unrecognised answer from " + from + " (not shown to be whole)");
    for (const auto& header : delivery.headers) {
        if (equalsAsciiCaseless(header.first, "refresh"))
            return failure("Unrecognised answer from " + from + " (a page that leaves at once)");
    }
    return std::nullopt;
}

}  // namespace giis
}  // namespace tarvel
