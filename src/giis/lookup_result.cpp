#include "giis/lookup_result.h"

#include <string>

namespace tarvel {
namespace giis {
namespace {

constexpr const char* kGoodColor = "#1F8E42";
constexpr int kPawnshopMode = 1;

constexpr const char* kSold = "Продано";
constexpr const char* kOnSale = "В продаже в магазине";
constexpr const char* kUsed = "Б/У";
constexpr const char* kPledged = "В залоге";
constexpr const char* kInDelivery = "В доставке";
constexpr const char* kNotFoundWords = "not found";

// How the failure texts of an answer that came but could not be read begin: the reading of the
// register's answer (register_answer.cpp), the parser's refusals (html_parser.cpp), the empty form
// answer (direct_query.cpp) and the proxy's 200 without a usable card (proxy_query.cpp).
constexpr const char* kUnreadAnswerTexts[] = {
    "Unrecognised answer from ",
    "Unrecognised item card from ",
    "Response too large",
    "Response has too many elements",
    "Response too complex to parse",
    "Response needs too much memory to parse",
    "gumbo_parse failed",
    "Empty AJAX response",
    "GIIS proxy invalid JSON",
    "GIIS proxy response missing html",
    "GIIS proxy returned empty html",
    "GIIS proxy response too large",
};

bool has(const std::string& text, const char* phrase) noexcept {
    return text.find(phrase) != std::string::npos;
}

int byBadge(const LookupResult& r) noexcept { return r.statusGood ? kVerdictGood : kVerdictBad; }

}  // namespace

bool errorSaysNotInRegister(const std::string& error) noexcept { return has(error, kNotFoundWords); }

bool errorSaysAnswerUnread(const std::string& error) noexcept {
    for (const char* text : kUnreadAnswerTexts) {
        if (error.compare(0, std::char_traits<char>::length(text), text) == 0) return true;
    }
    return false;
}

int classifyStatus(const LookupResult& r, int pawnshopMode) noexcept {
    if (!r.ok) return r.notInRegister ? kVerdictNotInRegister : kVerdictFailed;
    const std::string& s = r.statusText;
    if (s.empty()) return byBadge(r);

    const bool sold = has(s, kSold);
    const bool onSale = has(s, kOnSale);
    const bool used = has(s, kUsed);
    const bool pledged = has(s, kPledged);
    const bool delivery = has(s, kInDelivery);

    if (pawnshopMode == kPawnshopMode) {
        // A pawnshop may take what a customer already bought; anything still in a shop's or
        // another pawnshop's hands is suspicious.
        if (sold) return kVerdictGood;
        if (onSale || used || pledged) return kVerdictBad;
        if (delivery) return kVerdictInDelivery;
        return byBadge(r);
    }
    if (onSale || used) return kVerdictGood;
    if (delivery || pledged || sold) return kVerdictBad;
    return byBadge(r);
}

}  // namespace giis
}  // namespace tarvel
