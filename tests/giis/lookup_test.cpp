/*
 * Runs the direct lookup, the proxy lookup and the fallback between them against loopback servers,
 * then checks the result, the requests the servers saw and the text logged to stderr. A direct
 * lookup reads a token and a cookie from the start page and posts the form with them; a proxy
 * lookup posts JSON with a bearer token and may try once more after a 401. FakeSite and FakeProxy
 * hold canned replies that their handlers read when a request arrives, so a test sets them before
 * it starts the lookup. The last tests send whole server answers through served::lookUp and
 * compare the verdicts.
 */
#include "giis/lookup.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/json_parse.h"
#include "giis/html_parser.h"
#include "giis/server_answers.h"
#include "giis_fixture.h"
#include "kit/deep_json.h"
#include "kit/http_server.h"

namespace tarvel {
namespace giis {
namespace {

using testkit::HttpExchange;
using testkit::HttpReply;
using testkit::LoopbackHttpServer;
using testkit::ServerCertificate;

using HttpExchangeRequest = HttpExchange;
using HttpExchangeResponse = HttpReply;

// Both the direct lookup and the proxy client are given this file, so that they accept the test
// servers' certificates.
std::string caFile() { return LoopbackHttpServer::certificateAuthorityFile(); }

// Both paths are spelled out here, so a changed path in the lookup fails the tests instead of
// changing along with them.
constexpr const char* kAjaxPath = "/local/templates/dmdk_new/services_ajax/ajax.php";
constexpr const char* kProxyPath = "/v1/giis/dmdk/lookup";

using served::httpsOn;
using served::jsonCard;
using served::kNotFound;
using served::kUin;
using served::ok;
using served::startPage;
using served::status;

// The answer chunked, and the connection closed where its last chunk would come.
HttpExchangeResponse cutShort(HttpExchangeResponse r) {
    // The reply is taken by value, so a card passed in stays whole for the other rows that use it.
    // Only the framing changes; the body bytes are all there, and the cut can be noticed only from
    // the missing end.
    r.framing = testkit::BodyFraming::chunkedCut;
    return r;
}

// A register site: the start page from `page`, the form answer from `answer`.
struct FakeSite {
    // `page` and `answer` are declared before `server`, so they are built before it and destroyed
    // after it, and the handler does not outlive what it reads. The handler holds `this`, so a
    // FakeSite must stay where it was created.
    std::string page;
    HttpExchangeResponse answer = ok(fixture("card_full.html"));
    LoopbackHttpServer server{[this](const HttpExchangeRequest& req) {
                                  // The method alone picks the reply and the path is not looked
                                  // at, so a test that cares about the path checks `target`
                                  // itself.
                                  if (req.method == "GET")
                                      return ok(page, {{"Set-Cookie", "PHPSESSID=c00k1e; Path=/; HttpOnly"}});
                                  return answer;
                              },
                              /*tls=*/true};
    RegisterSite site() const { return RegisterSite{server.baseUrl(), caFile()}; }
};

TEST(LookupDirect, SendsTheSiteFormWithCookieAndEncodedToken) {
    FakeSite site;
    // A token with form metacharacters must reach the site unchanged.
    site.page = startPage("<input type=\"hidden\" name=\"sessid\" value=\"a+b&c=d%e f\">");
    ::testing::internal::CaptureStderr();
    // With an empty base address both the start page and the form go to the site itself;
    // BaseAddressServesOnlyTheStartPage covers the other case.
    const LookupResult r = lookupDirect(kUin, "", site.site());
    const std::string log = ::testing::internal::GetCapturedStderr();

    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.itemName, "Кольцо с бриллиантом");
    EXPECT_EQ(r.statusText, "Продано");

