/*
 * Checks how URLs are split, when plain http is allowed, how header text is parsed and what is cut
 * from a URL for display. Split URLs go straight into sendRequest with a fake client behind it, so
 * the request log shows both what was sent and that a refused call stopped before the client.
 */
#include "upload/http_request.h"

#include <gtest/gtest.h>

#include "upload/fake_http.h"

using namespace tarvel::upload;
using tarvel::testing::FakeHttpClient;

TEST(SplitUrl, Table) {
    struct Case {
        std::string url;
        bool ok;
        bool secure;
        std::string host;
        int port;
        std::string path;
    };
    // Without a port the scheme decides: 443 for https, 80 for http. A query directly after the
    // port gains a slash, so "?q" becomes "/?q". Brackets and user info are stripped from the
    // host, and 99999 fails because ports end at 65535.
    const Case cases[] = {
        {"https://h.example/path?x=1", true, true, "h.example", 443, "/path?x=1"},
        {"http://h.example", true, false, "h.example", 80, "/"},
        {"HTTPS://h.example:8443/a#frag", true, true, "h.example", 8443, "/a#frag"},
        {"http://127.0.0.1:8080?q", true, false, "127.0.0.1", 8080, "/?q"},
        {"https://[::1]:9000/x", true, true, "::1", 9000, "/x"},
        {"https://user:pw@h.example/x", true, true, "h.example", 443, "/x"},
        {"https://h.example:99999/", false, false, "", 0, ""},
        {"https://h.example:8x/", false, false, "", 0, ""},
        {"https:///path", false, false, "", 0, ""},
        {"ftp://h.example/", false, false, "", 0, ""},
        {"h.example/path", false, false, "", 0, ""},
        {"https://h.example/a b", false, false, "", 0, ""},
    };
    for (const auto& c : cases) {
        const UrlParts p = splitUrl(c.url);
        EXPECT_EQ(p.ok, c.ok) << c.url;
        // Rows that must fail check ok alone; their zero and empty fields are only fillers.
        if (!c.ok) continue;
        EXPECT_EQ(p.secure, c.secure) << c.url;
        EXPECT_EQ(p.host, c.host) << c.url;
        EXPECT_EQ(p.port, c.port) << c.url;
        EXPECT_EQ(p.path, c.path) << c.url;
    }
}

TEST(SendRequest, LoopbackMayUsePlainHttpOthersMayNot) {
    for (const char* host : {"127.0.0.1", "127.5.6.7", "localhost", "::1"}) EXPECT_TRUE(isLoopbackHost(host)) << host;
    for (const char* host : {"128.0.0.1", "10.0.0.1", "localhost.example", "example.com", ""}) {
        EXPECT_FALSE(isLoopbackHost(host)) << host;
    }
    FakeHttpClient http([](const tarvel::platform::HttpRequest&) { return FakeHttpClient::answer(200, "ok"); });
    const HttpResult refused = sendRequest(http, splitUrl("http://example.com/x"), "GET", "", nullptr, 0, RequestKind::ingest);
    EXPECT_FALSE(refused.ok);
    // Status 0 tells a local refusal apart from a server's answer.
    EXPECT_EQ(refused.status, 0);
    EXPECT_TRUE(http.requests().empty());
    const HttpResult local = sendRequest(http, splitUrl("http://[::1]:81/x"), "GET", "", nullptr, 0, RequestKind::ingest);
    EXPECT_TRUE(local.ok);
    EXPECT_EQ(local.body, "ok");
    // splitUrl removed the brackets, so they must be put back here, or the colons of ::1 would run
    // into the port.
    EXPECT_EQ(http.requests().at(0).url, "http://[::1]:81/x");
}

TEST(SendRequest, HeaderTextIsParsedAndChecked) {
    FakeHttpClient http([](const tarvel::platform::HttpRequest&) { return FakeHttpClient::answer(404, "no"); });
    const UrlParts url = splitUrl("https://h.example/x");
    const HttpResult r = sendRequest(http, url, "POST", "A: 1\r\nB:  two words\r\n", "xy", 2, RequestKind::ingest);
    // ok means that an answer arrived, not that the server agreed, so callers have to look at
    // status as well.
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.status, 404);
    const std::map<std::string, std::string> headers = {{"A", "1"}, {"B", "two words"}};
    EXPECT_EQ(http.requests().at(0).headers, headers);
    EXPECT_EQ(http.requests().at(0).body, "xy");

    // The length of 8 keeps the NUL inside the string; without it the text would end after "A: x".
    const std::vector<std::string> badTexts = {"NoColon\r\n", "Bad Name: v\r\n", std::string("A: x\0y\r\n", 8),
                                              "A: x\rB: y\r\n"};
    for (const std::string& bad : badTexts) {
        EXPECT_FALSE(sendRequest(http, url, "POST", bad, nullptr, 0, RequestKind::ingest).ok);
    }
    EXPECT_FALSE(sendRequest(http, url, "GET /x HTTP/1.1\r\n", "", nullptr, 0, RequestKind::ingest).ok);
    // Only the valid call was recorded; the four bad header texts and the bad method added
    // nothing.
    EXPECT_EQ(http.requests().size(), 1u);
}

TEST(RedactUrl, DropsQueryAndFragment) {
    EXPECT_EQ(redactUrl("https://s/b/o?X-Amz-Signature=abc"), "https://s/b/o");
    EXPECT_EQ(redactUrl("https://s/b/o#x"), "https://s/b/o");
    EXPECT_EQ(redactUrl("https://s/b/o"), "https://s/b/o");
}
