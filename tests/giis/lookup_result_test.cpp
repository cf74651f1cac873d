/*
 * Checks how a lookup result becomes a verdict number, how an error text is sorted into "answered
 * but unread" or "not reached", and what a fresh result holds. Small builders make failed, unknown
 * and found results, and one table runs them through classifyStatus in modes 0, 1 and 2. No server
 * is involved, so the expectations rest on the result's fields and texts alone.
 */
#include "giis/lookup_result.h"

#include <gtest/gtest.h>

namespace tarvel {
namespace giis {
namespace {

// Only the text is set; ok and notInRegister keep their false defaults, which DefaultIsEmpty pins.
// The table expects verdict 1 for such a result, whatever the text says.
LookupResult failed(const std::string& error) {
    LookupResult r;
    r.error = error;
    return r;
}

// The item name is the same for every card, so a difference between rows can come only from the
// status text or the badge flag.
LookupResult card(const std::string& status, bool good) {
    LookupResult r;
    r.ok = true;
    r.itemName = "Кольцо";
    r.statusText = status;
    r.statusGood = good;
    return r;
}

// `normal` is the verdict expected in modes 0 and 2, `pawnshop` the one in mode 1.
struct VerdictCase {
    const char* label;
    LookupResult card;
    int normal;
    int pawnshop;
};

// The flag alone makes the verdict 4: the row with an empty error text still expects 4, while the
// same "item not found?" text without the flag expects 1.
LookupResult unknownToRegister(const std::string& error) {
    LookupResult r = failed(error);
    r.notInRegister = true;
    return r;
}

// A known phrase outranks the badge: "В залоге" gives 3 even with a good badge. Phrases match by
// case, so "продано" falls back to the badge, 2 for good and 3 for bad. With two phrases each mode
// has its own winner: "Продано / В продаже в магазине" takes 2 from the sale phrase in normal mode
// and 2 from the sold phrase in pawnshop mode.
TEST(ClassifyStatus, Table) {
    const VerdictCase cases[] = {
        // Only the register's own answer puts an item outside the register; words in an error text
        // (a form token missing from a login wall) never do.
        {"register does not know the item", unknownToRegister("Could not parse response (item not found?)"), 4, 4},
        {"no card, not the register's answer", failed("Could not parse response (item not found?)"), 1, 1},
        {"form token missing", failed("sessid not found on dmdk.example"), 1, 1},
        {"exactly not found", failed("not found"), 1, 1},
        {"register's word, any text", unknownToRegister(""), 4, 4},
        {"gumbo failure", failed("gumbo_parse failed"), 1, 1},
        {"transport", failed("GET failed: InternetOpenUrl error 12029"), 1, 1},
        {"short error", failed("notfound"), 1, 1},
        {"capital Not found", failed("Item Not Found"), 1, 1},
        {"empty status good", card("", true), 2, 2},
        {"empty status bad", card("", false), 3, 3},
        {"sold", card("Продано", false), 3, 2},
        {"used", card("Б/У", false), 2, 3},
        {"pledged", card("В залоге", true), 3, 3},
        {"delivery", card("В доставке", true), 3, 5},
        {"on sale", card("В продаже в магазине", false), 2, 3},
        {"sold and on sale", card("Продано / В продаже в магазине", false), 2, 2},
        {"phrase inside text", card("Статус: В залоге у ломбарда", true), 3, 3},
        {"lower-case sold", card("продано", true), 2, 2},
        {"lower-case sold bad badge", card("продано", false), 3, 3},
        {"no phrase good", card("Выпущено в оборот", true), 2, 2},
        {"no phrase bad", card("Выведено из оборота", false), 3, 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classifyStatus(c.card, 0), c.normal) << c.label;
        EXPECT_EQ(classifyStatus(c.card, 1), c.pawnshop) << c.label;
        EXPECT_EQ(classifyStatus(c.card, 2), c.normal) << c.label << " (mode 2)";
    }
}

// The window words a failed card by what failed: the register answered with something unreadable,
// or it was not reached.
TEST(ErrorSaysAnswerUnread, TellsAnUnreadAnswerFromAnUnreachedRegister) {
    // The prefix "GIIS proxy" does not decide by itself: "response too large" belongs here, "HTTP
    // 503" in the list below.
    const char* const unread[] = {
        "Unrecognised answer from 127.0.0.1 (no item card)",
        "Unrecognised answer from GIIS proxy (no item card)",
        "Unrecognised answer from 127.0.0.1 (not shown to be whole)",
        "Unrecognised answer from GIIS proxy (a page that leaves at once)",
        "Unrecognised item card from 127.0.0.1 (no item name or status)",
        "Unrecognised item card from 127.0.0.1 (another number)",
        "Unrecognised item card from GIIS proxy (beside a message that the item is unknown)",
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
    // "Empty response from" a host is the start page and counts as unreached, while "Empty AJAX
    // response" above is the form's answer and counts as unread.
    const char* const unreached[] = {
        "",
        "GET failed: InternetOpenUrl error 12029",
        "GET failed: HTTP status 503",
        "Empty response from 127.0.0.1",
        "sessid missing on 127.0.0.1",
        "POST failed: HttpSendRequest error 12030",
        "POST failed: HTTP status 302",
        "GIIS proxy HTTP 503",
        "GIIS proxy failed: InternetReadFile failed: 12030",
        "GIIS proxy failed: incomplete download",
        "GIIS proxy transport error",
        "GIIS proxy rate limited (429), retry after 5s",
        "GIIS proxy unavailable: no machine token",
        "GIIS proxy not configured",
        "lookup failed",
        // Only at the start: a text that merely holds the words is not one of them.
        "POST failed: Unrecognised answer from 127.0.0.1",
        "Unrecognised",
    };
    for (const char* text : unread) EXPECT_TRUE(errorSaysAnswerUnread(text)) << text;
    for (const char* text : unreached) EXPECT_FALSE(errorSaysAnswerUnread(text)) << text;
}

// The builders above fill in only the fields they need, so they depend on these defaults.
TEST(LookupResultValue, DefaultIsEmpty) {
    const LookupResult r;
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.rateLimited);
    EXPECT_FALSE(r.notInRegister);
    EXPECT_EQ(r.retryAfterSec, 0);
    EXPECT_TRUE(r.error.empty());
    EXPECT_TRUE(r.metals.empty());
    EXPECT_TRUE(r.inserts.empty());
}

}  // namespace
}  // namespace giis
}  // namespace tarvel