    const auto reqs = site.server.requests();
    // This must stop the test on failure, since reqs[1] is read below.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/");
    const HttpExchangeRequest& post = reqs[1];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.target, kAjaxPath);
    // Each form metacharacter of the token is percent-encoded: + becomes %2B, & becomes %26, =
    // becomes %3D, % becomes %25 and the space %20 rather than a plus. An unescaped & would end
    // the sessid field early.
    EXPECT_EQ(post.body, "sessid=a%2Bb%26c%3Dd%25e%20f&type=jewel&id=1234567890123456");
    EXPECT_EQ(post.header("Content-Type"), "application/x-www-form-urlencoded; charset=UTF-8");
    EXPECT_EQ(post.header("X-Requested-With"), "XMLHttpRequest");
    EXPECT_EQ(post.header("Origin"), site.server.baseUrl());
    EXPECT_EQ(post.header("Referer"), site.server.baseUrl() + "/");
    // Only the name=value pair goes back; Path and HttpOnly are instructions to the client and are
    // not part of the cookie.
    EXPECT_EQ(post.header("Cookie"), "PHPSESSID=c00k1e");
    EXPECT_EQ(post.header("User-Agent"), "TARVELScanner/1.0");
    EXPECT_FALSE(post.hasHeader("Expect"));
    // Counted over the raw header list, so a second Referer line fails the test even if it repeats
    // the same value.
    EXPECT_EQ(std::count_if(post.headers.begin(), post.headers.end(), [](const auto& h) { return h.first == "Referer"; }),
              1);

