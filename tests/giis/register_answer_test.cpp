/*
 * Runs a table of answers through readRegisterAnswer and checks that the result, the verdict
 * classifyStatus draws from it and the reading errorSaysNotInRegister makes of its error text all
 * agree. A row ends in one of three ways: a card, a statement that the item is not in the
 * register, or a failure. The middle one is kept narrow, so that a site's own error page or an
 * expired session does not pass for the register's word. Fixture files supply the card and
 * not-found mark-up, and inline strings wrap or extend them.
 */
#include "giis/register_answer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "giis/html_parser.h"
#include "giis_fixture.h"

namespace tarvel {
namespace giis {
namespace {

// The item word and the "not found" words have to belong together. A number in bold between them
// does no harm, yet "Поиск изделия" and "Сервер не найден" in two neighbouring paragraphs make a
// failure, because there it is the server that was not found.
TEST(ReadRegisterAnswer, OnlyTheRegistersOwnFragmentSaysNotInRegister) {
    // Rows are filled by position, so the order of these fields is also the order of the values in
    // the table.
    struct Case {
        const char* label;
        // A std::string rather than a C string, because one row holds a NUL byte in the middle.
        // That row is joined from pieces, since a plain literal converted to a string would end at
        // the NUL and lose the words after it.
        std::string answer;
        std::string error;  // empty: a card
        // The verdict expected when classifyStatus gets 0 as its second argument. The loop derives
        // the one for 1 from it.
        int verdict;
    };
    // The first row passes this fragment unchanged and expects "not in register", so where a later
    // row adds mark-up and expects something else, the addition is the cause. In the "too large"
    // row, kMaxAnswerBytes spaces follow it, which takes the total over the limit by the
    // fragment's own length.
    const std::string notFound = fixture("not_found.html");
    // Unlike kNoCardError, this text says nothing about the item. Whole pages get it too, judged
    // by the parsed tree: a late body tag with attributes counts, because HTML parsing hands them
    // to the existing body, while a bare one leaves no trace and the fragment is still read.
    const std::string noCard = "Unrecognised answer from site.test (no item card)";
    // Expected even when a full card stands beside the refresh meta. Inside a comment, script,
    // textarea, title, template or noscript the tag is no live element and changes nothing, but
    // inside an svg it counts, because an HTML parser closes the svg when it meets a meta tag. Of
    // two http-equiv attributes on one tag, the first is the one that holds.
    const std::string leaves = "Unrecognised answer from site.test (a page that leaves at once)";
    // The last rows turn on whether text beside a card is hidden. A rule such as ".x > .tpl", or
    // one that applies only from 992px, does not prove the text hidden, so it still counts and the
    // card is refused. Under "@media screen" the same text is taken as hidden and the card stands.
    // An unplaced rule with no conflicting text beside the card costs nothing.
    const Case cases[] = {
        {"register's not found", notFound, kNoCardError, kVerdictNotInRegister},
        {"capitalised words", "<div class=\"alert\">Не найдено изделие</div>", kNoCardError, kVerdictNotInRegister},
        {"the number in bold", "<p>Изделие с УИН <b>1234567890123456</b> не найдено</p>", kNoCardError,
         kVerdictNotInRegister},
        {"number not found", "<div class=\"alert\">Номер не найден в реестре</div>", kNoCardError,
         kVerdictNotInRegister},
        // Mark-up a result fragment may well carry: tags whose names begin like a whole page's.
        {"with a header element", "<div><header class=\"result-head\">Результат поиска</header>" + notFound + "</div>",
         kNoCardError, kVerdictNotInRegister},
        {"with an svg icon's title",
         "<div class=\"alert\"><svg viewBox=\"0 0 16 16\"><title>Внимание</title><path d=\"M0 0h16v16z\"/></svg>"
         "Изделие с таким УИН не найдено</div>",
         kNoCardError, kVerdictNotInRegister},
        {"with a heading tag", "<div><h1>Поиск</h1><hr><p>Изделие не найдено</p></div>", kNoCardError,
         kVerdictNotInRegister},
        {"card", fixture("card_full.html"), "", kVerdictBad},
        // Something else was not found: a page, a server, a user.
        {"gateway error fragment", "<div class=\"error-page\"><h1>502 Bad Gateway</h1><p>Upstream не найден</p></div>",
         noCard, kVerdictFailed},
        {"page 404 fragment", "<div class=\"page-404\"><h1>Страница не найдена</h1></div>", noCard, kVerdictFailed},
        {"user not found", "<div class=\"auth\">Сессия истекла: пользователь не найден</div>", noCard, kVerdictFailed},
        {"item word elsewhere", "<div><p>Поиск изделия</p><p>Сервер не найден</p></div>", noCard, kVerdictFailed},
        // A site's own page served with 200 is no answer of the register's search form.
        {"site's page not found",
         "<html><head><title>404</title></head><body><h1>Страница не найдена</h1></body></html>", noCard,
         kVerdictFailed},
        {"error page wrapping the fragment", "<html><body>" + notFound + "</body></html>", noCard, kVerdictFailed},
        {"doctype only", "<!DOCTYPE html><p>Изделие не найдено</p>", noCard, kVerdictFailed},
        {"upper-case body tag", "<BODY class=\"x\"><p>Изделие не найдено</p></BODY>", noCard, kVerdictFailed},
        {"head tag with attributes", "<head lang=\"ru\"><p>Изделие не найдено</p>", noCard, kVerdictFailed},
        {"fragment without the words", "<div class=\"alert\">Технические работы</div>", noCard, kVerdictFailed},
        {"words after a NUL byte", std::string("<div>Изделие</div>") + std::string(1, '\0') + "не найдено", noCard,
         kVerdictFailed},
        {"too large", notFound + std::string(kMaxAnswerBytes, ' '), "Response too large", kVerdictFailed},
        // A page that leaves at once is not read, card or not.
        {"not found with a refresh meta", "<meta http-equiv=\"refresh\" content=\"0; url=/login\">" + notFound, leaves,
         kVerdictFailed},
        {"card with a refresh meta", fixture("card_full.html") + "<meta content=0 http-equiv = 'ReFresh'/>", leaves,
         kVerdictFailed},
        {"refresh meta without quotes, self-closed", notFound + "<meta http-equiv=refresh />", leaves, kVerdictFailed},
        {"a meta whose first http-equiv is another", "<meta http-equiv=\"x-ua-compatible\" http-equiv=\"refresh\">" + notFound,
         kNoCardError, kVerdictNotInRegister},
        {"refresh as another attribute's value", "<meta name=\"http-equiv\" content=\"refresh\">" + notFound,
         kNoCardError, kVerdictNotInRegister},
        {"a metadata tag", "<metadata http-equiv=\"refresh\"></metadata>" + notFound, kNoCardError,
         kVerdictNotInRegister},
        // A refresh counts only as an element the page holds, as a browser builds it.
        {"a refresh meta in a comment", "<!-- <meta http-equiv=\"refresh\" content=\"0\"> -->" + notFound,
         kNoCardError, kVerdictNotInRegister},
        {"a refresh meta in a script",
         "<script>document.head.insertAdjacentHTML('beforeend', '<meta http-equiv=\"refresh\" content=\"0\">');</script>" +
             notFound,
         kNoCardError, kVerdictNotInRegister},
        {"a refresh meta in a textarea's text", "<textarea><meta http-equiv=refresh content=0></textarea>" + notFound,
         kNoCardError, kVerdictNotInRegister},
        {"a refresh meta in a title", "<title><meta http-equiv=refresh></title>" + notFound, kNoCardError,
         kVerdictNotInRegister},
        {"a refresh meta in a template", "<template><meta http-equiv=\"refresh\" content=\"0\"></template>" + notFound,
         kNoCardError, kVerdictNotInRegister},
        {"a refresh meta in a noscript", "<noscript><meta http-equiv=\"refresh\" content=\"0\"></noscript>" + notFound,
         kNoCardError, kVerdictNotInRegister},
        {"a refresh meta in an attribute's value", "<div title='<meta http-equiv=refresh>'>" + notFound + "</div>",
         kNoCardError, kVerdictNotInRegister},
        {"a refresh meta that breaks out of an svg", "<svg><meta http-equiv=\"refresh\" content=\"0\"></svg>" + notFound,
         leaves, kVerdictFailed},
        {"a refresh meta deep in the fragment", "<div><p><span>" + notFound + "<meta http-equiv=\"Refresh\"></span></p></div>",
         leaves, kVerdictFailed},
        // A whole page only as the tree holds one: its own doctype, html, head or body.
        {"a whole page's tags in a script", "<script>var shell = '<!DOCTYPE html><html><head></head><body>';</script>" + notFound,
         kNoCardError, kVerdictNotInRegister},
        {"a whole page's tags in a comment", "<!-- <html><body> -->" + notFound, kNoCardError, kVerdictNotInRegister},
        {"a body tag with attributes after the fragment", notFound + "<body class=\"login\">", noCard, kVerdictFailed},
        {"an html tag with attributes after the fragment", notFound + "<html lang=\"ru\">", noCard, kVerdictFailed},
        {"a doctype after a comment", "<!-- x --><!DOCTYPE html>" + notFound, noCard, kVerdictFailed},
        {"a doctype after the fragment, which a browser drops", notFound + "<!DOCTYPE html>", kNoCardError,
         kVerdictNotInRegister},
        {"a bare body tag after the fragment, which a browser drops", notFound + "<body>", kNoCardError,
         kVerdictNotInRegister},
        // A card stands only for this item: not another number's, not beside this item's "not found".
        {"card of another number",
         "<div class=\"card\"><span>УИН 6543210987654321</span>" + fixture("card_full.html") + "</div>",
         "Unrecognised item card from site.test (another number)", kVerdictFailed},
        {"card beside this item's not found", fixture("card_full.html") + notFound,
         "Unrecognised item card from site.test (beside a message that the item is unknown)", kVerdictFailed},
        {"a badge-only card beside this item's not found", fixture("status_only.html") + notFound,
         "Unrecognised item card from site.test (beside a message that the item is unknown)", kVerdictFailed},
        {"card beside a not found under a rule we cannot place",
         "<style>.x > .tpl{display:none}</style>" + fixture("card_full.html") + "<div class=\"tpl\">Изделие не найдено</div>",
         "Unrecognised item card from site.test (beside a message that the item is unknown)", kVerdictFailed},
        {"card beside another number under a rule we cannot place",
         "<style>.x > .tpl{display:none}</style>" + fixture("card_full.html") + "<p class=\"tpl\">1111222233334444</p>",
         "Unrecognised item card from site.test (another number)", kVerdictFailed},
        {"card beside a not found hidden only at some widths",
         "<style>@media (min-width:992px){.tpl{display:none}}</style>" + fixture("card_full.html") +
             "<div class=\"tpl\">Изделие не найдено</div>",
         "Unrecognised item card from site.test (beside a message that the item is unknown)", kVerdictFailed},
        {"card beside a not found hidden on every screen",
         "<style>@media screen{.tpl{display:none}}</style>" + fixture("card_full.html") +
             "<div class=\"tpl\">Изделие не найдено</div>",
         "", kVerdictBad},
        {"card with a hiding rule we cannot place", "<style>.x > .tpl{display:none}</style>" + fixture("card_full.html"), "",
         kVerdictBad},
    };
    // The checks are EXPECT, not ASSERT, so one bad row does not stop the others, and the label
    // tells which row failed.
    for (const auto& c : cases) {
        // The number has to match the one in the bold-number row and differ from 6543210987654321
        // and 1111222233334444, which stand for other items. The site name has to match the one
        // inside the expected error texts.
        const LookupResult r = readRegisterAnswer(c.answer, "1234567890123456", "site.test");
        EXPECT_EQ(r.error, c.error) << c.label;
        EXPECT_EQ(r.ok, c.error.empty()) << c.label;
        EXPECT_EQ(classifyStatus(r, 0), c.verdict) << c.label;
        // Only a card's verdict depends on the second argument: the card_full.html row gives
        // kVerdictBad for 0 and kVerdictGood for 1. A not-in-register or failed row must give the
        // same verdict for both.
        EXPECT_EQ(classifyStatus(r, 1), c.verdict == kVerdictBad ? kVerdictGood : c.verdict) << c.label;
        // The error text tells the same as the verdict to whoever reads only the text.
        EXPECT_EQ(errorSaysNotInRegister(r.error), c.verdict == kVerdictNotInRegister) << c.label;
        // Picks out the failures. Several of them contain a complete card, such as the one beside
        // another number, and no metal read from a refused card may remain in the result, where a
        // caller could take it for the item's own.
        if (!r.ok && !r.notInRegister) {
            EXPECT_TRUE(r.metal.empty() && r.metals.empty()) << c.label;
        }
    }
}

}  // namespace
}  // namespace giis
}  // namespace tarvel
