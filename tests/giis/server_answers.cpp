/*
 * Builds a table of HTTPS answers that a register site or its proxy might give, each with the
 * error text, verdict and request count expected of the item lookup, and plays one such answer
 * against real loopback servers. serverAnswers() joins hand-written rows about transport, status
 * and framing with rows made from saidAnswers(), which vary only the wording and mark-up of a 200
 * answer. lookUp() takes one row, starts the servers it needs, runs the lookup with its fallback
 * and returns the result with the number of requests each server saw. The comparison with the
 * expected values is left to the caller. Rows share no changing state, so they can be played in
 * any order.
 */
#include "giis/server_answers.h"

#include <nlohmann/json.hpp>

#include <memory>

#include "giis/html_parser.h"
#include "giis_fixture.h"

namespace tarvel {
namespace giis {
namespace served {

using testkit::HttpExchange;
using testkit::HttpReply;
using testkit::LoopbackHttpServer;
using testkit::ServerCertificate;

namespace {

// Where the redirects of this table lead. Both handlers in lookUp() test the request's target
// against it before anything else and answer with the row's `elsewhere`, so a redirect that is
// followed shows up as a different answer and one more request.
constexpr const char* kLoginPath = "/login";

// The Location is a path without a host, so a client that follows it comes back to the same
// loopback server, whatever port that has. The code matters to the rows: after 307 a client
// repeats the POST, while after 302 it commonly turns to GET, and neither may be followed for the
// form's answer.
HttpReply redirectToLogin(int code) { return HttpReply{code, {{"Location", kLoginPath}}, "<a href=\"/login\">login</a>"}; }

// The head and only the first `keep` bytes of the body, then a reset connection.
HttpReply resetAfter(HttpReply r, std::size_t keep) {
    // `r` is the function's own copy, so the card and not-found replies that serverAnswers()
    // reuses in many rows stay whole. `keep` counts bytes of the body, not characters: a cut may
    // fall inside a two-byte Cyrillic letter.
    r.resetAfterBodyBytes = keep;
    return r;
}

// No length and no chunks: the body ends with the connection, closed with the TLS close or without it
// (as a cut on the way would end it).
HttpReply endedByClose(HttpReply r, bool tlsClose) {
    r.framing = testkit::BodyFraming::byClose;
    // The flag has the opposite sense to the parameter: tlsClose true leaves withoutTlsClose
    // false. The rows need both, since the same not-found body is accepted from the form after a
    // TLS close and refused as not shown to be whole without one.
    r.withoutTlsClose = !tlsClose;
    return r;
}

// Adds to the headers already there and replaces none, so a name given twice is sent twice. The
// name goes in as spelled, which the rows with "Refresh" and "refresh" rely on to show that letter
// case makes no difference.
HttpReply withHeader(HttpReply r, std::string name, std::string value) {
    r.headers.emplace_back(std::move(name), std::move(value));
    return r;
}

}  // namespace

// The address is a number and not a host name, so no name look-up takes part. Nothing has to
// listen on the port: lookUp() passes an unused one to get a site that is out of reach.
std::string httpsOn(int port) { return "https://127.0.0.1:" + std::to_string(port); }

// The token field is put into the form as raw mark-up, so a caller can give a filled field, an
// empty one or a different input altogether. Only the first lets the lookup go on to the form; the
// other two stand for a login wall and a missing token.
std::string startPage(const std::string& tokenField) {
    return "<html><body><form id=\"search\">" + tokenField +
           "<input name=\"id\"></form><script>var x = 'y';</script></body></html>";
}

// Sets no status and so depends on HttpReply starting out as 200, the one status with which the
// rows expect an answer to be read at all.
HttpReply ok(std::string body, std::vector<std::pair<std::string, std::string>> headers) {
    HttpReply r;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
}

// The body is kept even for an error status. Several rows put a perfectly good not-found text
// behind 201, 206 or 503 to show that the status is judged before the text.
HttpReply status(int code, std::string body) {
    HttpReply r;
    r.status = code;
    r.body = std::move(body);
    return r;
}

// The library escapes quotes, line breaks and control bytes, so the rows with a NUL byte survive
// the trip. It throws on text that is not valid UTF-8, so `html` has to be valid. Its objects are
// sorted by key, so the result is {"cached":false,"html":"..."} and ends with the closing quote of
// the html and one brace; the rows that cut the JSON count on that ending.
std::string jsonCard(const std::string& html) { return nlohmann::json{{"html", html}, {"cached", false}}.dump(); }

namespace {

// What the window must make of an answer that the form (or the proxy's "html") gave with 200.
enum class Reads { notInRegister, noCard, unreadCard, cardGood, cardBad, anotherItemsCard, contradictedCard };

// One wording and how it has to be read. The entries are filled by position, so the order of the
// fields matters. `label` is a bare pointer and has to point to text that outlives the table, as
// the string literals in saidAnswers() do.
struct Said {
    const char* label;
    std::string html;
    Reads reads;
};

// Changes every occurrence, and returns the text as it was when `from` does not occur, without any
// sign of it. `from` must not be empty: an empty string is found at each position, so the loop
// would never end.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, which allows `to` to contain `from`. withRow()
    // needs this: it replaces the opening of the metals block by a row followed by that same
    // opening, and a search from `at` again would find it for ever.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The text goes in as mark-up without escaping, so entries can carry tags and entities such as
// &nbsp; inside the message.
std::string alert(const std::string& text) { return "<div class=\"alert alert-warning\">" + text + "</div>"; }

// The card with one more row, a label and its value, before its metals.
std::string withRow(const std::string& card, const std::string& label, const std::string& value) {
    // The marker stops before the closing quote of the class, so it also matches when more class
    // names follow, and it is written back at the end of the new text to keep the block intact.
    // Label and value are raw mark-up: one row hides its label in a span, another gives the number
    // as a link. A card without the marker comes back without the new row.
    return replaced(card, "<div class=\"metals",
                    "<div class=\"d-flex\"><span class=\"text-muted\">" + label + "</span> <span>" + value +
                        "</span></div><div class=\"metals");
}

// Answers that differ only in what they say: a person's reading of the shown text decides. Each is
// answered by the site's form and, with the site out of reach, by the proxy.
std::vector<Said> saidAnswers() {
    // Held as a std::string so that it can be joined to literals with +. The entries with the
    // item's own number in groups spell out 1234 5678 9012 3456 by hand, and so hold only as long
    // as kUin has these digits; 1111222233334444 and the other foreign numbers must stay different
    // from it.
    const std::string uin = kUin;
    // The entries below edit this card by searching for pieces of it: the status-button class, the
    // name Кольцо с бриллиантом, Продано, Серебро, the metals and inserts blocks. If the fixture
    // loses one of them, replaced() changes nothing and the entry silently serves the plain card.
    // Unedited, the card reads as cardBad; the one cardGood entry gets there by putting another
    // text in place of Продано.
    const std::string cardHtml = fixture("card_full.html");
    // Served as it is, this fragment reads as the register's "not found". The same text behind an
    // html tag, or followed by a NUL byte and something else, has to read as noCard, so the
    // fixture must stay a bare fragment for both expectations to hold.
    const std::string notFoundHtml = fixture("not_found.html");
    // The card of a registered item whose badge and name the reader no longer finds.
    const std::string remarkedCard =
        replaced(replaced(replaced(cardHtml, "status-button", "state-badge"), "fs3 fw-bold\">Кольцо", "fs-3 fw-bold\">Кольцо"),
                 "<div class=\"inserts\">", "<div class=\"photo\">Фотография изделия не найдена</div><div class=\"inserts\">");
    // Opens with the very message that would otherwise count, so only the length can decide. Each
    // of the 60 rounds adds 6 characters (10 bytes in UTF-8), which makes 360 after the 19 of the
    // opening: 379 characters, or 635 bytes, with no full stop or line break that would split the
    // sentence.
    const std::string longSentence = "Изделие не найдено " + [] {
        std::string words;
        for (int i = 0; i < 60; ++i) words += "и ещё ";
        return words;
    }();
    // Many entries are near twins that pin a border from both sides: class "alert d-none" is
    // hidden and counts for nothing, while "alert d-none d-md-block" is shown on a desktop and
    // counts. When a reading rule changes, look at both. The NUL byte is added as std::string(1,
    // '\0') because a literal would be taken to end at it. Each label is used for the form's row
    // and, with a prefix, for the proxy's, so it should say what is shown and not who sent it.
    return {
        // How a register or a template writes its "not found".
        {"not found with a no-break space", alert("Изделие не&nbsp;найдено"), Reads::notInRegister},
        {"not found across a template's line break", alert("Изделие не\n            найдено"), Reads::notInRegister},
        {"not found with tabs and CR LF", alert("Изделие\tне\r\n\tнайдено"), Reads::notInRegister},
        {"not found with a word in bold", alert("Изделие не <b>найдено</b>"), Reads::notInRegister},
        {"not found in inline tags", "<p><strong>Изделие</strong> <span>не</span> <a href=\"#\">найдено</a></p>",
         Reads::notInRegister},
        {"not found in capitals", alert("ИЗДЕЛИЕ НЕ НАЙДЕНО"), Reads::notInRegister},
        {"the searched number not found", alert(uin + " не найден"), Reads::notInRegister},
        {"the UIN alone named", alert("Указанный УИН не найден в реестре"), Reads::notInRegister},
        {"nothing found", alert("По вашему запросу ничего не найдено"), Reads::notInRegister},
        {"not registered", alert("Изделие с УИН " + uin + " не зарегистрировано"), Reads::notInRegister},
        {"the number as the whole subject", alert("Номер не найден в реестре"), Reads::notInRegister},
        {"not found after a hidden hint", "<div class=\"alert\"><span hidden>1</span>Изделие не найдено</div>",
         Reads::notInRegister},
        // Something else was not found, or nothing is shown.
        {"another 16-digit number not found", alert("6543210987654321 не найден"), Reads::noCard},
        {"a session number not found", "<div class=\"auth-error\">Номер сессии не найден. Обновите страницу</div>",
         Reads::noCard},
        {"a check number not found", alert("Проверочный номер не найден"), Reads::noCard},
        {"a user with that phone number not found", alert("Пользователь с таким номером телефона не найден"),
         Reads::noCard},
        {"a server not found with its error number",
         "<div class=\"error-page\"><h1>502</h1><p>Сервер не найден (номер ошибки 502)</p></div>", Reads::noCard},
        {"a page not found, then a link back to the item check",
         "<div class=\"page-404\"><p>Страница не найдена. <a href=\"/\">Вернуться к проверке изделия</a></p></div>",
         Reads::noCard},
        {"the item in one sentence, a server in the next", "<p>Изделие проверяется! Сервер не найден</p>",
         Reads::noCard},
        {"a question, then a server not found", "<p>Проверить изделие? Сервер не найден</p>", Reads::noCard},
        {"the item and a server on two lines", "<div>Проверка изделия<br>Сервер не найден</div>", Reads::noCard},
        {"the item and a server in two cells",
         "<table><tr><td>Изделие</td><td>Сервер не найден</td></tr></table>", Reads::noCard},
        {"a search form with its hidden template",
         "<form><label>УИН</label><input name=\"id\"><div class=\"alert d-none\">Изделие не найдено</div>"
         "<button>Проверить</button></form>",
         Reads::noCard},
        {"not found in a hidden element", "<div hidden>Изделие не найдено</div><div>Загрузка</div>", Reads::noCard},
        {"not found hidden from view",
         "<div aria-hidden=\"true\">Изделие не найдено</div><div style=\"color: red; DISPLAY : none\">Изделие не "
         "найдено</div><div>Загрузка</div>",
         Reads::noCard},
        {"not found in a script", "<div><script>var msg = 'Изделие не найдено';</script>Загрузка</div>",
         Reads::noCard},
        {"not found in a style", "<div><style>.e::after{content:'Изделие не найдено'}</style>Загрузка</div>",
         Reads::noCard},
        {"not found in a template", "<template><div>Изделие не найдено</div></template><div>Загрузка</div>",
         Reads::noCard},
        {"not found in a noscript", "<div><noscript>Изделие не найдено</noscript>Загрузка</div>", Reads::noCard},
        {"not found in a sentence too long to be a message", "<p>" + longSentence + "</p>", Reads::noCard},
        {"not found in a page whose html tag ends its line", "<html\nlang=\"ru\">" + notFoundHtml, Reads::noCard},
        {"not found in a page with only an html tag", "<HTML>" + notFoundHtml + "</HTML>", Reads::noCard},
        {"not found, a NUL byte, then a login page",
         notFoundHtml + std::string(1, '\0') + "<html><body>Войдите в систему</body></html>", Reads::noCard},
        {"not found, a NUL byte, then bytes that are no text",
         notFoundHtml + std::string(1, '\0') + "\x01\x02PK\x03\x04", Reads::noCard},
        {"a card whose badge and name are marked up differently", remarkedCard, Reads::unreadCard},
        // A sentence says the register does not know the item only when it states so of this item, in
        // the register.
        {"not found across a line break and a date",
         alert("Изделие с УИН " + uin + "<br>по состоянию на 01.12.2026 не найдено"), Reads::notInRegister},
        {"the number in groups not found", alert("Изделие с УИН 1234&nbsp;5678&nbsp;9012&nbsp;3456 не найдено"),
         Reads::notInRegister},
        {"not found in a responsive copy shown on a desktop",
         "<div class=\"alert d-none d-md-block\">Изделие не найдено</div>", Reads::notInRegister},
        {"not found in guillemets", alert("«Изделие не найдено»"), Reads::notInRegister},
        {"the item's warranty card not found", alert("Гарантийный талон изделия не найден"), Reads::noCard},
        {"another item's number not found", alert("Изделие с УИН 1111222233334444 не найдено"), Reads::noCard},
        {"a help link's question beside a login form",
         "<form><input name=\"login\"></form><a href=\"/help\">Изделие не найдено? Свяжитесь с поддержкой</a>",
         Reads::noCard},
        {"a hint beside the search form",
         "<form><input name=\"id\"></form><p class=\"hint\">Если изделие не найдено, проверьте номер</p>", Reads::noCard},
        {"not found in the list of recalled items", alert("Изделие не найдено в списке отозванных"), Reads::noCard},
        {"not found in an option and a textarea",
         "<form><select><option>Изделие найдено</option><option>Изделие не найдено</option></select>"
         "<textarea>Изделие не найдено</textarea></form>",
         Reads::noCard},
        {"a template hidden by the answer's own style",
         "<style>#tpl{display:none}</style><div id=\"tpl\" class=\"alert\">Изделие не найдено</div><div>Загрузка</div>",
         Reads::noCard},
        {"a template hidden by a style rule beyond simple selectors",
         "<style>form > .alert{display:none}</style><form><div class=\"alert\">Изделие не найдено</div></form>",
         Reads::noCard},
        // Answers of a register under load, a site's error pages, a proxy and a help page: "not in
        // the register" only when everything else shown says nothing of the item.
        {"a rate limit notice beside the not-found",
         alert("Слишком много запросов, подождите 30 секунд") + alert("Изделие с таким УИН не найдено"), Reads::noCard},
        {"a place in a queue beside the not-found",
         "<p>Ваш запрос в очереди: позиция 12</p>" + alert("Изделие с таким УИН не найдено"), Reads::noCard},
        {"a partial result beside the not-found",
         alert("Изделие с таким УИН не найдено") + "<small>Показаны неполные результаты: часть данных недоступна</small>",
         Reads::noCard},
        {"a slow query's debug line beside the not-found",
         alert("Изделие с таким УИН не найдено") + "<div class=\"debug\">Query took 30.2s (timeout 30s)</div>",
         Reads::noCard},
        {"data that may be stale before the not-found",
         alert("Данные могут быть неактуальны. Изделие с УИН " + uin + " не найдено"), Reads::noCard},
        {"a program's fatal error before the not-found",
         "<br />\n<b>Fatal error</b>:  Allowed memory size exhausted in <b>/var/www/ajax.php</b> on line <b>88</b><br />" +
             notFoundHtml,
         Reads::noCard},
        {"a database query error beside the not-found", "<div class=\"alert\">DB query error.</div>" + notFoundHtml,
         Reads::noCard},
        {"a server's internal error alone", "<div class=\"error\"><h2>Ошибка 500</h2><p>Внутренняя ошибка сервера</p></div>",
         Reads::noCard},
        {"an exception's name after the not-found", alert("Изделие не найдено: NullReferenceException"), Reads::noCard},
        {"a session about to end beside the not-found",
         alert("Ваша сессия истекает через 2 минуты") + alert("Изделие с таким УИН не найдено"), Reads::noCard},
        {"a proxy's note of a cached answer",
         alert("Изделие с таким УИН не найдено") + "<p class=\"proxy-note\">Ответ из кэша, сайт ГИИС недоступен</p>",
         Reads::noCard},
        {"a proxy's route not found", "<p>Маршрут /v1/giis/dmdk/lookup не найден</p>", Reads::noCard},
        {"a proxy's upstream time-out before the not-found", "<div>Upstream timed out. Изделие не найдено</div>",
         Reads::noCard},
        {"a proxy quoting the register", "<p>Ответ реестра: «Изделие не найдено»</p>", Reads::noCard},
        {"a help topic explaining the message",
         "<div class=\"faq\"><h3>Что значит «Изделие не найдено»?</h3><p>Сообщение «Изделие не найдено» означает, что УИН "
         "не внесён в реестр.</p></div>",
         Reads::noCard},
        {"a help list of the messages",
         "<ul><li>«Изделие не найдено» — изделия нет в реестре</li><li>«Сервис недоступен» — повторите позже</li></ul>",
         Reads::noCard},
        {"an example in a hint with the searched number",
         "<p class=\"hint\">Например: «Изделие с УИН " + uin + " не найдено»</p>", Reads::noCard},
        {"a not-found handed on to support", alert("Изделие не найдено, заявка передана в службу поддержки"),
         Reads::noCard},
        {"a not-found that may only not be registered yet", alert("Изделие, возможно, ещё не зарегистрировано"),
         Reads::noCard},
        {"a not-found in the stop list", alert("УИН " + uin + " в стоп-листе не найден"), Reads::noCard},
        {"a not-found with a certificate's label line after it",
         alert("Изделие с УИН " + uin + " не найдено<br>Сертификат: не найден"), Reads::noCard},
        {"the register's not-found with its heading, hint and date",
         "<div class=\"search-result\"><h3>Результат поиска</h3><div class=\"alert alert-warning\">Изделие с УИН " + uin +
             " не найдено в ГИИС ДМДК</div><p>Проверьте правильность ввода УИН.</p><p>Дата проверки: 01.12.2026 "
             "12:30</p></div>",
         Reads::notInRegister},
        {"absent from the register, the number on a label line", alert("Изделие в реестре отсутствует<br>УИН: " + uin),
         Reads::notInRegister},
        {"нет in the register, in capitals", alert("ИЗДЕЛИЯ С УИН " + uin + " В ГИИС НЕТ"), Reads::notInRegister},
        {"no records discovered below the search form",
         "<form><label>УИН</label><input name=\"id\" value=\"" + uin + "\"><button>Проверить</button></form><p>По УИН " +
             uin + " записей не обнаружено</p>",
         Reads::notInRegister},
        {"a not-found with the hotline's phone", alert("Изделие не найдено") + "<p>Телефон горячей линии: 8 800 100-00-00</p>",
         Reads::notInRegister},
        {"a not-found, sorry, with the metals block and the check's time",
         "<div class=\"search-result\"><div class=\"alert\">К сожалению, изделие с таким УИН не найдено</div><div "
         "class=\"metals\"><div><span class=\"metal-color_DM_GOLD\">Золото</span></div></div><small>По состоянию на "
         "01.12.2026 12:30 мск</small></div>",
         Reads::notInRegister},
        // Cards stay cards, whatever else on them was not found.
        {"card with a certificate not found",
         replaced(cardHtml, "<div class=\"metals", alert("Сертификат на изделие не найден") + "<div class=\"metals"),
         Reads::cardBad},
        {"card with a metal reading not found", replaced(cardHtml, ">Серебро<", ">не найден<"), Reads::cardBad},
        {"card with a status text of number not found", replaced(cardHtml, "Продано", "Номер не найден в продаже"),
         Reads::cardGood},
        // A card is this item's only: not another number's, not beside this item's "not found".
        {"card with another item's number", withRow(cardHtml, "УИН", "1111222233334444"), Reads::anotherItemsCard},
        {"card with another number in groups", withRow(cardHtml, "УИН", "1111 2222 3333 4444"), Reads::anotherItemsCard},
        {"card with its own number", withRow(cardHtml, "УИН", uin), Reads::cardBad},
        {"card with its own number in groups", withRow(cardHtml, "УИН", "1234 5678 9012 3456"), Reads::cardBad},
        {"card with another number hidden", withRow(cardHtml, "<span hidden>УИН 1111222233334444</span>", ""),
         Reads::cardBad},
        {"card with a seller's INN and a phone", withRow(cardHtml, "ИНН 770123456789, тел.", "+7 495 123-45-67"),
         Reads::cardBad},
        {"card beside this item's not found", cardHtml + alert("Изделие с УИН " + uin + " не найдено"),
         Reads::contradictedCard},
        {"card beside this item's not found in its badge",
         replaced(cardHtml, "Продано", "Изделие не найдено"), Reads::contradictedCard},
        {"card beside a hidden not found", cardHtml + "<div class=\"alert d-none\">Изделие не найдено</div>", Reads::cardBad},
        {"a hint in the item name's place beside a not found",
         "<div><span>Ювелирное изделие</span><span class=\"fs3\">Введите УИН из 16 цифр</span></div>" +
             alert("Изделие не найдено"),
         Reads::contradictedCard},
        // Answers of other make-up, read as a person at a screen reads them.
        {"a register under load: a toast template and a spinner",
         "<div class=\"toast\" role=\"alert\"><div class=\"toast-body\">Изделие с УИН " + uin +
             " не найдено</div></div><div class=\"spinner-border\"></div><p>Загрузка…</p>",
         Reads::noCard},
        {"a gateway's page with a folded help dialog",
         "<div class=\"error\"><h2>504 Gateway Time-out</h2></div><div class=\"modal fade\" id=\"help\"><div "
         "class=\"modal-body\"><p>Изделие не найдено в реестре.</p></div></div>",
         Reads::noCard},
        {"a help page's list of topics",
         "<nav class=\"help\"><ul><li><a href=\"/help/1\">Изделие не найдено в реестре</a></li><li><a "
         "href=\"/help/2\">УИН не найден: что делать</a></li></ul></nav>",
         Reads::noCard},
        {"the register's not found faded in with its close button",
         "<div class=\"alert alert-warning alert-dismissible fade show\" role=\"alert\">Изделие с УИН " + uin +
             " не найдено<button type=\"button\" class=\"btn-close\">×</button></div>",
         Reads::notInRegister},
        {"the not found in the active tab, the other tab folded",
         "<div class=\"tab-content\"><div class=\"tab-pane fade show active\">Изделие не найдено в ГИИС</div><div "
         "class=\"tab-pane fade\">Подробности проверки</div></div>",
         Reads::notInRegister},
        // Each copy is shown only at some widths, and the operator's window may be at either: neither
        // is taken to state it (the safe side).
        {"a desktop copy and a phone copy, each hidden at a width",
         "<style>@media (max-width: 767.98px){.desk{display:none}}@media (min-width: 768px){.mob{display:none}}</style>"
         "<div class=\"desk\">Изделие не найдено</div><div class=\"mob\">Изделие не найдено</div>",
         Reads::noCard},
        {"the not found with a print-only copy hidden for print",
         "<style>@media print{.screen-only{display:none}}</style><div class=\"screen-only alert\">Изделие не "
         "найдено</div>",
         Reads::notInRegister},
        {"a maintenance notice beside a template hidden in important capitals",
         "<div style=\"DISPLAY:NONE!IMPORTANT\">Изделие не найдено</div><div class=\"notice\">Сервис временно "
         "недоступен</div>",
         Reads::noCard},
        {"a template hidden by a screen sheet beside the form",
         "<style media=\"screen\">.tpl{display:none}</style><form><input name=\"id\"></form><div "
         "class=\"tpl\">Изделие не найдено</div>",
         Reads::noCard},
        {"the not found in an element a style only fades",
         "<div style=\"opacity: 1; visibility: visible; transition: visibility 0s\">Изделие не найдено</div>",
         Reads::notInRegister},
        {"another item's card with its number in groups",
         withRow(cardHtml, "УИН:", "2222 3333 4444 5555"), Reads::anotherItemsCard},
        {"a card with its own number as a link", withRow(cardHtml, "УИН", "<a href=\"/item/" + uin + "\">" + uin + "</a>"),
         Reads::cardBad},
        {"a card template whose name says not found",
         replaced(cardHtml, ">Кольцо с бриллиантом<", ">Изделие с таким УИН не найдено<"), Reads::contradictedCard},
        {"a phone in the maker's place beside a not found",
         "<div><div>Производитель</div><span>8 800 555-35-35</span></div>" + alert("Изделие не найдено"),
         Reads::unreadCard},
    };
}

}  // namespace

// The fields go by position: label, whether the proxy answers, start page, answer of the form or
// proxy, certificate, expected error, expected verdict, requests expected at the answering server,
// and optionally the reply at kLoginPath. The count is 2 for a start page and a form answer, 1
// when the start page already fails or the proxy answers, 0 when the certificate is refused before
// any request, and 3 when the start page is redirected: GET, GET of /login, POST.
std::vector<ServerAnswer> serverAnswers() {
    const auto trusted = ServerCertificate::trusted;
    // The field name has to be the sessid that the expected "sessid missing" error speaks of, and
    // the value must not be empty: an empty one is expected to fail like a missing one.
    const std::string tokenField = "<input name=\"sessid\" value=\"t\">";
    // Used for the rows whose trouble starts only at the form's answer, so that the first request
    // is sure not to be what fails.
    const HttpReply page = ok(startPage(tokenField));
    const std::string cardHtml = fixture("card_full.html");
    const std::string notFoundHtml = fixture("not_found.html");
    const HttpReply card = ok(cardHtml);
    const HttpReply notFound = ok(notFoundHtml);
    // This and the three texts after it all contain "не найден" or "не найдена", but of a page, an
    // upstream or a user. They have to end as "no item card" and a failed verdict, because a
    // reader that looked for the words alone would tell the operator that the item is not in the
    // register.
    const std::string sitePageNotFound = "<!DOCTYPE html><html><head><title>404</title></head>"
                                         "<body><h1>Страница не найдена</h1></body></html>";
    const std::string gatewayFragment =
        "<div class=\"error-page\"><h1>502 Bad Gateway</h1><p>Upstream не найден</p></div>";
    const std::string page404Fragment = "<div class=\"page-404\"><h1>Страница не найдена</h1></div>";
    const std::string sessionExpired = "<div class=\"auth\">Сессия истекла: пользователь не найден</div>";
    // Here the register's own message is really present, but inside a whole page with an error
    // heading. The expected reading is still "no item card": the page around the message decides,
    // not the message.
    const std::string errorPageAroundNotFound = "<html><body><h1>Ошибка</h1>" + notFoundHtml + "</body></html>";
    // The register's own "not found" in mark-up whose tag names begin like a whole page's.
    const std::string notFoundWithHeader =
        "<div><header class=\"result-head\">Результат поиска</header>" + notFoundHtml + "</div>";
    // The title element sits inside the svg and only names the icon. The site's 404 page has a
    // title too, so a title by itself cannot be what marks an answer as a whole page; this row has
    // to end as the register's "not found".
    const std::string notFoundWithIcon =
        "<div class=\"alert\"><svg viewBox=\"0 0 16 16\"><title>Внимание</title><path d=\"M0 0h16v16z\"/></svg>"
        "Изделие с таким УИН не найдено</div>";
    // The lookup has to stop reading by its own limit here, since the server will not end the
    // body. What was read by then holds no token, so the row expects the same error as a start
    // page without one, after a single request.
    HttpReply endless = ok("<p>Загрузка…</p>\n");
    endless.endlessBody = true;
    // The expected texts name the host without its port. The loopback ports differ from run to
    // run, so a message that included one could not be written down here.
    const std::string noToken = "sessid missing on 127.0.0.1";
    const std::string noCard = "Unrecognised answer from 127.0.0.1 (no item card)";
    const std::string proxyNoCard = "Unrecognised answer from GIIS proxy (no item card)";
    // Expected both for an unknown authority and for a certificate of another host: the two faults
    // are told apart by the rows' labels, not by the error. No request may have reached the server
    // in either case.
    const std::string untrusted = "GET failed: InternetOpenUrl error 12045";
    const std::string proxyUntrusted = "GIIS proxy failed: HttpSendRequest failed: 12045";
    // A reset during the form's answer is expected to be reported by the send call, and the same
    // reset from the proxy by the read call in the next text. The number is the same in both, the
    // call named is not, so the two texts cannot be merged.
    const std::string reset = "POST failed: HttpSendRequest error 12030";
    const std::string proxyReset = "GIIS proxy failed: InternetReadFile failed: 12030";
    // Kept as text because the rows cut it by bytes. Taking off the last 2 removes the closing
    // quote and the brace, so the html string itself is left open; the card row takes off 1, which
    // leaves the string complete and only the object open. Either way it no longer parses.
    const std::string notFoundJson = jsonCard(notFoundHtml);
    const std::string unwhole = "Unrecognised answer from 127.0.0.1 (not shown to be whole)";
    // Expected when the connection ends without a TLS close and the JSON does not show its own end
    // as an object: when it is cut, when more text follows it, or when it is a bare string. The
    // same cut JSON sent with its length gives "GIIS proxy invalid JSON" instead, since the
    // transfer itself was then complete.
    const std::string proxyUnwhole = "Unrecognised answer from GIIS proxy (not shown to be whole)";
    // Takes precedence over a readable card or "not found" in the same answer. The rows expect it
    // for a Refresh header in either letter case, even with a delay of 5, and for a meta whose
    // http-equiv is refresh, quoted or not. A meta that has the word only as its name or its
    // content does not count.
    const std::string leaves = "Unrecognised answer from 127.0.0.1 (a page that leaves at once)";
    const std::string proxyLeaves = "Unrecognised answer from GIIS proxy (a page that leaves at once)";
    const std::string cardJson = jsonCard(cardHtml);
    // In the redirect rows the reply at kLoginPath is often a valid card or "not found", so
    // following the redirect would give a verdict and one request more instead of the HTTP status
    // error. The row with the token beyond the size cap puts kMaxAnswerBytes + 4096 spaces before
    // the start page, so the whole form lies past what may be read.
    std::vector<ServerAnswer> rows = {
        {"card", false, page, card, trusted, "", kVerdictBad, 2},
        {"register's not found", false, page, notFound, trusted, kNotFound, kVerdictNotInRegister, 2},
        {"register's not found with a header element", false, page, ok(notFoundWithHeader), trusted, kNotFound,
         kVerdictNotInRegister, 2},
        {"register's not found with an svg icon", false, page, ok(notFoundWithIcon), trusted, kNotFound,
         kVerdictNotInRegister, 2},
        {"every request 503", false, status(503, "<h1>Service Unavailable</h1>"), status(503), trusted,
         "GET failed: HTTP status 503", kVerdictFailed, 1},
        {"start page 404 with a token", false, status(404, startPage(tokenField)), card, trusted,
         "GET failed: HTTP status 404", kVerdictFailed, 1},
        // The start page may move; only the form answer must come from where it was asked.
        {"start page redirected", false, redirectToLogin(302), card, trusted, "", kVerdictBad, 3, page},
        {"login wall", false, ok(startPage("<input name=\"login\" value=\"\">")), card, trusted, noToken,
         kVerdictFailed, 1},
        {"empty token", false, ok(startPage("<input name=\"sessid\" value=\"\">")), card, trusted, noToken,
         kVerdictFailed, 1},
        {"token beyond the size cap", false, ok(std::string(kMaxAnswerBytes + 4096, ' ') + startPage(tokenField)),
         card, trusted, noToken, kVerdictFailed, 1},
        {"endless start page", false, endless, card, trusted, noToken, kVerdictFailed, 1},
        {"form answer 503", false, page, status(503, notFoundHtml), trusted, "POST failed: HTTP status 503",
         kVerdictFailed, 2},
        {"form answer redirected to an expired session", false, page, redirectToLogin(302), trusted,
         "POST failed: HTTP status 302", kVerdictFailed, 2, ok(sessionExpired)},
        {"form answer redirected to a not found", false, page, redirectToLogin(302), trusted,
         "POST failed: HTTP status 302", kVerdictFailed, 2, notFound},
        {"form answer redirected to a card", false, page, redirectToLogin(307), trusted,
         "POST failed: HTTP status 307", kVerdictFailed, 2, card},
        {"form answer is the site's page not found", false, page, ok(sitePageNotFound), trusted, noCard,
         kVerdictFailed, 2},
        {"form answer is no card", false, page, ok("<div>Технические работы</div>"), trusted, noCard,
         kVerdictFailed, 2},
        {"form answer is a gateway's error fragment", false, page, ok(gatewayFragment), trusted, noCard,
         kVerdictFailed, 2},
        {"form answer is a page-404 fragment", false, page, ok(page404Fragment), trusted, noCard, kVerdictFailed, 2},
        {"form answer is an expired session", false, page, ok(sessionExpired), trusted, noCard, kVerdictFailed, 2},
        {"form answer is an error page around a not found", false, page, ok(errorPageAroundNotFound), trusted, noCard,
         kVerdictFailed, 2},
        // Half an answer is no answer, however much of a card it holds.
        {"form answer reset half-way through a card", false, page, resetAfter(card, cardHtml.size() / 2), trusted,
         reset, kVerdictFailed, 2},
        {"form answer reset within a not found", false, page, resetAfter(notFound, notFoundHtml.size() - 10), trusted,
         reset, kVerdictFailed, 2},
        {"site certificate from an unknown authority", false, page, card, ServerCertificate::untrusted, untrusted,
         kVerdictFailed, 0},
        {"site certificate for another host", false, page, card, ServerCertificate::otherHost, untrusted,
         kVerdictFailed, 0},
        {"proxy: card", true, {}, ok(cardJson), trusted, "", kVerdictBad, 1},
        {"proxy: register's not found", true, {}, ok(notFoundJson), trusted, kNotFound, kVerdictNotInRegister, 1},
        {"proxy: register's not found with a header element", true, {}, ok(jsonCard(notFoundWithHeader)), trusted,
         kNotFound, kVerdictNotInRegister, 1},
        {"proxy: register's not found with an svg icon", true, {}, ok(jsonCard(notFoundWithIcon)), trusted, kNotFound,
         kVerdictNotInRegister, 1},
        {"proxy: 503", true, {}, status(503), trusted, "GIIS proxy HTTP 503", kVerdictFailed, 1},
        {"proxy: redirected to a not found", true, {}, redirectToLogin(302), trusted, "GIIS proxy HTTP 302",
         kVerdictFailed, 1, ok(notFoundJson)},
        {"proxy: redirected to a card", true, {}, redirectToLogin(307), trusted, "GIIS proxy HTTP 307", kVerdictFailed,
         1, ok(cardJson)},
        {"proxy: page with no card", true, {}, ok(jsonCard("<div>Технические работы</div>")), trusted, proxyNoCard,
         kVerdictFailed, 1},
        {"proxy: the site's page not found", true, {}, ok(jsonCard(sitePageNotFound)), trusted, proxyNoCard,
         kVerdictFailed, 1},
        {"proxy: a gateway's error fragment", true, {}, ok(jsonCard(gatewayFragment)), trusted, proxyNoCard,
         kVerdictFailed, 1},
        {"proxy: a page-404 fragment", true, {}, ok(jsonCard(page404Fragment)), trusted, proxyNoCard, kVerdictFailed,
         1},
        {"proxy: an error page around a not found", true, {}, ok(jsonCard(errorPageAroundNotFound)), trusted,
         proxyNoCard, kVerdictFailed, 1},
        {"proxy: empty html", true, {}, ok(jsonCard("")), trusted, "GIIS proxy returned empty html", kVerdictFailed,
         1},
        {"proxy: reset half-way through a card", true, {}, resetAfter(ok(cardJson), cardJson.size() / 2), trusted,
         proxyReset, kVerdictFailed, 1},
        {"proxy: reset within a not found", true, {}, resetAfter(ok(notFoundJson), notFoundJson.size() - 10), trusted,
         proxyReset, kVerdictFailed, 1},
        // Where a body without length or chunks ends is shown only by the TLS close.
        {"form answer ended by the TLS close", false, page, endedByClose(notFound, true), trusted, kNotFound,
         kVerdictNotInRegister, 2},
        {"form answer ended by a close without the TLS close", false, page, endedByClose(notFound, false), trusted,
         unwhole, kVerdictFailed, 2},
        {"form answer with a card ended by a close without the TLS close", false, page, endedByClose(card, false),
         trusted, unwhole, kVerdictFailed, 2},
        {"form answer chunked", false, page, testkit::framedReply(notFoundHtml, testkit::BodyFraming::chunked, 100),
         trusted, kNotFound, kVerdictNotInRegister, 2},
        {"proxy: ended by the TLS close", true, {}, endedByClose(ok(notFoundJson), true), trusted, kNotFound,
         kVerdictNotInRegister, 1},
        // The proxy's JSON object shows its own end; cut, it no longer parses.
        {"proxy: ended by a close without the TLS close", true, {}, endedByClose(ok(notFoundJson), false), trusted,
         kNotFound, kVerdictNotInRegister, 1},
        {"proxy: a card ended by a close without the TLS close", true, {}, endedByClose(ok(cardJson), false), trusted,
         "", kVerdictBad, 1},
        {"proxy: cut, then a close without the TLS close", true, {},
         endedByClose(ok(notFoundJson.substr(0, notFoundJson.size() - 2)), false), trusted, proxyUnwhole,
         kVerdictFailed, 1},
        {"proxy: a card cut at its last brace, then a plain close", true, {},
         endedByClose(ok(cardJson.substr(0, cardJson.size() - 1)), false), trusted, proxyUnwhole, kVerdictFailed, 1},
        {"proxy: more after the JSON, then a plain close", true, {}, endedByClose(ok(notFoundJson + "{\"html\""), false),
         trusted, proxyUnwhole, kVerdictFailed, 1},
        {"proxy: a JSON string, then a plain close", true, {}, endedByClose(ok(nlohmann::json(notFoundHtml).dump()), false),
         trusted, proxyUnwhole, kVerdictFailed, 1},
        {"proxy: invalid JSON with its length", true, {}, ok(notFoundJson.substr(0, notFoundJson.size() - 2)), trusted,
         "GIIS proxy invalid JSON", kVerdictFailed, 1},
        // A page that leaves at once is not the page the operator would read.
        {"form answer with a Refresh header", false, page, withHeader(notFound, "Refresh", "0; url=/login"), trusted,
         leaves, kVerdictFailed, 2},
        {"form answer with a refresh header in small letters", false, page, withHeader(card, "refresh", "5"), trusted,
         leaves, kVerdictFailed, 2},
        {"form answer with a refresh meta", false, page,
         ok("<meta http-equiv=\"refresh\" content=\"0; url=/login\">" + notFoundHtml), trusted, leaves, kVerdictFailed,
         2},
        {"form answer with a refresh meta in capitals, unquoted", false, page,
         ok(notFoundHtml + "<META CONTENT='0' HTTP-EQUIV=Refresh>"), trusted, leaves, kVerdictFailed, 2},
        {"form answer with a meta that does not refresh", false, page,
         ok("<meta http-equiv=\"content-type\" content=\"text/html; charset=utf-8\"><meta name=\"refresh\">" +
            notFoundHtml),
         trusted, kNotFound, kVerdictNotInRegister, 2},
        {"proxy: a Refresh header", true, {}, withHeader(ok(notFoundJson), "Refresh", "0; url=/login"), trusted,
         proxyLeaves, kVerdictFailed, 1},
        {"proxy: a refresh meta", true, {},
         ok(jsonCard("<meta http-equiv=\"REFRESH\" content=\"0; url=/login\">" + notFoundHtml)), trusted, proxyLeaves,
         kVerdictFailed, 1},
        {"proxy: a meta that does not refresh", true, {},
         ok(jsonCard("<meta charset=\"utf-8\" content=\"refresh\">" + notFoundHtml)), trusted, kNotFound,
         kVerdictNotInRegister, 1},
        {"proxy certificate from an unknown authority", true, {}, ok(cardJson), ServerCertificate::untrusted,
         proxyUntrusted, kVerdictFailed, 0},
        {"proxy certificate for another host", true, {}, ok(cardJson), ServerCertificate::otherHost, proxyUntrusted,
         kVerdictFailed, 0},
        // The form's answer is 200 and nothing else; the proxy's too.
        {"form answer 201 with a not found", false, page, status(201, notFoundHtml), trusted,
         "POST failed: HTTP status 201", kVerdictFailed, 2},
        {"form answer 206 with a not found", false, page, status(206, notFoundHtml), trusted,
         "POST failed: HTTP status 206", kVerdictFailed, 2},
        {"proxy: 201 with a not found", true, {}, status(201, notFoundJson), trusted, "GIIS proxy HTTP 201",
         kVerdictFailed, 1},
        {"proxy: 206 with a not found", true, {}, status(206, notFoundJson), trusted, "GIIS proxy HTTP 206",
         kVerdictFailed, 1},
    };
    // Every wording gives two rows with the same verdict, once from the form and once wrapped in
    // the proxy's JSON. The two ways are thus held to the same reading, and differ only in whom
    // the error names and in the request count.
    for (const Said& said : saidAnswers()) {
        // Inside the loop this name hides the card reply declared above, so the rows made here
        // have to be built from said.html. A card counts as read whether its status is good or
        // bad; the other card readings in Reads are failures.
        const bool card = said.reads == Reads::cardGood || said.reads == Reads::cardBad;
        // The four readings not named here (noCard, unreadCard, anotherItemsCard,
        // contradictedCard) end as kVerdictFailed. A value added to Reads falls there as well
        // unless it gets its own branch.
        const int verdict = said.reads == Reads::notInRegister ? kVerdictNotInRegister
                            : said.reads == Reads::cardGood    ? kVerdictGood
                            : said.reads == Reads::cardBad     ? kVerdictBad
                                                               : kVerdictFailed;
        // Gives the expected error for this wording, with `from` as the sender: the host for the
        // form, "GIIS proxy" for the proxy. It refers to `said` and `card` of the current round,
        // so it must not be kept beyond it.
        auto error = [&](const std::string& from) -> std::string {
            if (card) return "";
            // Not a failure, although it has a text: this reading goes with kVerdictNotInRegister,
            // while the texts below go with kVerdictFailed.
            if (said.reads == Reads::notInRegister) return kNotFound;
            if (said.reads == Reads::unreadCard) return "Unrecognised item card from " + from + " (no item name or status)";
            if (said.reads == Reads::anotherItemsCard) return "Unrecognised item card from " + from + " (another number)";
            if (said.reads == Reads::contradictedCard)
                return "Unrecognised item card from " + from + " (beside a message that the item is unknown)";
            // Reached by noCard alone among the present readings. A new value of Reads would be
            // given this text without a warning, so add its case above together with its verdict.
            return "Unrecognised answer from " + from + " (no item card)";
        };
        // The 2 stands for the GET of the start page and the POST of the form. Fewer would mean
        // the lookup gave up before it saw the wording, more that it asked again.
        rows.push_back({said.label, false, page, ok(said.html), trusted, error("127.0.0.1"), verdict, 2});
        // The start page is left empty because lookUp() starts no site for a proxy row. The prefix
        // is made a std::string first, as two plain character pointers cannot be joined with +.
        rows.push_back({std::string("proxy: ") + said.label, true, {}, ok(jsonCard(said.html)), trusted,
                        error("GIIS proxy"), verdict, 1});
    }
    return rows;
}

// Plays one row. The handlers hold `c` and the local replies by reference, which works because
// both servers are locals and are gone before those are; a server that outlived this call would
// need copies.
AnsweredLookup lookUp(const ServerAnswer& c) {
    // The one authority file goes to both ways out, through RegisterSite for the direct lookup and
    // through the client options for the proxy. Without it the rows with a trusted certificate
    // could not connect, and the rows with a bad one would fail for the wrong reason.
    const std::string caFile = LoopbackHttpServer::certificateAuthorityFile();
    // What the proxy says in the rows that test the site. It is a full card on purpose: if a
    // failed answer of the site led to the proxy after all, the result would be a card's and
    // proxyRequests would not be 0, instead of the failure the row expects.
    const HttpReply proxyCard = ok(jsonCard(fixture("card_full.html")));
    std::unique_ptr<LoopbackHttpServer> site;
    // The address for a proxy row: nothing answers there, so the direct lookup cannot connect and
    // the fallback has its reason to ask the proxy. For the other rows it is replaced below by the
    // address of the running site.
    std::string siteUrl = httpsOn(testkit::unusedLoopbackPort());
    if (!c.viaProxy) {
        site = std::make_unique<LoopbackHttpServer>(
            [&c](const HttpExchange& req) {
                // Has to come before the test of the method. A followed redirect may arrive as GET
                // or as POST, and tested later it would get the start page or the form's answer
                // again and go unnoticed.
                if (req.target == kLoginPath) return c.elsewhere;
                // The method alone tells the two steps apart: a GET gets the start page and
                // anything else the answer under test, whatever path or fields were sent. A wrong
                // form address or a wrong token is therefore not noticed here.
                return req.method == "GET" ? c.page : c.answer;
            },
            /*tls=*/true, c.certificate);
        siteUrl = site->baseUrl();
    }
    // Runs for every row, also those that test the site. The row's certificate is given only to
    // the server under test; in a site row the proxy keeps a trusted one, so that a fallback that
    // should not happen would succeed and be seen.
    LoopbackHttpServer proxy(
        [&](const HttpExchange& req) {
            if (req.target == kLoginPath) return c.elsewhere;
            return c.viaProxy ? c.answer : proxyCard;
        },
        /*tls=*/true, c.viaProxy ? c.certificate : ServerCertificate::trusted);
    // This client serves the way through the proxy. It is passed on as a plain pointer and stays
    // owned here, so it has to live until the lookup has returned.
    auto http = platform::makeHttpClient(platform::HttpClientOptions{caFile});
    const RegisterSite reg{siteUrl, caFile};
    AnsweredLookup done;
    // The direct way is handed over as a callable bound to this row's site, and the fallback
    // decides whether the proxy is asked at all. The callback in ProxyConfig returns the same "T1"
    // for either value of its flag, so no row depends on a changed value.
    done.result = lookupWithFallback(
        kUin, [&](const std::string& uin) { return lookupDirect(uin, reg.siteUrl, reg); },
        ProxyConfig{proxy.baseUrl(), [](bool) { return std::string("T1"); }}, http.get());
    // Read after the lookup has returned, so that its requests are all in. Requests for kLoginPath
    // count too, which is how the redirected start page comes to 3.
    done.proxyRequests = proxy.requests().size();
    // A proxy row has no site to ask, so siteRequests keeps the value that AnsweredLookup starts
    // with.
    if (site) done.siteRequests = site->requests().size();
    return done;
}

}  // namespace served
}  // namespace giis
}  // namespace tarvel