    EXPECT_EQ(log.find("a+b&c=d"), std::string::npos) << "the session token must not be logged";
    EXPECT_NE(log.find("[giis] looking up UIN 1234567890123456"), std::string::npos);
    EXPECT_NE(log.find("[giis] result: ok=1 metal=Золото probe=585 metals=2 mass=3,52 г status=Продано inserts=2"),
              std::string::npos)
        << log;
}

// The field is matched as literal text, so a second space before `value` is enough to miss it. The
// double-quoted form is preferred wherever it stands: with 'second' earlier on the page the token
// is still "first". An empty value counts as a missing one.
TEST(LookupDirect, StartPageTokenForms) {
    struct Case {
        const char* label;
        std::string field;
        const char* token;  // empty: the lookup ends before the POST
    };
    const Case cases[] = {
        {"double quotes", "<input name=\"sessid\" value=\"abc123\">", "abc123"},
        {"apostrophes", "<input name='sessid' value='xyz789'>", "xyz789"},
        {"double quotes win", "<input name='sessid' value='second'><input name=\"sessid\" value=\"first\">", "first"},
        {"empty value", "<input name=\"sessid\" value=\"\">", ""},
        {"missing", "<input name=\"other\" value=\"abc\">", ""},
        {"other spacing", "<input name=\"sessid\"  value=\"abc\">", ""},
    };
    for (const auto& c : cases) {
        FakeSite site;
        site.page = startPage(c.field);
        const LookupResult r = lookupDirect(kUin, "", site.site());
        const auto reqs = site.server.requests();
        // Tests the first character of the token, so the rows with "" take the failing branch.
        if (*c.token) {
            EXPECT_TRUE(r.ok) << c.label << ": " << r.error;
            ASSERT_EQ(reqs.size(), 2u) << c.label;
            EXPECT_EQ(reqs[1].body, std::string("sessid=") + c.token + "&type=jewel&id=" + kUin) << c.label;
        } else {
            EXPECT_FALSE(r.ok) << c.label;
            EXPECT_EQ(r.error, "sessid missing on 127.0.0.1") << c.label;
            // A single request is the start page alone: without a token the form is not posted.
            EXPECT_EQ(reqs.size(), 1u) << c.label;
            EXPECT_TRUE(r.itemName.empty());
        }
    }
}

TEST(LookupDirect, FirstFieldWithoutClosingQuoteEndsTheSearch) {
    FakeSite site;
    // The complete field in apostrophes is not used as a second choice. The double-quoted form is
    // found first, its value has no closing quote, and the lookup ends there with the same error
    // as for a missing field.
    site.page = "<input name='sessid' value='good'> <input name=\"sessid\" value=\"cut";
    const LookupResult r = lookupDirect(kUin, "", site.site());
    EXPECT_EQ(r.error, "sessid missing on 127.0.0.1");
}

// The HTTP status is judged before the body: the 503 row carries the register's own "not found"
// card and must still end as a failed lookup with verdict 1, not 4. A 200 page without a card is
// an unread answer, not a missing item, even when its heading says a page was not found.
TEST(LookupDirect, AnswerProblems) {
    struct Case {
        const char* label;
        std::string page;
        HttpExchangeResponse answer;
        const char* error;
    };
    const std::string page = startPage("<input name=\"sessid\" value=\"t\">");
    const Case cases[] = {
        {"empty start page", "", ok("x"), "Empty response from 127.0.0.1"},
        {"empty answer", page, ok(""), "Empty AJAX response"},
        // An error page says nothing about the item, whatever it holds: the lookup failed.
        {"error page", page, status(500, "<html><body><h1>Internal error</h1></body></html>"),
         "POST failed: HTTP status 500"},
        {"unavailable", page, status(503, fixture("not_found.html")), "POST failed: HTTP status 503"},
        {"forbidden", page, status(403, "<html><body>Доступ запрещён</body></html>"), "POST failed: HTTP status 403"},
        {"page that is no card", page, ok("<html><body><h1>Технические работы</h1></body></html>"),
         "Unrecognised answer from 127.0.0.1 (no item card)"},
        {"site's own page not found", page, ok("<html><body><h1>Страница не найдена</h1></body></html>"),
         "Unrecognised answer from 127.0.0.1 (no item card)"},
        {"not found card", page, ok(fixture("not_found.html")), kNotFound},
        {"oversized answer", page, ok(std::string(kMaxAnswerBytes + 4096, 'x')), "Response too large"},
        // Part of a card is no card, though every byte of it came.
        {"card cut short", page, cutShort(ok(fixture("card_full.html"))), "POST failed: HttpSendRequest error 12030"},
    };
    for (const auto& c : cases) {
        FakeSite site;
        site.page = c.page;
        site.answer = c.answer;
        const LookupResult r = lookupDirect(kUin, "", site.site());
        EXPECT_FALSE(r.ok) << c.label;
        EXPECT_EQ(r.error, c.error) << c.label;
        // Only the register's own "not found" answer puts the item outside the register.
        const bool notFound = std::string(c.error) == kNotFound;
        EXPECT_EQ(r.notInRegister, notFound) << c.label;
        EXPECT_EQ(classifyStatus(r, 0), notFound ? 4 : 1) << c.label;
        // A failed lookup must not leave part of a card behind, or a caller could show it as the
        // item's data. The "not found" row is left out, and nothing is claimed about its fields.
        if (!notFound) {
            EXPECT_TRUE(r.itemName.empty() && r.statusText.empty() && r.metal.empty()) << c.label;
        }
    }
}

TEST(LookupDirect, BaseAddressServesOnlyTheStartPage) {
    FakeSite site;
    // This page holds no token, so a lookup that wrongly read it would fail before the form.
    site.page = "unused";
    FakeSite mirror;
    mirror.page = startPage("<input name=\"sessid\" value=\"m1\">");
    // The two trailing slashes must be dropped, since the mirror has to see the target "/" and not
    // a longer run. The token m1 from the mirror's page is then posted to the site, not to the
    // mirror.
    const LookupResult r = lookupDirect(kUin, mirror.server.baseUrl() + "//", site.site());
    EXPECT_TRUE(r.ok) << r.error;
    const auto pageReqs = mirror.server.requests();
    ASSERT_EQ(pageReqs.size(), 1u);
    EXPECT_EQ(pageReqs[0].method, "GET");
    EXPECT_EQ(pageReqs[0].target, "/");
    const auto siteReqs = site.server.requests();
    ASSERT_EQ(siteReqs.size(), 1u);
    EXPECT_EQ(siteReqs[0].method, "POST");
    EXPECT_EQ(siteReqs[0].target, kAjaxPath);
    EXPECT_EQ(siteReqs[0].body, std::string("sessid=m1&type=jewel&id=") + kUin);
}

// Two ways for a site to be out of reach: nothing listens on the first port, which gives 12029,
// and the second accepts the connection but does not speak TLS, which gives 12157. The fallback
// tests below send both numbers to the proxy.
TEST(LookupDirect, UnreachableSiteErrorNumbers) {
    const int closed = testkit::unusedLoopbackPort();
    LoopbackHttpServer plain([](const HttpExchangeRequest&) { return HttpExchangeResponse{}; }, /*tls=*/false);
    const LookupResult refused = lookupDirect(kUin, "", RegisterSite{httpsOn(closed), caFile()});
    EXPECT_EQ(refused.error, "GET failed: InternetOpenUrl error 12029");
    const LookupResult noTls = lookupDirect(kUin, "", RegisterSite{httpsOn(plain.port()), caFile()});
    EXPECT_EQ(noTls.error, "GET failed: InternetOpenUrl error 12157");
    EXPECT_EQ(classifyStatus(refused, 0), 1);
}

TEST(LookupDirect, RemoteTextIsLoggedWithControlCharactersEscaped) {
    FakeSite site;
    site.page = startPage("<input name=\"sessid\" value=\"t\">");
    // The line feed would start a new log line that looks like a real entry, and the escape byte
    // could drive a terminal. Both must come out as visible \x0A and \x1B text on one line.
    site.answer = ok("<p>\n[00:00:00.000] [giis] forged\x1b[2J</p>");
    ::testing::internal::CaptureStderr();
    // The result is ignored on purpose; only what was logged matters here.
    lookupDirect(kUin, "", site.site());
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("\n[00:00:00.000] [giis] forged"), std::string::npos);
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_NE(log.find("<p>\\x0A[00:00:00.000] [giis] forged\\x1B[2J</p>"), std::string::npos) << log;
}

