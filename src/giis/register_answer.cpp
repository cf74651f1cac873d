#include "giis/register_answer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "giis/html_parser.h"

namespace tarvel {
namespace giis {
namespace {

// Tags that only a whole document carries; the search form's result is a fragment of one. A title
// is left out: an inline SVG icon has one too.
constexpr const char* kWholePageTags[] = {"!doctype", "html", "head", "body"};

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A tag name ends where the mark-up's name ends: "<head>" and "<head lang=..." are the head,
// "<header>" is not.
bool endsTagName(char c) {
    return c == '\0' || c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

bool hasTag(const std::string& text, const char* lowerName) {
    const std::size_t n = std::strlen(lowerName);
    for (std::size_t at = text.find('<'); at != std::string::npos; at = text.find('<', at + 1)) {
        if (text.size() - at - 1 < n) return false;
        bool same = true;
        for (std::size_t i = 0; i < n && same; ++i) same = lowerAscii(text[at + 1 + i]) == lowerName[i];
        if (same && endsTagName(at + 1 + n < text.size() ? text[at + 1 + n] : '\0')) return true;
    }
    return false;
}

// The search form answers with a fragment of its page, as text: a whole page is some other site's (a
// login wall, an error page), and a NUL byte is no HTML at all (whatever follows it would be unseen
// by the parser, which reads up to the first one).
bool isFormFragment(const std::string& answer) {
    if (answer.find('\0') != std::string::npos) return false;
    return std::none_of(std::begin(kWholePageTags), std::end(kWholePageTags),
                        [&](const char* tag) { return hasTag(answer, tag); });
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
    if (r.ok || r.error != kNoCardError) return r;
    // A card whose name and badge we could not find is still some item's card: reading it as "not in
    // the register" would accuse a registered item.
    if (describesAnItem(r)) return failure("Unrecognised item card from " + from + " (no item name or status)");
    if (said.itemNotFound && isFormFragment(answer)) {
        r.notInRegister = true;
        return r;
    }
    // Anything else without a card (a maintenance notice, a gateway's error, a site's own "page not
    // found") says nothing about the item, and its text must not read as the register's "not found".
    return failure("Unrecognised answer from " + from + " (no item card)");
}

}  // namespace giis
}  // namespace tarvel
