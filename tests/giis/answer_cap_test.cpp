// The register's answer is read up to 2 MiB, whether it comes from the site's form or inside the
// proxy's JSON: a card a few tens of kilobytes long fits with room to spare, and anything longer is
// refused before it is parsed rather than cut and read as something it is not.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "giis/lookup_result.h"
#include "giis/server_answers.h"
#include "giis_fixture.h"
#include "kit/http_server.h"

namespace tarvel {
namespace giis {
namespace {

constexpr std::size_t kAnswerCap = 2 * 1024 * 1024;

// The register's card followed by blanks, `bytes` long in all.
std::string paddedCard(std::size_t bytes) {
    std::string html = fixture("card_full.html");
    html.resize(bytes, ' ');
    return html;
}

TEST(RegisterAnswerCap, AnswerOfExactlyTheCapIsReadAndOneByteMoreIsRefused) {
    struct Case {
        const char* label;
        bool viaProxy;
        std::size_t bytes;
        const char* error;  // empty: the card of card_full.html
    };
    const Case cases[] = {
        {"site: exactly the cap", false, kAnswerCap, ""},
        {"site: one byte over", false, kAnswerCap + 1, "Response too large"},
        {"proxy: exactly the cap", true, kAnswerCap, ""},
        {"proxy: one byte over", true, kAnswerCap + 1, "Response too large"},
    };
    const testkit::HttpReply page = served::ok(served::startPage("<input name=\"sessid\" value=\"t\">"));
    for (const Case& c : cases) {
        const std::string html = paddedCard(c.bytes);
        served::ServerAnswer row{c.label,
                                 c.viaProxy,
                                 page,
                                 served::ok(c.viaProxy ? served::jsonCard(html) : html),
                                 testkit::ServerCertificate::trusted,
                                 c.error,
                                 *c.error ? kVerdictFailed : kVerdictBad,
                                 c.viaProxy ? 1u : 2u};
        const served::AnsweredLookup done = served::lookUp(row);
        const LookupResult& r = done.result;
        EXPECT_EQ(r.error, row.error) << c.label;
        EXPECT_EQ(r.ok, row.error.empty()) << c.label;
        EXPECT_EQ(r.itemName, row.error.empty() ? "Кольцо с бриллиантом" : "") << c.label;
        EXPECT_EQ(classifyStatus(r, 0), row.verdict) << c.label;
        EXPECT_EQ(c.viaProxy ? done.proxyRequests : done.siteRequests, row.requests) << c.label;
    }
}

}  // namespace
}  // namespace giis
}  // namespace tarvel