// ---- proxy ----

struct TokenSource {
    // The refresh flag of each call in order, so a test can check both how often a token was asked
    // for and whether a fresh one was wanted.
    std::vector<bool> calls;
    std::vector<std::string> tokens;  // handed out in order; the last one repeats
    std::string operator()(bool refresh) {
        calls.push_back(refresh);
        // The call is recorded first, so calls.size() is at least 1. With two tokens the calls
        // give index 0, 1, 1, 1 and so on. With no tokens the subtraction wraps round, which does
        // no harm because the next line returns before indexing.
        const std::size_t i = std::min(calls.size(), tokens.size()) - 1;
        return tokens.empty() ? std::string() : tokens[i];
    }
};

// The members the handler reads come before `server`, so they are still alive while it is being
// destroyed. As in FakeSite, the handler holds `this`, so the object must not be moved.
struct FakeProxy {
    // Needs at least one entry before the first request, because the handler takes the smaller of
    // the two sizes minus one as its index.
    std::vector<HttpExchangeResponse> answers;  // in order; the last one repeats
    LoopbackHttpServer server{[this](const HttpExchangeRequest&) {
                                  // Relies on the current request being in requests() already: the
                                  // first one gives size 1 and index 0. With two answers a third
                                  // request gives min(3, 2) - 1 = 1, so the last answer repeats.
                                  const std::size_t i = std::min(server.requests().size(), answers.size()) - 1;
                                  return answers[i];
                              },
                              /*tls=*/true};
    std::shared_ptr<TokenSource> source = std::make_shared<TokenSource>();
    ProxyConfig config(const std::string& suffix = "") const {
        // The lambda takes its own copy of the shared pointer instead of `this`, so the config
        // stays usable by itself and its calls still show up in `source`.
        auto src = source;
        return ProxyConfig{server.baseUrl() + suffix, [src](bool refresh) { return (*src)(refresh); }};
    }
    std::unique_ptr<platform::IHttpClient> client() const {
        return platform::makeHttpClient(platform::HttpClientOptions{caFile()});
    }
};

TEST(LookupViaProxy, SendsTheLookupAndReadsTheCard) {
    FakeProxy proxy;
    proxy.answers = {ok(jsonCard(fixture("card_full.html")))};
    proxy.source->tokens = {"secret-T1"};
    auto http = proxy.client();
    ::testing::internal::CaptureStderr();
    // The suffix adds two slashes to the address, and the target checked below must still be
    // exactly the proxy path.
    const LookupResult r = lookupViaProxy(kUin, proxy.config("//"), http.get());
    const std::string log = ::testing::internal::GetCapturedStderr();

    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.metal, "Золото");
    const auto reqs = proxy.server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, kProxyPath);
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer secret-T1");
    EXPECT_EQ(reqs[0].body, "{\"uin\":\"1234567890123456\"}");
    // One call with refresh false: the first attempt takes the token at hand and does not force a
    // new one.
    EXPECT_EQ(proxy.source->calls, (std::vector<bool>{false}));
    EXPECT_EQ(log.find("secret-T1"), std::string::npos) << "the proxy token must not be logged";
    EXPECT_NE(log.find("[giis] proxy result: ok=1 metal=Золото probe=585 status=Продано"), std::string::npos);
}

