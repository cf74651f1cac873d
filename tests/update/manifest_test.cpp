/*
 * Checks how an update manifest is parsed, how version strings are read and ordered, and how a
 * manifest is fetched over HTTP. The first two tests feed tables of text straight to parseManifest
 * and parseVersion. Later ones start a loopback server whose handler shapes the answer (status,
 * padding, framing, pace) and judge the UpdateManifest that fetchManifest returns. The last test
 * also inspects the request through a fake client and calls openGet directly, below the manifest
 * reader's own stop. The test with slow answers changes the environment and the manifest request
 * limits, and resets the limits at its end.
 */
#include "update/manifest.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <future>

#include "core/json_parse.h"
#include "kit/deep_json.h"
#include "kit/http_server.h"
#include "platform/http.h"
#include "upload/fake_http.h"
#include "upload/http_request_testing.h"

using namespace tarvel::update;
using tarvel::testkit::HttpExchange;
using tarvel::testkit::HttpReply;
using tarvel::testkit::LoopbackHttpServer;

namespace {
// 64 lower-case hex digits, the form a parsed digest takes. The bad digests below are built from
// it: substr(1) leaves 63 characters, an appended 0 makes 65, and a leading g keeps 64 but is not
// hex.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
}

TEST(Manifest, Acceptance) {
    struct Case {
        std::string text;
        std::string error;  // empty: accepted
    };
    // The same digits in capitals: the parser has to accept them and hand back lower case, which
    // is compared with kDigest after the loop.
    const std::string upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
    // The first row must stay first, since it is parsed again after the loop. The last two rows
    // pin the depth limit exactly: the manifest's own object counts as one level, so kJsonMaxDepth
    // arrays inside it are one too deep, while kJsonMaxDepth - 1 still fit.
    const Case cases[] = {
        {R"({"version":"1.4.0","url":"HTTPS://h/setup.exe","sha256":")" + upper + R"(","mandatory":"true"})", ""},
        {R"({"version":"1.4.0","url":"http://h/setup.exe","sha256":")" + kDigest + R"("})", "manifest url is not https"},
        {R"({"version":"1.4.0","url":"https:/","sha256":")" + kDigest + R"("})", "manifest url is not https"},
        {R"({"version":1.4,"url":"https://h/s","sha256":")" + kDigest + R"("})", "manifest missing version/url"},
        {R"({"version":"1.4","url":"https://h/s"})", "manifest has no sha256"},
        {R"({"version":"1.4","url":"https://h/s","sha256":5})", "manifest has no sha256"},
        {R"({"version":"1.4","url":"https://h/s","sha256":")" + kDigest.substr(1) + R"("})",
         "manifest sha256 is not 64 hex chars"},
        {R"({"version":"1.4","url":"https://h/s","sha256":")" + kDigest + R"(0"})", "manifest sha256 is not 64 hex chars"},
        {R"({"version":"1.4","url":"https://h/s","sha256":"g)" + kDigest.substr(1) + R"("})",
         "manifest sha256 is not 64 hex chars"},
        {"[1]", "manifest is not valid JSON"},
        {"", "manifest is not valid JSON"},
        {R"({"version":"1"} x)", "manifest is not valid JSON"},
        {R"({"version":"1"} // c)", "manifest is not valid JSON"},
        // Nested past the parser's bound: refused while it is read, whatever else the manifest holds.
        {R"({"version":"1.4","url":"https://h/s","sha256":")" + kDigest + R"(","x":)" +
             tarvel::testkit::nestedArrays(100000) + "}",
         "manifest is not valid JSON"},
        {R"({"version":"1.4","url":"https://h/s","sha256":")" + kDigest + R"(","x":)" +
             tarvel::testkit::nestedObjects(60000) + "}",
         "manifest is not valid JSON"},
        {R"({"version":"1.4","url":"https://h/s","sha256":")" + kDigest + R"(","x":)" +
             tarvel::testkit::nestedArrays(tarvel::kJsonMaxDepth) + "}",
         "manifest is not valid JSON"},
        {R"({"version":"1.4","url":"https://h/s","sha256":")" + kDigest + R"(","x":)" +
             tarvel::testkit::nestedArrays(tarvel::kJsonMaxDepth - 1) + "}",
         ""},
    };
    for (const auto& c : cases) {
        const UpdateManifest m = parseManifest(c.text);
        // Messages are cut to 160 characters because the nested rows run to many thousands.
        EXPECT_EQ(m.ok, c.error.empty()) << c.text.substr(0, 160);
        EXPECT_EQ(m.error, c.error) << c.text.substr(0, 160);
    }
    const UpdateManifest m = parseManifest(cases[0].text);
    EXPECT_EQ(m.sha256, kDigest);
    // The first row gives mandatory as the string "true", which does not count. It takes the JSON
    // boolean, as in the next manifest.
    EXPECT_FALSE(m.mandatory);
    const UpdateManifest full =
        parseManifest(R"({"version":"2","url":"https://h/s","sha256":")" + kDigest + R"(","notes":"Новое","mandatory":true})");
    EXPECT_TRUE(full.mandatory);
    EXPECT_EQ(full.notes, "Новое");
}

TEST(Manifest, Versions) {
    struct Case {
        std::string text;
        bool ok;
        int major, minor, patch;
    };
    // Up to three numbers are read, and reading ends at the first thing that does not continue
    // them; parts not reached are 0. So "1.4-beta" gives 1.4.0, and "1..2" gives 1.0.0 because no
    // digit follows the first dot. A leading blank or one v is skipped, a fourth number is
    // ignored, and a number too large for int is held at 2147483647 while the next part is still
    // read.
    const Case cases[] = {
        {"1.3", true, 1, 3, 0},     {"1.3.0", true, 1, 3, 0}, {"V2.0", true, 2, 0, 0},  {"1.2.3.4", true, 1, 2, 3},
        {"1.4-beta", true, 1, 4, 0}, {"1.x", true, 1, 0, 0},  {" v1.2", true, 1, 2, 0}, {"1.", true, 1, 0, 0},
        {"1..2", true, 1, 0, 0},    {"1 .2", true, 1, 0, 0},  {"x1", false, 0, 0, 0},   {"-1", false, 0, 0, 0},
        {"", false, 0, 0, 0},       {"vv ", false, 0, 0, 0},  {"99999999999.1", true, 2147483647, 1, 0},
    };
    for (const auto& c : cases) {
        // Starting from 7.7.7 rather than zeros shows whether a failed parse wrote anything.
        Version v{7, 7, 7};
        EXPECT_EQ(parseVersion(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v.major, c.major) << c.text;
            EXPECT_EQ(v.minor, c.minor) << c.text;
            EXPECT_EQ(v.patch, c.patch) << c.text;
        } else {
            EXPECT_EQ(v.major, 7) << "untouched on failure";
        }
    }
    // The parts compare as numbers: as text, "10" would sort before "9".
    EXPECT_EQ(compareVersions({1, 10, 0}, {1, 9, 0}), 1);
    EXPECT_EQ(compareVersions({1, 3, 0}, {1, 3, 0}), 0);
    EXPECT_EQ(compareVersions({1, 3, 4}, {1, 4, 0}), -1);
}

namespace {

// The url has to be https for the parser to accept it, even though nothing here downloads from it.
std::string validManifest() {
    return R"({"version":"1.5.0","url":"https://h/setup.exe","sha256":")" + kDigest + R"("})";
}

}  // namespace

TEST(Manifest, FetchedOverTheWire) {
    // The padded body carries 3 << 19 = 1572864 blanks, 1.5 MiB, so it is sure to pass the
    // reader's stop.
    LoopbackHttpServer server([](const HttpExchange& ex) {
        HttpReply r;
        if (ex.target == "/updates/scanner/manifest.json") {
            r.body = validManifest();
        } else if (ex.target == "/padded") {
            // Reading stops a little past 1 MiB; the blanks after the document are cut, the document
            // itself is whole.
            r.body = validManifest() + std::string(3 << 19, ' ');
        } else {
            // The 404 carries a valid manifest on purpose: the status alone must refuse it.
            r.status = 404;
            r.body = validManifest();
        }
        return r;
    });
    auto http = tarvel::platform::makeHttpClient();
    const UpdateManifest m = fetchManifest(*http, server.url("/updates/scanner/manifest.json"));
    EXPECT_TRUE(m.ok) << m.error;
    EXPECT_EQ(m.version, "1.5.0");
    EXPECT_EQ(server.requests().at(0).header("User-Agent"), "TARVELScanner-Updater/1.0");
    EXPECT_TRUE(fetchManifest(*http, server.url("/padded")).ok);
    EXPECT_EQ(fetchManifest(*http, server.url("/missing")).error, "http 404");
    // A url without a host is refused with the url repeated in the error, while a port where
    // nothing listens yields the transport's own error code.
    EXPECT_EQ(fetchManifest(*http, "https://").error, "invalid manifest url: https://");
    EXPECT_EQ(fetchManifest(*http, "http://127.0.0.1:" + std::to_string(tarvel::testkit::unusedLoopbackPort()) + "/m")
                  .error,
              "HttpSendRequest failed: 12029");
}

// A document whose answer stopped before its end is refused, even when the part that came would
// read as a manifest.
TEST(Manifest, DocumentCutShortIsRefused) {
    using tarvel::testkit::BodyFraming;
    const std::string document = validManifest();
    struct Case {
        const char* name;
        BodyFraming framing;
        std::string declaredLength;  // empty: the server's own
        bool whole;
    };
    // Declaring size() + 1 promises one byte that never comes. An answer ended by the close
    // announces no length and has no last chunk to miss, so its end cannot be told from a cut and
    // it counts as whole.
    const Case cases[] = {
        {"chunked without its last chunk", BodyFraming::chunkedCut, "", false},
        {"shorter than its Content-Length", BodyFraming::contentLength, std::to_string(document.size() + 1), false},
        {"chunked", BodyFraming::chunked, "", true},
        {"ended by the close", BodyFraming::byClose, "", true},
    };
    for (const Case& c : cases) {
        // The handler borrows document and c by reference; both outlive the server, which is
        // destroyed at the end of each round.
        LoopbackHttpServer server(
            [&](const HttpExchange&) { return tarvel::testkit::framedReply(document, c.framing, 16, c.declaredLength); });
        const UpdateManifest m = fetchManifest(*tarvel::platform::makeHttpClient(), server.url("/m.json"));
        EXPECT_EQ(m.ok, c.whole) << c.name;
        EXPECT_EQ(m.error, c.whole ? "" : "incomplete download") << c.name;
    }
}

// The manifest is bounded while it is read: an endless answer is cut after a little over 1 MiB and
// refused as a cut document, and a trickling one ends at the deadline, a document cut short.
TEST(Manifest, EndlessAndTricklingAnswersAreBounded) {
    // A proxy named in the environment could take the loopback requests away from the test server.
    // The variables stay unset for the rest of the process.
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
        ::unsetenv(name);
    // Has to be set before the fetches begin, as the trickling case depends on a short deadline.
    tarvel::upload::setRequestLimitsForTesting(tarvel::upload::RequestKind::manifest, {800, 0});
    for (const bool endless : {true, false}) {
        std::future<UpdateManifest> result;  // destroyed after the server, whose stop ends a stuck read
        LoopbackHttpServer server([endless](const HttpExchange&) {
            HttpReply r;
            r.body = validManifest();
            if (endless) {
                // The object is left open, so whatever has been read when the reader stops cannot
                // parse. That is why this case expects the JSON error and not "incomplete
                // download".
                r.body = "{\"notes\":\"" + std::string(16384, 'n');
                r.endlessBody = true;
            } else {
                // One byte every 150 ms would need about 18 seconds for the 123-byte manifest.
                // That is inside the 30-second wait below, so without the deadline the document
                // would arrive whole and fail the test.
                r.pieceBytes = 1;
                r.pieceGap = std::chrono::milliseconds(150);
            }
            return r;
        });
        auto http = tarvel::platform::makeHttpClient();
        // Fetching on another thread lets the test put a bound on the wait instead of hanging with
        // a stuck read.
        result = std::async(std::launch::async, [&] { return fetchManifest(*http, server.url("/m.json")); });
        ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready) << endless;
        const UpdateManifest m = result.get();
        EXPECT_FALSE(m.ok) << endless;
        EXPECT_EQ(m.error, endless ? "manifest is not valid JSON" : "incomplete download") << endless;
        // 64 MiB is far above the reader's stop, leaving room for bytes the server sent ahead into
        // buffers.
        EXPECT_LT(server.bodyBytesSent(), 64u << 20) << endless;
    }
    tarvel::upload::resetRequestLimitsForTesting();
}

// The manifest's transport reads at most 2 MiB of an answer: the reader's own stop a little past
// 1 MiB keeps it far inside, so the cap only guards a reader that does not stop.
TEST(Manifest, TransportReadsAtMostTwoMebibytes) {
    constexpr std::int64_t kCap = 2 * 1024 * 1024;
    // The fake records the request, and only its cap matters here, so the fetch's result is
    // dropped.
    tarvel::testing::FakeHttpClient asked(
        [](const tarvel::platform::HttpRequest&) { return tarvel::testing::FakeHttpClient::answer(200); });
    fetchManifest(asked, "https://updates.example/m.json");
    ASSERT_EQ(asked.requests().size(), 1u);
    EXPECT_EQ(asked.requests()[0].maxBodyBytes, kCap);

    struct Case {
        std::int64_t bytes;
        const char* error;  // empty: read whole
    };
    // The cap is inclusive: 2097152 bytes pass and 2097153 fail.
    const Case cases[] = {{kCap, ""}, {kCap + 1, "InternetReadFile failed: 8"}};
    for (const Case& c : cases) {
        // The body goes through openGet because fetchManifest would stop a little past 1 MiB and
        // never reach the cap.
        const std::string body(static_cast<std::size_t>(c.bytes), ' ');
        LoopbackHttpServer server([&](const HttpExchange&) {
            return tarvel::testkit::framedReply(body, tarvel::testkit::BodyFraming::contentLength, 16384);
        });
        tarvel::upload::RequestOptions options;
        options.kind = tarvel::upload::RequestKind::manifest;
        tarvel::upload::HttpResult result;
        std::string error;
        const bool ok = openGet(*tarvel::platform::makeHttpClient(), tarvel::upload::splitUrl(server.url("/m.json")),
                                options, &result, &error);
        EXPECT_EQ(ok, *c.error == '\0') << c.bytes;
        EXPECT_EQ(error, c.error) << c.bytes;
        // A refused answer must leave the body empty, with no partial bytes for a caller to use.
        EXPECT_EQ(result.body.size(), *c.error ? 0u : body.size()) << c.bytes;
    }
}
