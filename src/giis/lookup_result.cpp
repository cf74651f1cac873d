#include "giis/lookup_result.h"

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

bool has(const std::string& text, const char* phrase) noexcept {
    return text.find(phrase) != std::string::npos;
}

int byBadge(const LookupResult& r) noexcept { return r.statusGood ? kVerdictGood : kVerdictBad; }

}  // namespace

bool errorSaysNotInRegister(const std::string& error) noexcept { return has(error, kNotFoundWords); }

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