TEST(LookupViaProxy, AnswerTable) {
    struct Case {
        const char* label;
        std::vector<HttpExchangeResponse> answers;
        std::vector<std::string> tokens;
        const char* error;  // empty: the card of card_full.html
        // Requests the proxy must have seen. It is 0 when the token is empty, since nothing is
        // sent without one.
        std::size_t requests;
        // Checked only as far as it is filled in; an empty list means the row makes no claim about
        // the header.
        std::vector<std::string> authorizations;
    };
    // The nested rows splice this text: substr(1) drops its opening brace, so the card's members
    // follow "x" in the same object. That object is a level of its own, so kJsonMaxDepth arrays
    // inside it go one past the bound and are refused, while kJsonMaxDepth - 1 just fit and the
    // card is read.
    const std::string cardText = jsonCard(fixture("card_full.html"));
    const HttpExchangeResponse card = ok(cardText);
    const HttpExchangeResponse denied = status(401);
    // After a 401 the request is repeated only with a token that is neither empty nor the one just
    // refused, and a second 401 is final. Two size limits apply: the whole JSON body may take up
    // to four times kMaxAnswerBytes, and the html inside it is held to kMaxAnswerBytes, so the two
    // oversized rows fail with different texts. A 204 is an error too, since it brings no card.
    const Case cases[] = {
        {"401 then fresh token", {denied, card}, {"T1", "T2"}, "", 2, {"Bearer T1", "Bearer T2"}},
        {"401 same token", {denied, card}, {"T1", "T1"}, "GIIS proxy HTTP 401", 1, {"Bearer T1"}},
        {"401 no fresh token", {denied, card}, {"T1", ""}, "GIIS proxy HTTP 401", 1, {"Bearer T1"}},
        {"401 twice", {denied, denied}, {"T1", "T2"}, "GIIS proxy HTTP 401", 2, {"Bearer T1", "Bearer T2"}},
        {"204", {status(204)}, {"T1"}, "GIIS proxy HTTP 204", 1, {}},
        {"500", {status(500, "{\"html\":\"x\"}")}, {"T1"}, "GIIS proxy HTTP 500", 1, {}},
        {"empty body", {ok("")}, {"T1"}, "GIIS proxy invalid JSON", 1, {}},
        {"not json", {ok("<html>")}, {"T1"}, "GIIS proxy invalid JSON", 1, {}},
        {"two values", {ok("{} {}")}, {"T1"}, "GIIS proxy invalid JSON", 1, {}},
        {"empty object", {ok("{}")}, {"T1"}, "GIIS proxy response missing html", 1, {}},
        {"html number", {ok("{\"html\":1}")}, {"T1"}, "GIIS proxy response missing html", 1, {}},
        {"array", {ok("[\"<p>\"]")}, {"T1"}, "GIIS proxy response missing html", 1, {}},
        {"empty html", {ok("{\"html\":\"\"}")}, {"T1"}, "GIIS proxy returned empty html", 1, {}},
        {"not found card", {ok(jsonCard(fixture("not_found.html")))}, {"T1"}, kNotFound, 1, {}},
        {"no token", {card}, {""}, "GIIS proxy unavailable: no machine token", 0, {}},
        {"oversized body", {ok(std::string(4 * kMaxAnswerBytes + 1, ' '))}, {"T1"}, "GIIS proxy response too large", 1, {}},
        {"oversized html", {ok(jsonCard(std::string(kMaxAnswerBytes + 1, 'x')))}, {"T1"}, "Response too large", 1, {}},
        // Nested past the parser's bound: refused while it is read, never built.
        {"deeply nested json", {ok(std::string(300000, '[') + std::string(300000, ']'))}, {"T1"},
         "GIIS proxy invalid JSON", 1, {}},
        {"60,000 nested objects", {ok(testkit::nestedObjects(60000))}, {"T1"}, "GIIS proxy invalid JSON", 1, {}},
        {"card nested past the bound", {ok("{\"x\":" + testkit::nestedArrays(kJsonMaxDepth) + "," + cardText.substr(1))},
         {"T1"}, "GIIS proxy invalid JSON", 1, {}},
        {"card nested at the bound", {ok("{\"x\":" + testkit::nestedArrays(kJsonMaxDepth - 1) + "," + cardText.substr(1))},
         {"T1"}, "", 1, {}},
        {"unterminated json", {ok(std::string(300000, '{'))}, {"T1"}, "GIIS proxy invalid JSON", 1, {}},
        // Part of an answer is no answer, though every byte of the card came.
        {"card cut short", {cutShort(card)}, {"T1"}, "GIIS proxy failed: incomplete download", 1, {}},
    };
    for (const auto& c : cases) {
        FakeProxy proxy;
        proxy.answers = c.answers;
        proxy.source->tokens = c.tokens;
        auto http = proxy.client();
        const LookupResult r = lookupViaProxy(kUin, proxy.config(), http.get());
        const auto reqs = proxy.server.requests();
        EXPECT_EQ(reqs.size(), c.requests) << c.label;
        if (*c.error) {
            EXPECT_FALSE(r.ok) << c.label;
            EXPECT_EQ(r.error, c.error) << c.label;
            EXPECT_FALSE(r.rateLimited) << c.label;
        } else {
            EXPECT_TRUE(r.ok) << c.label << ": " << r.error;
            EXPECT_EQ(r.itemName, "Кольцо с бриллиантом") << c.label;
        }
        // Bounded by both lists, because the count check above does not stop the test and fewer
        // requests than expected may have arrived.
        for (std::size_t i = 0; i < c.authorizations.size() && i < reqs.size(); ++i) {
            EXPECT_EQ(reqs[i].header("Authorization"), c.authorizations[i]) << c.label;
        }
    }
}

