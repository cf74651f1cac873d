// How an answer without a card is read: sentence by sentence, as a person reads what the page shows.
// One table; each rule has rows both ways, and the answers that an item-word-plus-negation rule
// misread are among them.
#include "giis/register_answer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "giis/html_parser.h"

namespace tarvel {
namespace giis {
namespace {

// The number each row is read for, sixteen digits long. Rows that use it through `n` follow a
// change here, but others spell it out: in groups such as 1234 5678 9012 3456, with no-break
// spaces, hyphens or dots, and cut to its first fifteen digits. Change those rows together with
// it, or they begin to test another number. It must also stay different from 1111222233334444,
// which the rows use as the number of another item and which turns a statement about ours into no
// statement.
constexpr const char* kSearched = "1234567890123456";
// The name of the source, handed to the reader as its third argument. It comes back inside the two
// error texts for an unrecognised answer and an unread card, so the test also pins that the reader
// names where the answer came from. The text expected for an item that is not in the register does
// not carry it.
constexpr const char* kFrom = "site.test";

// The three ways a row can end, none of them a successful lookup. notInRegister is the register's
// own statement about the searched item: it sets the flag on the result and gets the verdict
// kVerdictNotInRegister. noCard is an answer with neither a card nor a statement that can be
// relied on, and unreadCard is one that shows traces of a card too poor to use. The last two share
// the flag value false and the verdict kVerdictFailed, so only their error texts tell them apart.
enum class Reads { notInRegister, noCard, unreadCard };

// One case of the table. The rows fill it by position in braces, so the order of the fields is
// part of the table's format. The first two are both strings: a row that swaps them still
// compiles, and the test then reads the label as the page and prints the page as the label. A new
// field belongs at the end with a default value, or each row has to be touched.
struct Row {
    // Streamed into each expectation and used for nothing else. The whole table runs inside one
    // test, so this text is what leads from a failure back to its row. Nothing checks that labels
    // differ, and two rows with the same label could not be told apart in the output.
    std::string label;
    // The HTML as the reader gets it, a fragment and not a whole page. The text is UTF-8, and some
    // rows break it on purpose with hex escapes: \xD0 alone is a lead byte without its second
    // byte, \xE2\x80 is a three-byte sequence cut short, and \xA0 alone is a stray byte, while
    // \xC2\xA0 is a real no-break space. A hex escape takes in each hex digit that follows it, so
    // a Latin letter from a to f or a digit right after one would change the byte. The Cyrillic
    // letters and the comma used here end it.
    std::string answer;
    // The expected outcome, written by hand and never worked out from the answer. The test derives
    // three expectations from it: the error text, the notInRegister flag and the verdict. A row
    // therefore cannot ask for a mixed result, such as the flag set together with a failed
    // verdict.
    Reads reads;
};

// The text goes in as it is, without escaping, so a row can put a line break, a link, an entity or
// a badly formed byte inside the message. The div is a block of its own: what a row appends after
// it, such as a paragraph with a hint, is read as another sentence and not as the rest of this
// one. The classes leave out fade on purpose of the table's rules, since an alert with fade and
// without show or in counts as hidden. Rows about such classes write their div by hand.
std::string alert(const std::string& text) { return "<div class=\"alert alert-warning\">" + text + "</div>"; }

// "Изделие не найдено, " and a clause of "и"s that says nothing more: a sentence of exactly `chars`
// characters.
std::string sentenceOf(std::size_t chars) {
    // The 20 counts characters and not bytes: 7 for the noun, 2 for the negation, 7 for the
    // participle, 3 spaces and a comma. In UTF-8 the 16 Cyrillic letters take two bytes each, so
    // size() of this string would give 36 and the built sentence would come out too short. A
    // change to this text needs the same change in the subtraction below. The opening is itself a
    // valid statement, so the length is what decides between the rows built here.
    std::string sentence = "Изделие не найдено, ";  // 20 characters
    // How many characters are still to be filled after the opening. The type is unsigned, so
    // `chars` must be greater than 20: at exactly 20 the ending would still add a letter, and
    // below 20 the difference would wrap round to a huge number and the loop would go on filling.
    // The rows ask for 299, 300 and 301, which leave 279, 280 and 281.
    std::size_t left = chars - 20;
    // Each round adds a letter and a space, two characters, and stops with one or two still to
    // fill, so whether the length is odd or even is kept for the ending. For 299 it runs 139 times
    // from 279 down to 1, for 300 it runs 139 times from 280 down to 2, and for 301 it runs 140
    // times from 281 down to 1.
    for (; left > 2; left -= 2) sentence += "и ";
    // The ending takes up what is left with a word of two letters or of one, so the sentence
    // closes on a letter and not on a space, which a reader that trims blanks would not count. The
    // sums then meet the request: 20 + 278 + 1 is 299, 20 + 278 + 2 is 300, and 20 + 280 + 1 is
    // 301. The rows pin the limit with these: a statement of 300 characters is still read, one of
    // 301 is not, and a sentence of 301 beside a good statement spoils that statement too.
    return sentence + (left == 2 ? "во" : "и");
}

// The answer's own style sheet, and the register's message in the element it may hide.
std::string tpl(const std::string& css) { return "<style>" + css + "</style><div id=\"tpl\">Изделие не найдено</div>"; }

// A seller block: the label, and at its fourth ancestor the blocks with the seller's fields.
std::string seller(const std::string& blocks) {
    // Four divs open before the label and only three close after it. Counted from the span, its
    // parent is the first ancestor and the outermost div is the fourth, so `blocks` become
    // children of that fourth one. One div more or fewer would move the seller's fields away from
    // where the rows mean them to be. The rows leave earlier places empty instead of dropping
    // them: an empty first span puts the INN in the second, and a first block with an empty span
    // puts the address in the second block.
    return "<div><div><div><div><span>Продавец</span></div></div></div>" + blocks + "</div>";
}

// Each row is read by itself, so the order carries no meaning and the groups only help a person to
// find a rule. Rows tend to come in near pairs that differ in the one thing a rule looks at. The
// bare number with the masculine negation is a statement, and with the feminine one it is not. Not
// found in the register is a statement, and not found in the register of stolen items is not. When
// a rule changes, look for its pair first, since a row that flips without its partner shows which
// side of the rule has moved.
std::vector<Row> rows() {
    // The constant is a plain character pointer, and two of those cannot be joined with a plus
    // sign, so the rows need a std::string to build their text around. Joining is also how the
    // rows make numbers that merely contain ours: "1" + n and n + "7" are seventeen digits long
    // and must not count as the searched number, which a plain substring search would take them
    // for.
    const std::string n = kSearched;
    // The strict outcome: the page says for certain that the searched item is not in the register.
    // It becomes a verdict about the item and not about the check, so a wrong yes would tell the
    // operator something the register never said. For that reason a row belongs here only if its
    // subject, its negation, its place and everything else shown beside it agree.
    const Reads yes = Reads::notInRegister;
    // The outcome for doubt as well as for plain absence, which makes it the side to fall on: the
    // check is then reported as failed and nothing is claimed about the item. It holds for a page
    // that never mentions the item and also for a good statement beside something the reader
    // cannot judge. A style sheet that hides only #other under a colour scheme condition gives no,
    // although the statement itself sits in #tpl.
    const Reads no = Reads::noCard;
    // An answer is judged as a whole and not by its best sentence. Take the plain alert that the
    // item is not found, which alone is a yes. With a paragraph asking to check the number it
    // stays yes, since that sentence is known to say nothing of the item. With a paragraph about
    // maintenance it becomes no, and so it does with an attempt counter, which is no failure but a
    // sentence the reader cannot place. A database error beside it in an element with d-none
    // leaves the yes, because only what is shown counts.
    return {
        // It states: a question or a condition says nothing for certain.
        {"a statement", alert("Изделие не найдено"), yes},
        {"an exclamation, then more", alert("Изделие не найдено! Проверьте номер"), yes},
        {"a help link's question beside a login form",
         "<form><input name=\"login\"></form><a href=\"/help\">Изделие не найдено? Свяжитесь с поддержкой</a>", no},
        {"a hint: if not found, check", alert("Если изделие не найдено, проверьте номер"), no},
        {"a hint: in case not found", alert("В случае если изделие не найдено, обратитесь в поддержку"), no},
        {"a hint: when not found", alert("Когда изделие не найдено, повторите поиск"), no},
        {"a condition after the negation", alert("Изделие не найдено, если номер введён с ошибкой"), no},
        {"a condition in the sentence before", alert("Проверка завершена. Если нужно, изделие не найдено"), no},

        // Its subject is the item, its number, nothing, or the register's record of it.
        {"the warranty card of the item", alert("Гарантийный талон изделия не найден"), no},
        {"the photo of the item", alert("Фотография изделия не найдена"), no},
        {"the page of the item", alert("Страница изделия не найдена"), no},
        {"photos of the item, plural", alert("Фотографии изделия не найдены"), no},
        {"a certificate for the item", alert("Сертификат на изделие не найден"), no},
        {"a similar item", alert("Похожее изделие не найдено"), no},
        {"the item, the negation inverted", alert("Не найдено изделие с таким УИН"), yes},
        {"not one item", alert("Не найдено ни одного изделия с УИН " + n), yes},
        {"items in the genitive", alert("Изделий не найдено"), yes},
        {"items for your query", alert("По вашему запросу изделий не найдено"), yes},
        {"items, plural", alert("Изделия не найдены"), yes},
        {"the number with the searched one", alert("Номер " + n + " не найден"), yes},
        {"the item's UIN", alert("УИН изделия не найден"), yes},
        {"the item with its number sign", alert("Изделие № " + n + " не найдено"), yes},
        {"a conjunction before the subject", alert("Но изделие с УИН " + n + " не найдено"), yes},
        {"the number with a negation of another gender", alert(n + " не найдена"), no},
        {"the item's code alone", alert("Код не найден"), yes},
        {"a phone number", alert("Номер телефона не найден"), no},
        {"a confirmation code", alert("Код подтверждения не найден"), no},
        {"a negation that agrees with no subject", alert("Изделие с УИН " + n + " не найден"), no},
        {"information about the UIN", alert("Информация по УИН " + n + " не найдена"), yes},
        {"records about the item", alert("Сведения об изделии не найдены"), yes},
        {"data for your query", alert("Данные по вашему запросу не найдены"), yes},
        {"information about nothing named", alert("Информация не найдена"), no},
        {"information about the owner of the item", alert("Сведения о владельце изделия не найдены"), no},
        {"nothing found", alert("Ничего не найдено"), yes},
        {"nothing found for a phone number", alert("По номеру телефона ничего не найдено"), no},
        {"a remark between subject and negation", alert("Изделие, к сожалению, не найдено"), yes},
        {"two negations joined", alert("Изделие не найдено и не зарегистрировано в ГИИС"), yes},
        {"a session number", alert("Номер сессии не найден"), no},

        // It is about this item: another sixteen-digit number says nothing about ours.
        {"another item's number", alert("Изделие с УИН 1111222233334444 не найдено"), no},
        {"another number in groups beside ours", alert("Изделие не найдено") + "<p>Похожее: 1111 2222 3333 4444</p>", no},
        {"another number with hyphens beside ours", alert("Изделие не найдено") + "<p>УИН 1111-2222-3333-4444</p>",
         no},
        {"a shorter number beside ours, in an order's sentence", alert("Изделие не найдено") + "<p>Заказ 1111 2222</p>",
         no},
        {"a shorter number in groups beside ours", alert("Изделие не найдено") + "<p>Телефон горячей линии 8 800 1111 2222</p>",
         yes},
        {"a phone beside ours", alert("Изделие не найдено") + "<p>Телефон 8 800 555-35-35</p>", yes},
        {"another number hidden", alert("Изделие не найдено") + "<p hidden>1111222233334444</p>", yes},

        // Its place is the register.
        {"in the list of recalled items", alert("Изделие не найдено в списке отозванных"), no},
        {"in a shop's catalogue", alert("Изделие не найдено в каталоге магазина"), no},
        {"in the archive", alert("Изделие не найдено в архиве"), no},
        {"another list before the subject", alert("В списке отозванных изделие не найдено"), no},
        {"a shop's database", alert("Номер не найден в базе магазина"), no},
        {"in the register", alert("Изделие не найдено в реестре"), yes},
        {"in the register before the negation", alert("В реестре изделие не найдено"), yes},
        {"in GIIS", alert("Изделие с УИН " + n + " не зарегистрировано в ГИИС"), yes},
        {"in the system", alert("Изделие не найдено в системе"), yes},
        {"in the database", alert("Изделие не найдено в базе данных"), yes},

        // A line break and a break opportunity stay inside the sentence.
        {"a line break inside the sentence", alert("Изделие с УИН " + n + "<br>не найдено"), yes},
        {"a break opportunity inside a word", alert("Изде<wbr>лие не найдено"), yes},
        {"a line break between two statements", alert("Проверка изделия<br>Сервер не найден"), no},

        // A dot, a colon or a comma between digits ends nothing.
        {"a date in the sentence", alert("Изделие с УИН " + n + " по состоянию на 01.12.2026 не найдено"), yes},
        {"a date after the negation", alert("Изделие не найдено на 01.12.2026"), yes},
        {"a date and a time", alert("По состоянию на 01.12.2026 12:30 изделие не найдено"), yes},
        {"a dot after a number still ends, a sentence of an attempt beside it", alert("Попытка 2. Изделие не найдено"),
         no},
        {"a dot after the searched number still ends", alert("УИН " + n + ". Изделие не найдено"), yes},
        {"a date's digits are no group of a number",
         alert("По состоянию на 01.12.2026 1234 5678 9012 3456 не найден"), yes},
        {"the number with dots is no number of ours", alert("1234.5678.9012.3456 не найден"), no},

        // The searched number in groups.
        {"the number in groups of spaces", alert("Изделие с УИН 1234 5678 9012 3456 не найдено"), yes},
        {"the number in groups of no-break spaces", alert("УИН 1234&nbsp;5678&nbsp;9012&nbsp;3456 не найден"), yes},
        {"the number in groups of hyphens", alert("1234-5678-9012-3456 не найден"), yes},
        {"the groups apart by more than one mark", alert("1234 - 5678 - 9012 - 3456 не найден"), no},

        // Bootstrap's responsive display classes show what d-none hides on small screens.
        {"d-none shown from the md width", "<div class=\"alert d-none d-md-block\">Изделие не найдено</div>", yes},
        {"d-none shown from the lg width as flex", "<div class=\"d-lg-flex alert d-none\">Изделие не найдено</div>", yes},
        {"d-none shown only in print", "<div class=\"alert d-none d-print-block\">Изделие не найдено</div>", no},
        {"another hiding class with a display class", "<div class=\"hidden d-md-block\">Изделие не найдено</div>", no},

        // Form controls and folded elements state nothing.
        {"an option of a select", "<select><option>Изделие не найдено</option></select>", no},
        {"a datalist's option", "<datalist id=\"h\"><option value=\"1\">Изделие не найдено</option></datalist>", no},
        {"a textarea's text", "<textarea>Изделие не найдено</textarea>", no},
        {"a button's text", "<button>Изделие не найдено</button>", no},
        {"a dialog that is not open", "<dialog>Изделие не найдено</dialog>", no},
        {"a dialog that is open", "<dialog open>Изделие не найдено</dialog>", yes},
        {"closed details beyond the summary",
         "<details><summary>Подробности</summary><p>Изделие не найдено</p></details>", no},
        {"open details", "<details open><summary>Подробности</summary><p>Изделие не найдено</p></details>", yes},
        {"closed details' summary", "<details><summary>Изделие не найдено</summary><p>Текст</p></details>", yes},

        // The answer's own style sheet.
        {"a template hidden by its id", "<style>#tpl{display:none}</style><div id=\"tpl\">Изделие не найдено</div>", no},
        {"hidden by a class, the sheet after it",
         "<div class=\"tpl\">Изделие не найдено</div><style>.tpl { display: none !important }</style>", no},
        {"hidden by a compound in a list",
         "<style>p, div.alert.tpl {visibility:hidden}</style><div class=\"alert tpl\">Изделие не найдено</div>", no},
        {"hidden by a tag", "<style>aside{display:none}</style><aside>Изделие не найдено</aside>", no},
        {"hidden by an id in another case", "<style>#tPL{display:none}</style><div id=\"Tpl\">Изделие не найдено</div>",
         no},
        {"a compound of another tag", "<style>p.tpl{display:none}</style><div class=\"tpl\">Изделие не найдено</div>",
         yes},
        {"hidden inside @supports",
         "<style>@supports (display:grid){#tpl{display:none}}</style><div id=\"tpl\">Изделие не найдено</div>", no},
        {"a rule for another element", "<style>.other{display:none}</style><div class=\"tpl\">Изделие не найдено</div>",
         yes},
        {"a rule that does not hide", "<style>#tpl{color:red;display:block}</style><div id=\"tpl\">Изделие не найдено</div>",
         yes},
        {"a compound the element does not fully match",
         "<style>.tpl.x{display:none}</style><div class=\"tpl\">Изделие не найдено</div>", yes},
        {"a hiding rule inside @media",
         "<style>@media (max-width:600px){#tpl{display:none}}</style><div id=\"tpl\">Изделие не найдено</div>", no},
        {"a style sheet for print", "<style media=\"print\">#tpl{display:none}</style><div id=\"tpl\">Изделие не найдено</div>",
         yes},
        {"a style sheet inside a template",
         "<template><style>#tpl{display:none}</style></template><div id=\"tpl\">Изделие не найдено</div>", yes},
        {"a style sheet inside a noscript",
         "<noscript><style>#tpl{display:none}</style></noscript><div id=\"tpl\">Изделие не найдено</div>", yes},
        {"a comment that holds a hiding rule",
         "<style>/* #tpl{display:none} */</style><div id=\"tpl\">Изделие не найдено</div>", yes},
        {"a hiding rule with a child selector",
         "<style>.form > .tpl{display:none}</style><div class=\"alert\">Изделие не найдено</div>", no},
        {"a hiding rule with an attribute selector",
         "<style>[data-tpl]{display:none}</style><div class=\"alert\">Изделие не найдено</div>", no},
        {"a hiding rule nested in another",
         "<style>.form{color:red; .tpl{display:none}}</style><div class=\"alert\">Изделие не найдено</div>", no},

        // @media, as a browser at a screen applies it: on the screen it hides; at a width a window may
        // take it hides the statement, which the operator's window may not show, but not what
        // speaks against it; under any other condition but print we cannot tell; print's rules hide
        // nothing.
        {"@media screen hides", tpl("@media screen{#tpl{display:none}}"), no},
        {"@media all hides", tpl("@media all {#tpl{visibility:hidden}}"), no},
        {"@media only screen at a minimum width hides", tpl("@media only screen and (min-width: 768px){#tpl{display:none}}"),
         no},
        {"@media at a width range hides", tpl("@media (40em <= width < 80em){#tpl{display:none}}"), no},
        {"@media at a width in rem hides", tpl("@media (max-width:35.98rem){#tpl{display:none}}"), no},
        {"@media for screen or print hides", tpl("@media print, screen and (max-width:575.98px){#tpl{display:none}}"), no},
        {"@media for the print only hides nothing", tpl("@media print{#tpl{display:none}}"), yes},
        {"@media for the print at a width hides nothing", tpl("@media print and (min-width:600px){#tpl{display:none}}"),
         yes},
        {"@media print around @media screen hides nothing", tpl("@media print{@media screen{#tpl{display:none}}}"), yes},
        {"@media screen with a rule that shows", tpl("@media screen{#tpl{color:red}}"), yes},
        {"@media for a colour scheme is unsure", tpl("@media (prefers-color-scheme: dark){#other{display:none}}"), no},
        {"@media for an orientation is unsure", tpl("@media screen and (orientation:portrait){#other{display:none}}"), no},
        {"@media for speech is unsure", tpl("@media speech{#other{display:none}}"), no},
        {"@media not print is unsure", tpl("@media not print{#other{display:none}}"), no},
        {"@media at a width no window takes is unsure", tpl("@media (min-width:100000px){#other{display:none}}"), no},
        {"@media at two widths that never meet is unsure",
         tpl("@media (min-width:900px) and (max-width:600px){#other{display:none}}"), no},
        {"@media with or is unsure", tpl("@media (min-width:900px) or (hover:hover){#other{display:none}}"), no},
        {"@media for a colour scheme that hides nothing", tpl("@media (prefers-color-scheme: dark){#tpl{color:#fff}}"),
         yes},
        {"another number hidden only at some widths",
         alert("Изделие не найдено") + "<style>@media (max-width:575.98px){.m{display:none}}</style><p class=\"m\">Похожее: "
                                       "1111222233334444</p>",
         no},
        {"another number hidden on every screen",
         alert("Изделие не найдено") + "<style>@media screen{.m{display:none}}</style><p class=\"m\">Похожее: "
                                       "1111222233334444</p>",
         yes},
        {"a container query is unsure", tpl("@container (min-width:400px){#other{display:none}}"), no},
        {"a style sheet for the screen",
         "<style media=\"screen\">#tpl{display:none}</style><div id=\"tpl\">Изделие не найдено</div>", no},
        {"a style sheet at a screen width",
         "<style media=\"screen and (max-width: 600px)\">#tpl{display:none}</style><div id=\"tpl\">Изделие не найдено</div>",
         no},
        {"a style sheet for reduced motion is unsure",
         "<style media=\"(prefers-reduced-motion: reduce)\">.x{display:none}</style><div id=\"tpl\">Изделие не найдено</div>",
         no},
        {"a style sheet for speech without hiding rules",
         "<style media=\"speech\">#tpl{color:red}</style><div id=\"tpl\">Изделие не найдено</div>", yes},

        // Bootstrap's folded parts stay hidden until a script opens them.
        {"a collapse without show", "<div class=\"collapse\" id=\"more\">Изделие не найдено</div>", no},
        {"a collapse with show", "<div class=\"collapse show\" id=\"more\">Изделие не найдено</div>", yes},
        {"a modal without show", "<div class=\"modal fade\"><div class=\"modal-body\">Изделие не найдено</div></div>", no},
        {"a modal with show",
         "<div class=\"modal fade show\" style=\"display:block\"><div class=\"modal-body\">Изделие не найдено</div></div>",
         yes},
        {"an offcanvas without show", "<div class=\"offcanvas offcanvas-end\">Изделие не найдено</div>", no},
        {"an offcanvas with show", "<div class=\"offcanvas offcanvas-end show\">Изделие не найдено</div>", yes},
        {"a toast without show", "<div class=\"toast\"><div class=\"toast-body\">Изделие не найдено</div></div>", no},
        {"a toast with show", "<div class=\"toast show\"><div class=\"toast-body\">Изделие не найдено</div></div>", yes},
        {"a tab pane not active", "<div class=\"tab-pane fade\" id=\"t2\">Изделие не найдено</div>", no},
        {"a tab pane shown but not active", "<div class=\"tab-pane show\" id=\"t2\">Изделие не найдено</div>", no},
        {"an active tab pane", "<div class=\"tab-pane fade show active\" id=\"t1\">Изделие не найдено</div>", yes},
        {"a dropdown menu without show", "<ul class=\"dropdown-menu\"><li>Изделие не найдено</li></ul>", no},
        {"a dropdown menu with show", "<ul class=\"dropdown-menu show\"><li>Изделие не найдено</li></ul>", yes},
        {"an alert that has not faded in", "<div class=\"alert alert-warning fade\">Изделие не найдено</div>", no},
        {"an alert faded in", "<div class=\"alert alert-warning fade show\">Изделие не найдено</div>", yes},
        {"a collapse opened the older way", "<div class=\"collapse in\">Изделие не найдено</div>", yes},
        {"an alert faded in the older way", "<div class=\"alert fade in\">Изделие не найдено</div>", yes},
        {"a part while it unfolds", "<div class=\"collapsing\">Изделие не найдено</div>", yes},
        {"a skip link's text", "<div class=\"visually-hidden-focusable\">Изделие не найдено</div>", no},

        // An inline style, read as declarations.
        {"display none important", "<div style=\"display: none !important\">Изделие не найдено</div>", no},
        {"a property whose name ends in visibility",
         "<div style=\"backface-visibility: hidden\">Изделие не найдено</div>", yes},
        {"a custom property whose name ends in display", "<div style=\"--display:none\">Изделие не найдено</div>", yes},
        {"a later declaration shows it", "<div style=\"display:none; display:block\">Изделие не найдено</div>", yes},
        {"an important declaration stays", "<div style=\"display:none!important;display:block\">Изделие не найдено</div>",
         no},
        {"an important declaration that shows",
         "<div style=\"display:block !important; display:none\">Изделие не найдено</div>", yes},
        {"a hiding text inside a string", "<div style=\"font-family: 'a;display:none'\">Изделие не найдено</div>", yes},
        {"a hiding declaration in a comment", "<div style=\"/* display:none; */ color: red\">Изделие не найдено</div>",
         yes},
        {"a declaration a browser drops", "<div style=\"display: none !ie\">Изделие не найдено</div>", yes},
        {"visibility collapse", "<div style=\"visibility:collapse\">Изделие не найдено</div>", no},
        {"content visibility hidden", "<div style=\"content-visibility: hidden\">Изделие не найдено</div>", no},
        {"a sheet's later declaration shows it", tpl("#tpl{display:none;display:flex}"), yes},
        {"a sheet's property whose name ends in visibility", tpl("#tpl{backface-visibility:hidden}"), yes},

        // What the reading does and no row pinned: the usual hiding classes, Bootstrap's widest copy.
        {"the class visually-hidden", "<div class=\"visually-hidden\">Изделие не найдено</div>", no},
        {"the class hide", "<div class=\"alert hide\">Изделие не найдено</div>", no},
        {"the class is-hidden", "<div class=\"notification is-hidden\">Изделие не найдено</div>", no},
        {"d-none shown from the xxl width", "<div class=\"alert d-none d-xxl-block\">Изделие не найдено</div>", yes},

        // A link's text is where it leads, not what the page states.
        {"a help topic's link", "<ul class=\"menu\"><li><a href=\"/help/12\">Изделие не найдено в реестре (инструкция)</a></li></ul>",
         no},
        {"a link after a label", alert("Справка: <a href=\"/faq\">изделие не найдено в реестре</a>"), no},
        {"the negation linked", alert("Изделие <a href=\"/faq\">не найдено</a>"), no},
        {"a link with an empty address", "<p><a href=\"\">Изделие не найдено</a></p>", no},
        {"an anchor without an address is no link", "<p><a name=\"result\">Изделие не найдено</a></p>", yes},
        {"the item's word linked", alert("<a href=\"/item\">Изделие</a> не найдено"), yes},
        {"the participle linked", alert("Изделие не <a href=\"/faq\">найдено</a>"), yes},
        {"the searched number linked", alert("Изделие с УИН <a href=\"/item/" + n + "\">" + n + "</a> не найдено"), yes},
        {"a link closed before the statement", alert("<a href=\"/\">Главная</a>") + alert("Изделие не найдено"), yes},
        {"a link home after the statement", alert("Изделие не найдено") + "<p><a href=\"/\">Вернуться на главную страницу</a></p>",
         yes},
        // Navigation that names a not-found is no statement, and no sentence known to say nothing either.
        {"a help topic's link beside the statement",
         alert("Изделие не найдено") + "<p><a href=\"/help/12\">Изделие не найдено: что делать</a></p>", no},

        // Punctuation beyond ASCII separates words.
        {"the message in guillemets", alert("«Изделие не найдено»"), yes},
        {"the negation in curly quotes", alert("Изделие “не найдено”"), yes},
        {"an icon glued to the message", alert("⚠Изделие не найдено"), yes},
        {"a dash before a hint", alert("Изделие не найдено — проверьте номер"), yes},
        {"an ellipsis ends the sentence", alert("Проверка изделия… Сервер не найден"), no},
        {"an ellipsis ends a condition's sentence, which cannot be placed", alert("Если нужно… Изделие не найдено"), no},
        {"an ellipsis ends the statement's sentence", alert("Изделие не найдено… Проверьте номер"), yes},
        {"another number's message in guillemets", alert("Ошибка: «Номер сессии не найден»"), no},

        // What the earlier reading did and no row pinned.
        {"a card with only a seller's name",
         seller("<div class=\"fs3 mb-2 mt-2\"><span>ООО Ромашка</span></div>") + alert("Изделие не найдено"),
         Reads::unreadCard},
        {"a card with only a seller's INN",
         seller("<div class=\"fs3 mb-2 mt-2\"><span></span><span>7701234567</span></div>") + alert("Изделие не найдено"),
         Reads::unreadCard},
        {"a card with only a seller's address",
         seller("<div class=\"fs3 mb-2 mt-2\"><span></span></div><div class=\"fs3 mb-2 mt-2\"><span>Москва</span></div>") +
             alert("Изделие не найдено"),
         Reads::unreadCard},
        {"a card with only a mass",
         "<div><span>Масса</span><span class=\"flex-shrink-0\">3,52 г</span></div>" + alert("Изделие не найдено"),
         Reads::unreadCard},
        {"a card with only a stone insert",
         "<div class=\"insert-item-block gemstone-color_1\"><div class=\"insert-item-block__title\">Бриллиант</div></div>" +
             alert("Изделие не найдено"),
         Reads::unreadCard},
        {"a card with only a metal insert",
         "<div class=\"insert-item-block\"><span class=\"metal-color_DM_GOLD\">Золото</span><div><span class=\"me-1\">Масса "
         "(г):</span><span class=\"ms-1\">1,25</span></div></div>" +
             alert("Изделие не найдено"),
         Reads::unreadCard},
        {"a card with only a maker", "<div><div>Производитель</div><span>Завод</span></div>" + alert("Изделие не найдено"),
         Reads::unreadCard},
        {"a card with only a country",
         "<div><div>Страна производства</div><span>Россия</span></div>" + alert("Изделие не найдено"), Reads::unreadCard},
        {"an iframe's text", "<div><iframe>Изделие не найдено</iframe>Загрузка</div>", no},
        {"a title's text", "<div><title>Изделие не найдено</title>Загрузка</div>", no},
        {"aria-hidden false", "<div aria-hidden=\"false\">Изделие не найдено</div>", yes},
        {"aria-hidden true in capitals with blanks", "<div aria-hidden=\" TRUE \">Изделие не найдено</div>", no},
        {"visibility hidden inline", "<div style=\"visibility: hidden\">Изделие не найдено</div>", no},
        {"the class sr-only", "<div class=\"sr-only\">Изделие не найдено</div>", no},
        {"the class invisible", "<div class=\"alert invisible\">Изделие не найдено</div>", no},
        {"a hidden block between subject and negation", "<div>Изделие <div hidden>с УИН</div> не найдено</div>", no},
        {"a hidden inline element between them", "<div>Изделие <span hidden>с УИН</span> не найдено</div>", yes},
        {"a closing block ends the sentence", "<div><div>Изделие</div> не найдено</div>", no},
        {"a sentence of 299 characters", alert(sentenceOf(299)), yes},
        {"a sentence of 300 characters", alert(sentenceOf(300)), yes},
        {"a sentence of 301 characters", alert(sentenceOf(301)), no},
        {"typographic spaces", alert("Изделие\u2009не\u202Fнайдено в\u3000реестре"), yes},
        {"more typographic spaces", alert("Изделие\u205Fне\u2002найдено"), yes},
        {"a word joiner inside a word", alert("Изде\u2060лие не найдено"), yes},
        {"soft hyphens inside words", alert("Изде\u00ADлие не най\u00ADдено"), yes},
        {"a zero-width space inside a word", alert("Из\u200Bделие не найдено"), yes},
        {"a soft hyphen is no space", alert("Изделие не\u00ADнайдено"), no},
        {"Ё in capitals", alert("ИЗДЕЛИЕ ЕЩЁ НЕ ЗАРЕГИСТРИРОВАНО"), yes},
        {"ё", alert("Изделие ещё не зарегистрировано"), yes},
        {"Ѐ is no Ё", alert("ИЗДЕЛИЕ ЕЩЀ НЕ ЗАРЕГИСТРИРОВАНО"), no},
        {"UIN as a whole word", alert("Указанный УИН не найден"), yes},
        {"ruins are no UIN", alert("Указанные руины не найдены"), no},
        {"the item word not at a word start", alert("Подизделие не найдено"), no},
        {"a digit just before the searched number", alert("1" + n + " не найден"), no},
        {"a digit just after the searched number", alert(n + "7 не найден"), no},
        {"the searched number alone", alert(n + " не найден"), yes},
        {"a negation that does not start a word", alert("Изделие оне найдено"), no},
        {"a bad byte before the subject", alert("\xD0Изделие не найдено"), yes},
        {"a bad byte inside the subject", alert("Изде\xD0лие не найдено"), no},
        {"a sequence cut before a comma", alert("\xE2\x80, изделие не найдено"), yes},
        {"a stray 0xA0 byte is no space", alert("Изделие не\xA0найдено"), no},
        {"a no-break space", alert("Изделие не\xC2\xA0найдено"), yes},

        // Nothing else shown may speak against it: every other sentence must be one that says nothing
        // of the item. A failure reported beside it:
        {"a database server that did not answer, the line before",
         alert("Сервер базы данных не ответил.<br>Изделие с УИН " + n + " не найдено."), no},
        {"a service overloaded, after it", alert("Изделие с УИН " + n + " не найдено. Сервис перегружен, попробуйте позже."),
         no},
        {"a time-out in the next block", "<p>Превышено время ожидания ответа</p>" + alert("Изделие не найдено"), no},
        {"a program's warning beside it",
         "<div>Warning: mysqli_connect(): Connection refused in ajax.php on line 12</div>" + alert("Изделие не найдено"), no},
        {"maintenance beside it", alert("Изделие не найдено") + "<p>Ведутся технические работы</p>", no},
        {"a database unavailable beside it", alert("Изделие не найдено") + "<p>База данных недоступна</p>", no},
        // ... and what says nothing of the item:
        {"a hint to check the number beside it", alert("Изделие не найдено") + "<p>Проверьте правильность ввода УИН</p>",
         yes},
        {"the date of the check beside it", alert("Изделие с УИН " + n + " не найдено") + "<p>Дата проверки: 01.12.2026 12:30</p>",
         yes},
        {"the date of the check in words", alert("Изделие не найдено") + "<p>Проверено 1 декабря 2026 г.</p>", yes},
        {"the search form and its heading beside it",
         "<h2>Проверка ювелирного изделия</h2><form><label>Введите УИН</label><input name=\"id\"><button>Найти</button>"
         "</form>" + alert("Изделие не найдено"),
         yes},
        {"the register's name beside it", "<h1>ГИИС ДМДК</h1>" + alert("Изделие не найдено"), yes},
        {"the form's way back beside it", alert("Изделие не найдено") + "<p><a href=\"/\">Новый поиск</a> | <a href=\"/\">"
                                                                       "Вернуться к проверке</a></p>",
         yes},
        {"the metals block with a fineness beside it",
         alert("Изделие не найдено") +
             "<div class=\"metals\"><div><span class=\"metal-color_DM_SILVER\">Серебро</span> <span class=\"fs1 fw-bold\">925"
             "</span></div></div>",
         yes},
        {"a heading with a colon before it", alert("Результат поиска: изделие не найдено"), yes},
        {"a number without dots beside no phone, metal or date", alert("Изделие не найдено") + "<p>Код 502</p>", no},
        {"the item in the register, without a verb, beside it", alert("Изделие не найдено") + "<p>Проверено: изделие в реестре</p>",
         no},
        {"the number in the register, the place first", alert("Изделие не найдено") + "<p>В ГИИС УИН " + n + "</p>", no},
        {"the searched number in the register beside it", alert("Изделие не найдено") + "<p>" + n + " в реестре ГИИС</p>", no},
        {"a search in the register by the number beside it",
         alert("Изделие не найдено") + "<h3>Поиск изделия по УИН в реестре ГИИС</h3>", yes},
        {"an attempt counter beside it", alert("Изделие не найдено") + "<p>Проверка 2 из 3</p>", no},
        {"the statement as a question alone", alert("Изделие с УИН " + n + " не найдено?"), no},
        {"a search that trailed off before it", "<p>Поиск…</p>" + alert("Изделие не найдено"), no},
        {"a check that trailed off in three dots", "<p>Проверка...</p>" + alert("Изделие не найдено"), no},
        {"a sentence too long beside it", alert("Изделие не найдено") + "<p>" + sentenceOf(301) + "</p>", no},
        // A reason given for it, a search not finished:
        {"a reason: a technical failure", alert("Изделие с УИН " + n + " не найдено из-за технического сбоя"), no},
        {"a reason after a comma", alert("Изделие с УИН " + n + " не найдено, поскольку сведения не загружены"), no},
        {"a search still running", alert("Поиск выполняется… изделие с УИН " + n + " пока не найдено"), no},
        // The rest of its own sentence:
        {"a clause the reader does not know after it", alert("Изделие с УИН " + n + " не найдено, а запрос передан оператору"),
         no},
        {"a clause about a warranty after it", alert("Изделие не зарегистрировано, и гарантия на него не действует"), no},
        {"a hint after a comma", alert("Изделие не найдено, проверьте номер"), yes},
        {"a remark clause before it", alert("К сожалению, изделие не найдено"), yes},
        {"while it is not found, do", alert("Пока изделие не найдено, проверьте номер"), no},
        {"until, while", alert("До тех пор, пока изделие не найдено в реестре, проверьте номер"), no},
        {"not found so far", alert("Пока изделие не найдено"), yes},
        {"not found so far, a hint after it", alert("Изделие пока не найдено, проверьте номер"), yes},
        {"when ..., and it is not found, ...", alert("Когда номер введён, а изделие не найдено, проверьте номер"), no},
        {"a conditioned not-found beside the statement",
         alert("Изделие с УИН " + n + " не найдено. Если номер введён верно, изделие не зарегистрировано в ГИИС"), yes},
        {"a conditioned not-found alone", alert("Если номер введён верно, изделие не зарегистрировано в ГИИС"), no},
        {"a conditioned not-found opened by when beside the statement",
         alert("Изделие не найдено. Когда номер введён верно, изделие не зарегистрировано в ГИИС"), yes},
        // A supposition:
        {"a supposition: возможно", alert("Возможно, изделие не найдено"), no},
        {"a supposition: вероятно", alert("Изделие, вероятно, не найдено"), no},
        {"a supposition: видимо", alert("Изделие, видимо, не найдено"), no},
        {"a supposition: по-видимому", alert("По-видимому, изделие не зарегистрировано"), no},
        {"a supposition: скорее всего", alert("Скорее всего, изделие не найдено"), no},
        {"a supposition: предположительно", alert("Изделие предположительно не зарегистрировано"), no},
        {"a supposition: может быть", alert("Может быть, изделие не найдено"), no},
        // Another register named by its qualifier:
        {"in the register of stolen items", alert("Изделие не найдено в реестре украденных изделий"), no},
        {"in the register of items put on the wanted list",
         alert("Изделие не найдено в реестре изделий, объявленных в розыск"), no},
        {"in the list of wanted items", alert("Изделие не найдено в списке изделий, объявленных в розыск"), no},
        {"in the stop list", alert("Изделие не найдено в стоп-листе"), no},
        {"in the register by its full name", alert("Изделие не найдено в реестре ГИИС ДМДК"), yes},

        // A quotation that the sentence introduces or explains is not the register's statement.
        {"a caption explained", alert("Надпись «Изделие не найдено» значит, что номер не введён"), no},
        {"an example", alert("Например: «УИН " + n + " не найден»"), no},
        {"a quotation after a heading", alert("Результат поиска: «Изделие не найдено»"), no},
        {"a quotation with a hint after it", alert("«Изделие не найдено» — проверьте номер"), no},
        {"the searched number in guillemets", alert("К сожалению, по запросу «" + n + "» ничего не найдено"), yes},
        {"the searched number in straight quotes, then a quoted statement",
         alert("По запросу \"" + n + "\": \"Изделие не найдено\""), no},
        {"a quoted message with the date in another sentence",
         alert("«Изделие не найдено»") + "<p>Дата проверки 01.12.2026</p>", yes},
        // A label line is its label's thing; a line that a label opens ends the statement before it.
        {"a certificate's label line, the number on the next",
         alert("Сертификат изделия: не найден<br>УИН: " + n), no},
        {"a photo's label line", alert("Фото: не найдено<br>УИН: " + n), no},
        {"a receipt's label line", alert("Чек продажи: не найден<br>УИН: " + n), no},
        {"the statement, the number on a label line", alert("Изделие не найдено<br>УИН: " + n), yes},
        {"the statement, the date on a label line", alert("Изделие не найдено<br>Дата проверки: 01.12.2026"), yes},
        {"the number on a label line, then the statement", alert("УИН: " + n + "<br>Изделие не найдено"), yes},
        {"the statement, a certificate's label line after it", alert("Изделие не найдено<br>Сертификат: не найден"), no},
        // A line break before a capital may end a sentence written without its full stop.
        {"a hint on the next line without a full stop", alert("Изделие не найдено<br>Проверьте номер"), yes},
        {"a failure on the next line without a full stop", alert("Изделие не найдено<br>Сервис перегружен"), no},
        {"another list on the next line", alert("Изделие не найдено<br>В списке отозванных"), no},
        {"a condition on the next line in small letters", alert("Изделие не найдено<br>если номер введён верно"), no},
        {"a conditioned not-found as the next line's sentence",
         alert("Изделие с УИН " + n + " не найдено<br>Если номер введён верно, изделие не зарегистрировано в ГИИС"), yes},
        {"the negation on the next line with a capital", alert("Изделие с УИН " + n + "<br>Не найдено"), yes},
        {"the subject alone on a line before a capital", alert("Изделие<br>Не найдено"), yes},
        {"a harmless label's line, the number on the next", alert("Проверка: не найден<br>УИН: " + n), no},
        {"the number on a label line, then the statement in small letters", alert("УИН: " + n + "<br>изделие не найдено"),
         yes},
        {"the statement, a label line in small letters", alert("Изделие не найдено<br>дата проверки: 01.12.2026"), yes},
        {"a negation is no label", alert("Изделие с УИН " + n + "<br>не найдено: проверьте номер"), yes},

        // The same statement in other words.
        {"a verb of absence", alert("Изделие с данным УИН в реестре отсутствует"), yes},
        {"a verb of absence, plural and inverted", alert("В реестре отсутствуют сведения об изделии"), yes},
        {"a verb of absence of another thing", alert("Фото изделия отсутствует"), no},
        {"a verb of absence from a sale", alert("Изделие отсутствует в продаже"), no},
        {"нет with the item and the register", alert("Изделия с УИН " + n + " в ГИИС нет"), yes},
        {"нет before the item", alert("В реестре нет изделия с УИН " + n), yes},
        {"нет without the register", alert("Изделия с УИН " + n + " нет"), no},
        {"нет in stock", alert("Изделия нет в наличии"), no},
        {"no records discovered", alert("По УИН " + n + " записей не обнаружено"), yes},
        {"the item not discovered", alert("Изделие не обнаружено в ГИИС"), yes},
        {"a verb of absence, then try later", alert("Изделие с УИН " + n + " в реестре отсутствует, попробуйте позже"), no},
        {"нет as a supposition", alert("Возможно, изделия с УИН " + n + " в ГИИС нет"), no},

        // Answers of a register, its site and its help, written fresh: the rule must hold beyond the
        // rows it was built from.
        {"nothing for your query, then a hint",
         "<div class=\"result\"><p>По вашему запросу ничего не найдено.</p><p>Проверьте правильность введённого "
         "номера.</p></div>",
         yes},
        {"a warning heading and the state system",
         "<div>Внимание! Изделие с указанным УИН не зарегистрировано в государственной информационной системе.</div>",
         yes},
        {"a jewellery item with the number in groups",
         "<div class=\"alert\">Ювелирное изделие с УИН 1234 5678 9012 3456 не найдено</div>",
         yes},
        {"the UIN not found, the request's date",
         "<p>УИН " + n + " не найден в реестре.</p><p>Дата запроса: 01.12.2026</p>",
         yes},
        {"records absent from the register",
         "<div class=\"alert\">Сведения об изделии с УИН " + n + " отсутствуют в реестре</div>",
         yes},
        {"information absent", "<div class=\"alert\">Информация об изделии отсутствует</div>", yes},
        {"a heading of the check", "<div><h4>Проверка УИН</h4><p>Изделие не найдено</p></div>", yes},
        {"a record not found", "<div class=\"alert\">Запись об изделии с УИН " + n + " не найдена</div>", yes},
        {"a hint to make sure the UIN is right on the next line",
         "<div class=\"alert\">Изделие с УИН " + n + " не найдено.<br>Убедитесь, что УИН введён правильно.</div>",
         yes},
        {"information by the UIN not found", "<div class=\"alert\">По УИН " + n + " информация не найдена</div>", yes},
        {"try again in a few minutes",
         "<div class=\"alert\">Изделие не найдено. Попробуйте ещё раз через несколько минут.</div>",
         no},
        {"repeat the attempt", "<div class=\"alert\">Изделие не найдено. Повторите попытку.</div>", no},
        {"a connection error before it", "<div class=\"alert\">Ошибка соединения с ГИИС. Изделие не найдено.</div>", no},
        {"an error code in brackets", "<div class=\"alert\">Изделие не найдено (ошибка 504)</div>", no},
        {"a reason: the register unavailable",
         "<div class=\"alert\">Изделие не найдено, так как реестр временно недоступен</div>",
         no},
        {"a reason: scheduled work",
         "<div class=\"alert\">Изделие не найдено в связи с проведением регламентных работ</div>",
         no},
        {"data being updated before it", "<div class=\"alert\">Идёт обновление данных. Изделие не найдено.</div>", no},
        {"not found in a cache", "<div class=\"alert\">Изделие не найдено в кэше</div>", no},
        {"not found in a local base", "<div class=\"alert\">Изделие не найдено в локальной базе</div>", no},
        {"in the register of seized items", "<div class=\"alert\">Изделие не найдено в реестре изъятых изделий</div>", no},
        {"in another authority's register", "<div class=\"alert\">Изделие не найдено в реестре МВД</div>", no},
        {"a supposition: похоже", "<div class=\"alert\">Похоже, изделие не найдено</div>", no},
        {"a supposition: кажется", "<div class=\"alert\">Кажется, изделие не найдено</div>", no},
        {"a supposition: судя по всему", "<div class=\"alert\">Изделие, судя по всему, не найдено</div>", no},
        {"a condition and what it means",
         "<div class=\"alert\">Если изделие не найдено, значит оно не зарегистрировано</div>",
         no},
        {"a message explained",
         "<div class=\"alert\">Сообщение «Изделие не найдено» появляется, когда номер введён неверно</div>",
         no},
        {"a help question about it", "<div class=\"faq\"><b>Изделие не найдено</b> — что делать?</div>", no},
        {"a similar item found", "<div class=\"alert\">Изделие не найдено, но найдено похожее изделие</div>", no},
        {"a certificate found", "<div class=\"alert\">Изделие не найдено, а сертификат найден</div>", no},
        {"the item found, a certificate not", "<div class=\"alert\">Изделие найдено. Сертификат не найден.</div>", no},
        {"found and not found",
         "<div class=\"alert\">Изделие с УИН " + n + " не найдено.</div><div class=\"alert\">Изделие с УИН "
         "" + n + " найдено</div>",
         no},
        {"a service unavailable", "<div class=\"alert\">Сервис временно недоступен</div>", no},
        {"a service in limited mode", "<div>Изделие не найдено</div><div>Сервис работает в ограниченном режиме</div>", no},
        {"part of the register unavailable", "<div class=\"alert\">Изделие не найдено. Часть реестра недоступна.</div>", no},
        {"a reason on a label line", "<div class=\"alert\">Изделие не найдено<br>Причина: нет связи с сервером</div>", no},
        {"an error status on a label line", "<div class=\"alert\">Изделие не найдено<br>Статус: ошибка</div>", no},
        {"a cache as the source on a label line",
         "<div class=\"alert\">Результат: изделие не найдено<br>Источник: кэш</div>",
         no},
        {"the last day's data not loaded",
         "<div class=\"alert\">Изделие не найдено. Данные за последние 24 часа ещё не загружены.</div>",
         no},
        {"ask the seller", "<p>Изделие не найдено. Обратитесь к продавцу.</p>", no},
        {"a label: not found", "<p>Изделие: не найдено</p>", no},
        {"an item's document", "<p>Документ изделия не найден</p>", no},
        {"not found until a date", "<p>Изделие не найдено в реестре до 01.01.2027</p>", no},
        {"an address blocked", "<div class=\"alert\">Изделие не найдено</div><div>Ваш IP заблокирован</div>", no},
        {"a login to see more", "<div class=\"alert\">Изделие не найдено</div><div>Войдите, чтобы увидеть подробности</div>", no},
        {"the item wanted", "<div class=\"alert\">Изделие не найдено</div><p>Изделие в розыске</p>", no},
        {"not found for the time being", "<div class=\"alert\">Изделие временно не найдено</div>", no},
        {"a check to be repeated", "<div class=\"alert\">Изделие не найдено. Проверка будет повторена автоматически.</div>", no},
        {"a search still going, in three dots", "<div class=\"alert\">Изделие пока не найдено. Идёт поиск...</div>", no},

        // What the reading did and no row pinned.
        {"after с УИН only the searched number", alert("Изделие с УИН 123456789012345 не найдено"), no},
        {"after с номером only the searched number", alert("Изделие с номером 123456789012345 не найдено"), no},
        {"after по коду only the searched number", alert("По коду 123456789012345 ничего не найдено"), no},
        {"пока", alert("Изделие пока не найдено"), yes},
        {"ранее", alert("Изделие ранее не зарегистрировано"), yes},
        {"увы, a clause of its own", alert("Увы, изделие не найдено"), yes},
        {"увы, a remark", alert("Изделие, увы, не найдено"), yes},
        {"однако", alert("Однако изделие не найдено"), yes},
        {"однако, a remark", alert("Изделие, однако, не зарегистрировано"), yes},
        {"никаких", alert("Никаких сведений об изделии не найдено"), yes},
        {"под номером", alert("Изделие под номером " + n + " не найдено"), yes},
        {"кодом", alert("Изделие с кодом " + n + " не найдено"), yes},
        {"единой", alert("Изделие не найдено в единой базе данных"), yes},
        {"ДМДК as the place", alert("Изделие не найдено в ДМДК"), yes},
        {"ДМДК after the place", alert("Изделие не найдено в системе ДМДК"), yes},
        {"по состоянию на сегодня", alert("По состоянию на сегодня изделие не найдено"), yes},
        {"по состоянию на текущую дату", alert("Изделие не найдено по состоянию на текущую дату"), yes},
        {"на текущую дату", alert("Изделие на текущую дату не найдено"), yes},
        {"records about the item not registered", alert("Сведения об изделии не зарегистрированы"), yes},
        // Answers that mix the sentence rules with links and hiding, each read as a whole.
        {"a heading, the statement and a link to a new search",
         "<h1>Проверка изделия</h1>" + alert("Изделие с УИН " + n + " не найдено в реестре.") +
             "<p><a href=\"/\">Новый поиск</a></p>",
         yes},
        {"the date of the check inside the statement",
         "<div class=\"result\">По состоянию на 19.12.2026 изделие с УИН " + n + " в ГИИС ДМДК не зарегистрировано.</div>",
         yes},
        {"a service error shown beside the statement",
         alert("Изделие с УИН " + n + " не найдено.") + "<div class=\"alert alert-danger\">Ошибка 503. Сервис временно недоступен.</div>",
         no},
        {"a database error hidden beside the statement",
         alert("Изделие с УИН " + n + " не найдено.") + "<div class=\"d-none\">Ошибка соединения с базой данных</div>", yes},
        {"a technical error folded away beside the statement",
         alert("Изделие с УИН " + n + " не найдено.") + "<div class=\"collapse\" id=\"err\">Техническая ошибка</div>", yes},
        {"a technical error unfolded beside the statement",
         alert("Изделие с УИН " + n + " не найдено.") + "<div class=\"collapse show\" id=\"err\">Техническая ошибка</div>",
         no},
        {"a help topic the reader cannot place beside the statement",
         alert("Изделие с УИН " + n + " не найдено.") + "<ul><li><a href=\"/help\">Как проверить изделие</a></li></ul>", no},
        {"a cached answer's note beside the statement",
         "<p class=\"small\">Ответ из кэша от 19.12.2026 10:00.</p>" + alert("Изделие с УИН " + n + " не найдено."), no},
        {"the statement shown only on a phone's width",
         "<style>@media (min-width: 768px){.m{display:none}}</style><div class=\"m alert\">Изделие не найдено</div>", no},
        {"the statement and a hint to check the input",
         alert("Изделие с УИН " + n + " не найдено.") + "<p>Проверьте правильность ввода номера.</p>", yes},
        {"a supposition after the statement",
         alert("Изделие с УИН " + n + " не найдено в реестре. Возможно, сведения ещё не переданы производителем."), no},
        {"the statement in a link-styled button that is no link",
         "<button class=\"btn btn-link\">Изделие с УИН " + n + " не найдено</button>", no},
    };
}

// The reader gets the text of each answer directly, without a server or a request, and its result
// then goes through classifyStatus, so a row is followed from the HTML to the verdict. The checks
// are expectations and not assertions: a failing row is reported and the loop goes on, so one run
// shows each row that a changed rule has moved. That matters here, as widening a rule for one row
// easily flips others far down the table.
TEST(ShownMessage, ReadsEachSentenceAsAPersonDoes) {
    // The full text expected for Reads::noCard, here "Unrecognised answer from site.test (no item
    // card)". It is compared letter for letter, so a change of wording in the reader has to be
    // made here too. The first piece is made a std::string because two character pointers cannot
    // be added. Neither this text nor the next depends on the row, so both are built once before
    // the loop.
    const std::string noCard = std::string("Unrecognised answer from ") + kFrom + " (no item card)";
    // The text for Reads::unreadCard, "Unrecognised item card from site.test (no item name or
    // status)". The rows that expect it hold one field of a card, such as a mass, a maker, an
    // insert or a part of the seller, next to a clear statement that the item is not found. They
    // pin that a trace of a card outweighs the statement: the page contradicts itself, so it must
    // not end as an item missing from the register.
    const std::string unreadCard = std::string("Unrecognised item card from ") + kFrom + " (no item name or status)";
    // The table is built once, and the range-based for keeps the returned vector alive until the
    // loop ends, so the reference to each row stays valid throughout the body. Taking the row by
    // reference also saves a copy of its strings.
    for (const Row& row : rows()) {
        // The same searched number and source go in for each row, so only the HTML makes the
        // difference between two results. The number matters to the reading itself: "Номер
        // 1234567890123456 не найден" is a statement only because it names the number passed here,
        // and the same kind of sentence with 1111222233334444 is not.
        const LookupResult r = readRegisterAnswer(row.answer, kSearched, kFrom);
        // This holds for all three outcomes, also for a clear statement that the item is not in
        // the register. A lookup is ok only when it brings a card, and none of these answers has
        // one that can be used. Code that gets such a result must look at notInRegister to tell an
        // answer of the register from a failed check.
        EXPECT_FALSE(r.ok) << row.label;
        // Mind the names: kNoCardError is the text that goes with Reads::notInRegister, while
        // Reads::noCard expects the unrecognised answer built above. The last branch takes
        // whatever is neither of the first two, so a value added to the enum would be compared
        // with the unread card text until it gets a branch of its own here.
        const std::string error = row.reads == Reads::notInRegister ? std::string(kNoCardError)
                                  : row.reads == Reads::noCard      ? noCard
                                                                    : unreadCard;
        // The only check that separates noCard from unreadCard, since the flag and the verdict are
        // the same for both. Without it a reader that missed the traces of a card, or saw a card
        // where there is none, would still pass those rows.
        EXPECT_EQ(r.error, error) << row.label;
        // Both sides are truth values, so the flag is checked in both directions: it must be set
        // for a statement and must be clear for the other two outcomes. It is checked apart from
        // the text because a result could carry the right message and still have the wrong flag,
        // or the other way round.
        EXPECT_EQ(r.notInRegister, row.reads == Reads::notInRegister) << row.label;
        // The last step from the reading to what the lookup reports. An answer that could not be
        // read and a card that could not be read both end as a failed check, and only the
        // register's own statement gives the verdict about the item. This is where a misread page
        // would do its harm: a page about an overloaded service taken for a statement would come
        // out as an item that is not in the register. The second argument is 0 for each row, so
        // these rows pin the verdicts for that value alone.
        EXPECT_EQ(classifyStatus(r, 0), row.reads == Reads::notInRegister ? kVerdictNotInRegister : kVerdictFailed)
            << row.label;
    }
}

}  // namespace
}  // namespace giis
}  // namespace tarvel
