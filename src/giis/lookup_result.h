#pragma once
// The register item card, the lookup's outcome and the verdict every screen and reply uses.

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tarvel {
namespace giis {

// One stone insert of the card. A parsed card never holds a block without a title.
struct InsertBlock {
    std::string title;
    std::vector<std::pair<std::string, std::string>> props;  // (name without colon, value)
};

// The item card together with the lookup outcome. Texts are UTF-8 as the register delivers them.
// When ok is true, error is empty and at least one of itemName and statusText is non-empty.
struct LookupResult {
    bool ok = false;
    std::string error;
    bool rateLimited = false;  // the proxy answered HTTP 429
    int retryAfterSec = 0;     // set together with rateLimited
    // ok is false because the register itself answered the query and said it does not know the
    // item. Set only by the queries, on the register's own answer (whose error text is then the one
    // that says "not found"); every other failure leaves it false. The JSON card has no key for it:
    // its reader restores it with errorSaysNotInRegister.
    bool notInRegister = false;
    std::string statusColor;
    std::string statusText;
    bool statusGood = false;  // statusColor is exactly "#1F8E42"
    std::string itemName;
    std::string metal;
    std::string probe;
    std::string mass;
    std::vector<std::pair<std::string, std::string>> metals;  // (metal, fineness), page order
    std::vector<std::pair<std::string, std::string>> alloy;   // (metal, pure mass in grams as written)
    std::string sellerName;
    std::string sellerInn;
    std::string sellerAddress;
    std::string manufacturer;
    std::string country;
    std::vector<InsertBlock> inserts;
};

// Where the maker's proxy is and how to get its bearer token. An empty baseUrl or an empty
// token callable means no proxy. token(false) gives the current token, token(true) a fresh one
// after the proxy refused the current one; an empty string means there is no token.
struct ProxyConfig {
    std::string baseUrl;
    std::function<std::string(bool refresh)> token;
};

// Verdicts of classifyStatus.
enum : int {
    kVerdictFailed = 1,
    kVerdictGood = 2,
    kVerdictBad = 3,
    kVerdictNotInRegister = 4,
    kVerdictInDelivery = 5,
};

// The rule for a card known only by its texts (ledractl's JSON or DBF output, a scan reply): a
// failed card whose error text holds "not found" is not in the register. Only the register's own
// "no such item" is worded so; every other failure text says what failed without those words.
bool errorSaysNotInRegister(const std::string& error) noexcept;

// The rule for telling the two kinds of failed card apart by their texts: the register (or the proxy)
// answered the query itself, but with nothing that reads as a card or as its "not found" (a page
// without a card, a card not recognised, an answer cut, leaving, too large, empty or not JSON). Every
// other failure is one of reaching the register or its form.
bool errorSaysAnswerUnread(const std::string& error) noexcept;

// Judges a card: 1 failed, 2 good, 3 bad, 4 not in the register, 5 in delivery (pawnshop only).
// A card without ok is 4 only when notInRegister is set, else 1.
// pawnshopMode 1 selects the pawnshop table, any other value the normal one.
int classifyStatus(const LookupResult& r, int pawnshopMode) noexcept;

}  // namespace giis
}  // namespace tarvel