// A Retry-After of 30 is used as it stands; a missing header, a zero and the word "soon" all
// become 5 seconds, so the caller is never told to retry at once.
TEST(LookupViaProxy, RateLimit) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        int seconds;
    };
    const Case cases[] = {{{{"Retry-After", "30"}}, 30}, {{}, 5}, {{{"Retry-After", "0"}}, 5}, {{{"Retry-After", "soon"}}, 5}};
    for (const auto& c : cases) {
        FakeProxy proxy;
        // The body holds html on purpose: under a 429 it must not be read as a card.
        HttpExchangeResponse limited = status(429, "{\"html\":\"<p>x</p>\"}");
        limited.headers = c.headers;
        proxy.answers = {limited};
        proxy.source->tokens = {"T1"};
        auto http = proxy.client();
        const LookupResult r = lookupViaProxy(kUin, proxy.config(), http.get());
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.rateLimited);
        EXPECT_EQ(r.retryAfterSec, c.seconds);
        EXPECT_EQ(r.error, "GIIS proxy rate limited (429), retry after " + std::to_string(c.seconds) + "s");
        EXPECT_TRUE(r.itemName.empty());
        // The lookup does not wait and retry by itself; it returns the delay and leaves the next
        // attempt to the caller.
        EXPECT_EQ(proxy.server.requests().size(), 1u);
    }
}

TEST(LookupViaProxy, ConfigurationAndTransport) {
    auto http = platform::makeHttpClient();
    // Counts how often a token is asked for. It has to stay 0 through the refused addresses, which
    // shows that the address is judged before the token is fetched.
    int tokenCalls = 0;
    auto token = [&](bool) {
        ++tokenCalls;
        return std::string("T1");
    };
    // An empty address and an empty token function both count as no proxy at all.
    EXPECT_EQ(lookupViaProxy(kUin, ProxyConfig{"", token}, http.get()).error, "GIIS proxy not configured");
    EXPECT_EQ(lookupViaProxy(kUin, ProxyConfig{"https://127.0.0.1:1", {}}, http.get()).error,
              "GIIS proxy not configured");
    // The token never travels in clear text to another machine.
    EXPECT_EQ(lookupViaProxy(kUin, ProxyConfig{"http://proxy.example.invalid", token}, http.get()).error,
              "GIIS proxy address must use https");
    // A loopback address written as the user part, or cut by a control byte, is not a loopback host.
    const std::vector<std::string> sneaky = {"http://127.0.0.1:80@proxy.example.invalid", "http://localhost@proxy.example.invalid/",
                                   "http://[::1]:8@proxy.example.invalid", "HTTP://127.0.0.1@proxy.example.invalid",
                                   std::string("http://proxy.example.invalid\0@127.0.0.1", 39),
                                   "http://proxy.example.invalid\t@127.0.0.1", "http://", "ftp://127.0.0.1"};
    for (const std::string& base : sneaky) {
        EXPECT_EQ(lookupViaProxy(kUin, ProxyConfig{base, token}, http.get()).error, "GIIS proxy address must use https")
            << base;
    }
    EXPECT_EQ(tokenCalls, 0);
    // Loopback may use plain http; nothing listens there, so the transport error comes back.
    const int closed = testkit::unusedLoopbackPort();
    const LookupResult r =
        lookupViaProxy(kUin, ProxyConfig{"http://127.0.0.1:" + std::to_string(closed), token}, http.get());
    EXPECT_EQ(r.error, "GIIS proxy failed: HttpSendRequest failed: 12029");
    // The single call belongs to the loopback address, the only one that got past the address
    // check.
    EXPECT_EQ(tokenCalls, 1);
}

// ---- fallback ----

TEST(LookupWithFallback, OnlyUnreachableSiteGoesToTheProxy) {
    struct Case {
        const char* directError;
        bool viaProxy;
    };
    // Only 12029 and 12157 lead to the proxy, and 12029 does so from the GET and from the POST
    // alike. Other transport numbers stay with the direct error, and so do the last two rows,
    // where the site did answer.
    const Case cases[] = {
        {"GET failed: InternetOpenUrl error 12029", true},
        {"GET failed: InternetOpenUrl error 12157", true},
        {"POST failed: HttpSendRequest error 12029", true},
        {"GET failed: InternetOpenUrl error 12045", false},
        {"GET failed: InternetOpenUrl error 12002", false},
        {"sessid missing on dmdk.example", false},
        {kNotFound, false},
    };
    for (const auto& c : cases) {
        FakeProxy proxy;
        // A failing proxy gives an error text of its own, so the final result shows which of the
        // two lookups it came from.
        proxy.answers = {status(503)};
        proxy.source->tokens = {"T1"};
        auto http = proxy.client();
        int directCalls = 0;
        // Stands in for the direct lookup, so each error text can be tried without a site that
        // produces it.
        auto direct = [&](const std::string& uin) {
            ++directCalls;
            EXPECT_EQ(uin, kUin);
            LookupResult r;
            r.error = c.directError;
            return r;
        };
        const LookupResult r = lookupWithFallback(kUin, direct, proxy.config(), http.get());
        EXPECT_EQ(directCalls, 1);
        EXPECT_EQ(proxy.server.requests().size(), c.viaProxy ? 1u : 0u) << c.directError;
        // The proxy's answer replaces the direct one, also when the proxy fails.
        EXPECT_EQ(r.error, c.viaProxy ? std::string("GIIS proxy HTTP 503") : std::string(c.directError));
    }
}

TEST(LookupWithFallback, SuccessOrNoProxyKeepsTheDirectResult) {
    LookupResult good;
    good.ok = true;
    good.statusText = "Б/У";
    auto direct = [&](const std::string&) { return good; };
    auto http = platform::makeHttpClient();
    // Nothing is expected to answer at this proxy address, so asking it in spite of the good
    // direct result would lose the status.
    EXPECT_EQ(lookupWithFallback(kUin, direct, ProxyConfig{"https://127.0.0.1:1", [](bool) { return "T"; }}, http.get())
                  .statusText,
              "Б/У");

    auto unreachable = [](const std::string&) {
        LookupResult r;
        r.error = "GET failed: InternetOpenUrl error 12157";
        return r;
    };
    // No client is passed, so an incomplete proxy setup must be noticed before the client is
    // needed, and the direct error comes back unchanged.
    EXPECT_EQ(lookupWithFallback(kUin, unreachable, ProxyConfig{"", [](bool) { return "T"; }}, nullptr).error,
              "GET failed: InternetOpenUrl error 12157");
    EXPECT_EQ(lookupWithFallback(kUin, unreachable, ProxyConfig{"https://127.0.0.1:1", {}}, nullptr).error,
              "GET failed: InternetOpenUrl error 12157");
}

TEST(LookupWithFallback, RealSiteFailuresReachTheProxy) {
    const int closed = testkit::unusedLoopbackPort();
    LoopbackHttpServer plain([](const HttpExchangeRequest&) { return HttpExchangeResponse{}; }, /*tls=*/false);
    // The same two failures as in UnreachableSiteErrorNumbers, this time produced by the real
    // direct lookup, so the error text it writes and the text the fallback looks for are checked
    // against each other.
    for (const std::string& siteUrl : {httpsOn(closed), httpsOn(plain.port())}) {
        FakeProxy proxy;
        proxy.answers = {ok(jsonCard(fixture("status_only.html")))};
        proxy.source->tokens = {"T1"};
        auto http = proxy.client();
        const RegisterSite site{siteUrl, caFile()};
        auto direct = [&](const std::string& uin) { return lookupDirect(uin, site.siteUrl, site); };
        const LookupResult r = lookupWithFallback(kUin, direct, proxy.config(), http.get());
        EXPECT_TRUE(r.ok) << siteUrl << ": " << r.error;
        // This status comes from the proxy's card; the direct lookup got no answer to take one
        // from.
        EXPECT_EQ(r.statusText, "В залоге");
        EXPECT_EQ(proxy.server.requests().size(), 1u);
    }

    // A reachable site that does not know the item is the answer; the proxy is not asked.
    FakeSite site;
    site.page = startPage("<input name=\"sessid\" value=\"t\">");
    site.answer = ok(fixture("not_found.html"));
    FakeProxy proxy;
    // The proxy holds a full card, so asking it by mistake would turn the "not found" into a found
    // item as well as leave a request behind.
    proxy.answers = {ok(jsonCard(fixture("card_full.html")))};
    proxy.source->tokens = {"T1"};
    auto http = proxy.client();
    const RegisterSite reg = site.site();
    const LookupResult r = lookupWithFallback(
        kUin, [&](const std::string& uin) { return lookupDirect(uin, "", reg); }, proxy.config(), http.get());
    EXPECT_EQ(r.error, kNotFound);
    EXPECT_EQ(classifyStatus(r, 0), 4);
    EXPECT_TRUE(proxy.server.requests().empty());
}

// ---- the log of a lookup ----

// A register answering in windows-1251 must not make scanner.log something tools read as binary: the
// answer's first bytes in the "[giis] got" line are escaped where they are not UTF-8.
TEST(LookupLog, AnAnswerInAnotherEncodingIsLoggedAsUtf8) {
    const std::string cp1251 = "<div class=\"alert\">\xC8\xE7\xE4\xE5\xEB\xE8\xE5 \xED\xE5 \xED\xE0\xE9\xE4\xE5\xED\xEE</div>";
    // The start page carries a token, so the lookup gets as far as the form and receives the
    // answer in the other encoding. The test reads only the result and the log, not the expected
    // values in this row.
    served::ServerAnswer row{"windows-1251", false, ok(served::startPage("<input name=\"sessid\" value=\"t\">")),
                             ok(cp1251), ServerCertificate::trusted, "", kVerdictFailed, 2};
    ::testing::internal::CaptureStderr();
    const served::AnsweredLookup done = served::lookUp(row);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(done.result.ok);
    const std::size_t line = log.find("[giis] got ");
    // Must stop the test when the line is missing, because substr with npos as its start would
    // throw.
    ASSERT_NE(line, std::string::npos) << log;
    // Takes the text from "[giis] got" up to the line's end. If no line feed follows, the count is
    // larger than what is left and substr stops at the end of the log.
    const std::string gotLine = log.substr(line, log.find('\n', line) - line);
    // The doubled backslashes look for the written-out escapes, and the next check makes sure the
    // raw byte is not there as well.
    EXPECT_NE(gotLine.find("\\xC8\\xE7\\xE4"), std::string::npos) << gotLine;
    EXPECT_EQ(gotLine.find('\xC8'), std::string::npos) << gotLine;
}

// ---- the verdict of a whole lookup ----

// Every way a register that is down, changed or not itself can answer, through the lookup the
// application runs, on loopback HTTPS. Only the register's own "not found" is "not in the register";
// everything else is "could not check", and the error text says so too.
TEST(LookupVerdict, ServerAnswersThroughTheRealLookup) {
    for (const served::ServerAnswer& c : served::serverAnswers()) {
        const served::AnsweredLookup done = served::lookUp(c);
        const LookupResult& r = done.result;
        EXPECT_EQ(r.error, c.error) << c.label;
        // An empty expected error marks the rows where a card must be read, so `ok` and the error
        // text can never disagree.
        EXPECT_EQ(r.ok, c.error.empty()) << c.label;
        EXPECT_EQ(classifyStatus(r, 0), c.verdict) << c.label;
        // In these rows pawnshop mode turns a bad verdict into a good one and leaves the others
        // alone. It is not a rule for every status: the ClassifyStatus table expects 3 in both
        // modes for "В залоге", so a new row with such a status would not fit this line.
        EXPECT_EQ(classifyStatus(r, 1), c.verdict == kVerdictBad ? kVerdictGood : c.verdict) << c.label;
        // The error text has to lead to the same conclusion as the verdict, for callers that hold
        // only the text.
        EXPECT_EQ(errorSaysNotInRegister(r.error), c.verdict == kVerdictNotInRegister) << c.label;
        // The row says which server its request count is about. For proxy rows the site's count is
        // not checked.
        if (c.viaProxy) {
            EXPECT_EQ(done.proxyRequests, c.requests) << c.label;
        } else {
            EXPECT_EQ(done.siteRequests, c.requests) << c.label;
            // A site that answers is never bypassed, whatever it answers.
            EXPECT_EQ(done.proxyRequests, 0u) << c.label;
        }
    }
}

}  // namespace
}  // namespace giis
}  // namespace tarvel
