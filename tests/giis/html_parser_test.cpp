#include "giis/html_parser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "giis_fixture.h"

namespace tarvel {
namespace giis {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kNotFound = "Could not parse response (item not found?)";

TEST(ParseLookupHtml, FullCard) {
    const LookupResult r = parseLookupHtml(fixture("card_full.html"));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.statusColor, "#1F8E42");
    EXPECT_TRUE(r.statusGood);
    EXPECT_EQ(r.statusText, "Продано");
    EXPECT_EQ(r.itemName, "Кольцо с бриллиантом");
    EXPECT_EQ(r.metals, (Pairs{{"Серебро", ""}, {"Золото", "585"}}));
    EXPECT_EQ(r.metal, "Золото");
    EXPECT_EQ(r.probe, "585");
    EXPECT_EQ(r.mass, "3,52 г");
    EXPECT_EQ(r.sellerName, "ООО «Ромашка»");
    EXPECT_EQ(r.sellerInn, "7701234567");
    EXPECT_EQ(r.sellerAddress, "г. Москва, ул. Ленина, д. 1");
    EXPECT_EQ(r.manufacturer, "АО «Ювелир»");
    EXPECT_EQ(r.country, "Россия");

    ASSERT_EQ(r.inserts.size(), 2u);
    EXPECT_EQ(r.inserts[0].title, "Бриллиант");
    EXPECT_EQ(r.inserts[0].props, (Pairs{{"Количество", "3"}, {"Масса (карат)", "0,15"}}));
    EXPECT_EQ(r.inserts[1].title, "Изумруд");
    EXPECT_EQ(r.inserts[1].props, (Pairs{{"Количество", "2"}}));

    // A label before any metal name is ignored, a second label after a pair is ignored, and a value
    // that is not a plain number keeps the metal waiting for the next label.
    EXPECT_EQ(r.alloy, (Pairs{{"Платина", "1,25"}, {"Золото", "0.5"}}));
    EXPECT_FALSE(r.rateLimited);
    EXPECT_EQ(r.retryAfterSec, 0);
    EXPECT_EQ(classifyStatus(r, 0), 3);
    EXPECT_EQ(classifyStatus(r, 1), 2);
}

TEST(ParseLookupHtml, BadgeColourFromChildAndNoItemRows) {
    const LookupResult r = parseLookupHtml(fixture("status_only.html"));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.statusColor, "#C62828");
    EXPECT_FALSE(r.statusGood);
    EXPECT_EQ(r.statusText, "В залоге");
    EXPECT_EQ(r.itemName, "");
    EXPECT_TRUE(r.inserts.empty());
}

TEST(ParseLookupHtml, LowerCaseGoodColourIsNotGood) {
    const LookupResult r = parseLookupHtml(fixture("status_lowercase.html"));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.statusColor, "#1f8e42");
    EXPECT_FALSE(r.statusGood);
    EXPECT_EQ(r.itemName, "Серьги");
}

TEST(ParseLookupHtml, NotFoundKeepsWhatWasFound) {
    const LookupResult r = parseLookupHtml(fixture("not_found.html"));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, kNotFound);
    EXPECT_EQ(r.metal, "Золото");
    // The parser cannot tell the register's "not found" from any other page without a card.
    EXPECT_FALSE(r.notInRegister);
    EXPECT_EQ(classifyStatus(r, 0), kVerdictFailed);
}

TEST(ParseLookupHtml, EmptyAndNonCardAnswersAreNotFound) {
    for (const char* html : {"", "   ", "<html><body><p>Ошибка 500</p></body></html>", "{\"html\":1}"}) {
        const LookupResult r = parseLookupHtml(html);
        EXPECT_FALSE(r.ok) << html;
        EXPECT_EQ(r.error, kNotFound) << html;
    }
}

TEST(ParseLookupHtml, MetalAndFinenessFallBackToWholeDocument) {
    const LookupResult r = parseLookupHtml(fixture("metals_fallback.html"));
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.metals.empty());
    EXPECT_EQ(r.metal, "Золото");
    EXPECT_EQ(r.probe, "750");  // only a span counts, whatever the token order
    EXPECT_EQ(r.itemName, "Цепь");
}

TEST(ParseLookupHtml, SellerNeedsAllThreeBlankSeparatedTokens) {
    const LookupResult r = parseLookupHtml(fixture("seller_single.html"));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.sellerName, "ИП Иванов И. И.");
    EXPECT_EQ(r.sellerInn, "500100732259");
    EXPECT_EQ(r.sellerAddress, "");
}

TEST(ParseLookupHtml, MassInsideInsertIsNotTheItemMass) {
    const LookupResult r = parseLookupHtml(fixture("mass_in_insert.html"));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.mass, "1,9");
    EXPECT_EQ(r.alloy, (Pairs{{"Серебро", "0,8"}}));
}

// One metal insert whose mass value is `value`.
std::string metalInsert(const std::string& value) {
    return "<span>Ювелирное изделие</span><span class=\"fs3\">X</span>"
           "<div class=\"insert-item-block\"><div><span class=\"metal-color_DM_GOLD\">Золото</span></div>"
           "<div><span class=\"me-1\">Масса (г):</span><span class=\"ms-1\">" +
           value + "</span></div></div>";
}

TEST(ParseLookupHtml, MassNumberRule) {
    const std::pair<const char*, const char*> cases[] = {
        {"12", "12"},
        {"12 г", "12"},
        {"12&nbsp;г", "12"},
        {"12\xE2\x80\xAFг", "12"},
        {"12г", "12"},
        {"1,25 г", "1,25"},
        {"0.5", "0.5"},
        {"12 \t", "12"},
        {"1.2.3", ""},
        {"1,2.3", ""},
        {".5", ""},
        {"5.", ""},
        {"5 гр", ""},
        {"5 г г", ""},
        {"г5", ""},
        {"вес 5", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        const LookupResult r = parseLookupHtml(metalInsert(c.first));
        if (*c.second) {
            EXPECT_EQ(r.alloy, (Pairs{{"Золото", c.second}})) << c.first;
        } else {
            EXPECT_TRUE(r.alloy.empty()) << c.first;
        }
    }
}

TEST(ParseLookupHtml, BackgroundColourForms) {
    const std::pair<const char*, const char*> cases[] = {
        {"background-color: #1F8E42;", "#1F8E42"},
        {"color:red;background-color:#1F8E42", "#1F8E42"},
        {"background-color :#1F8E42", "#1F8E42"},
        {"background-color:  rgb(1, 2, 3) ; x", "rgb(1, 2, 3)"},
        {"background-color:;", ""},
        {"background-color:", ""},
        {"background: #1F8E42", ""},
    };
    for (const auto& c : cases) {
        const std::string html = std::string("<div class=\"status-button\" style=\"") + c.first +
                                 "\"><span class=\"status-button__text\">Б/У</span></div>";
        const LookupResult r = parseLookupHtml(html);
        EXPECT_EQ(r.statusColor, c.second) << c.first;
        EXPECT_EQ(r.statusGood, std::string(c.second) == "#1F8E42") << c.first;
    }
}

TEST(ParseLookupHtml, TextAfterNulIsIgnored) {
    std::string html = "<div class=\"status-button\"><span class=\"status-button__text\">Продано</span></div>";
    const std::string withNul = std::string("<p>x</p>") + '\0' + html;
    EXPECT_TRUE(parseLookupHtml(html).ok);
    EXPECT_FALSE(parseLookupHtml(withNul).ok);
}

TEST(ParseLookupHtml, HugeAnswerIsRefused) {
    std::string html = "<div class=\"status-button\"><span class=\"status-button__text\">ok</span></div>";
    html.resize(kMaxAnswerBytes + 1, ' ');
    const LookupResult r = parseLookupHtml(html);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Response too large");
    EXPECT_EQ(classifyStatus(r, 0), 1);
}

TEST(ParseLookupHtml, DeeplyNestedAnswerIsRefusedOrWalkedWithoutRecursion) {
    auto nested = [](int depth) {
        std::string s;
        for (int i = 0; i < depth; ++i) s += "<div>";
        s += "<div class=\"status-button\"><span class=\"status-button__text\">Продано</span></div>";
        return s;
    };
    // Just under the element cap the card is still read; the walks keep their own stacks.
    const LookupResult deep = parseLookupHtml(nested(2000));
    EXPECT_TRUE(deep.ok);
    EXPECT_EQ(deep.statusText, "Продано");

    const LookupResult refused = parseLookupHtml(nested(6000));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "Response has too many elements");
}

// Parses on a thread of its own and gives up waiting after `limit`, so a parse that runs away fails
// the test instead of holding it until the suite's time-out.
bool parseWithin(const std::string& html, std::chrono::seconds limit, LookupResult& out,
                 const ParseLimits& limits = ParseLimits{}) {
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        LookupResult result;
    };
    auto shared = std::make_shared<Shared>();
    std::thread([shared, html, limits] {
        LookupResult r = parseLookupHtml(html, limits);
        std::lock_guard<std::mutex> lock(shared->m);
        shared->result = std::move(r);
        shared->done = true;
        shared->cv.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(shared->m);
    if (!shared->cv.wait_for(lock, limit, [&] { return shared->done; })) return false;
    out = shared->result;
    return true;
}

// Nested insert blocks under both the size and the element caps: each block's rows used to be
// searched through every block inside it, which took minutes for a few hundred kilobytes.
TEST(ParseLookupHtml, NestedInsertBlocksAreReadInLinearTime) {
    const std::string level =
        "<div class=\"insert-item-block gemstone-color_RED\"><div class=\"insert-item-block__title\">"
        "Камень" + std::string(130, ' ') + "</div><div><span class=\"me-1 flex-shrink-0\">Количество:</span>"
        "<span class=\"ms-2\">" + std::string(60, ' ') + "</span></div>";
    constexpr int kLevels = 980;
    std::string html = "<div class=\"status-button\"><span class=\"status-button__text\">Продано</span></div>";
    for (int i = 0; i < kLevels; ++i) html += level;
    ASSERT_LT(html.size(), kMaxAnswerBytes);
    ASSERT_GT(html.size(), 250000u);
    LookupResult r;
    ASSERT_TRUE(parseWithin(html, std::chrono::seconds(30), r)) << "the parse ran away";
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.inserts.size(), static_cast<std::size_t>(kLevels));
}

// A block inside another one holds its own rows; the outer block does not take them too.
TEST(ParseLookupHtml, NestedInsertBlockRowsBelongToTheInnerBlock) {
    const std::string html =
        "<span>Ювелирное изделие</span><span class=\"fs3\">X</span>"
        "<div class=\"insert-item-block\"><div class=\"insert-item-block__title\">Внешний</div>"
        "<span class=\"gemstone-color_RED\"></span>"
        "<div><span class=\"me-1 flex-shrink-0\">Количество:</span><span class=\"ms-1 flex-shrink-0\">1</span></div>"
        "<div class=\"insert-item-block\"><div class=\"insert-item-block__title\">Внутренний</div>"
        "<span class=\"gemstone-color_RED\"></span>"
        "<div><span class=\"me-1 flex-shrink-0\">Цвет:</span><span class=\"ms-1 flex-shrink-0\">2</span></div>"
        "</div></div>";
    const LookupResult r = parseLookupHtml(html);
    ASSERT_EQ(r.inserts.size(), 2u);
    EXPECT_EQ(r.inserts[0].title, "Внешний");
    EXPECT_EQ(r.inserts[0].props, (Pairs{{"Количество", "1"}}));
    EXPECT_EQ(r.inserts[1].title, "Внутренний");
    EXPECT_EQ(r.inserts[1].props, (Pairs{{"Цвет", "2"}}));
}

// ---- answers that would make gumbo run away ----

std::string repeat(const std::string& s, int n) {
    std::string out;
    out.reserve(s.size() * n);
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// One block leaves 2,500 different formatting elements open; the tree builder re-creates all of
// them for each of the 2,490 blocks after it: 54 KB, under the size and start-tag caps, and
// gigabytes and half a minute inside gumbo.
std::string reopenedFormattingPage() {
    std::string html = "<div>";
    for (int i = 0; i < 2500; ++i) html += "<b a=" + std::to_string(i) + ">";
    return html + "</div>" + repeat("<div>x</div>", 2490);
}

// One start tag with tens of thousands of attributes: gumbo compares each name with all before it.
std::string attributeFloodPage(int count) {
    std::string html = "<p";
    for (int i = 0; i < count; ++i) html += " a" + std::to_string(i);
    return html + ">";
}

ParseLimits onlyTreeBudgets() {
    ParseLimits limits;
    limits.maxRebuiltElements = std::numeric_limits<std::uint64_t>::max();
    limits.maxStackScans = std::numeric_limits<std::uint64_t>::max();
    return limits;
}

TEST(ParseLookupHtml, ReopenedFormattingElementsAreRefusedBeforeParsing) {
    const std::string html = reopenedFormattingPage();
    ASSERT_LT(html.size(), 55000u);
    LookupResult r;
    ASSERT_TRUE(parseWithin(html, std::chrono::seconds(60), r)) << "the parse ran away";
    ParseStats stats;
    stats.peakTreeBytes = 1;
    r = parseLookupHtml(html, ParseLimits{}, &stats);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Response has too many elements");
    EXPECT_EQ(classifyStatus(r, 0), kVerdictFailed);
    EXPECT_EQ(stats.peakTreeBytes, 0u) << "gumbo ran";
}

// Pages under the size and start-tag caps on which gumbo spends minutes scanning its element stack
// without building much: each is refused before gumbo runs.
TEST(ParseLookupHtml, PagesThatWouldScanTheStackForMinutesAreRefused) {
    const std::string deep = repeat("<span>", 4000);
    const struct Case {
        const char* name;
        std::string html;
        const char* error;
    } cases[] = {
        {"reopened formatting elements", reopenedFormattingPage(), "Response has too many elements"},
        {"text under an open formatting element", deep + "<b>" + std::string(200000, 'x'), "Response too complex to parse"},
        {"unmatched end tags", deep + repeat("</q>", 100000), "Response too complex to parse"},
        // gumbo keeps the b listed past its end tag: nine blocks exceed the adoption agency's rounds,
        // and a table takes it out of scope.
        {"formatting element kept by blocks", deep + "<b>" + repeat("<div>", 9) + "</b>" + std::string(200000, 'x'),
         "Response too complex to parse"},
        {"formatting element kept by a table", deep + "<b><table></b></table>" + std::string(200000, 'x'),
         "Response too complex to parse"},
    };
    for (const auto& c : cases) {
        ASSERT_LT(c.html.size(), kMaxAnswerBytes) << c.name;
        LookupResult r;
        ASSERT_TRUE(parseWithin(c.html, std::chrono::seconds(60), r)) << c.name << ": the parse ran away";
        ParseStats stats;
        r = parseLookupHtml(c.html, ParseLimits{}, &stats);
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.error, c.error) << c.name;
        EXPECT_EQ(classifyStatus(r, 0), kVerdictFailed) << c.name;
        EXPECT_EQ(stats.peakTreeBytes, 0u) << c.name << ": gumbo ran";
    }
}

// Whatever the count before parsing lets through, gumbo's memory stays within its budget: the
// parse is abandoned inside gumbo's allocator and all it held is freed.
TEST(ParseLookupHtml, GumboMemoryStaysWithinItsBudget) {
    ParseLimits limits = onlyTreeBudgets();
    limits.maxTreeBytes = 16u * 1024u * 1024u;
    ParseStats stats;
    const LookupResult r = parseLookupHtml(reopenedFormattingPage(), limits, &stats);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Response needs too much memory to parse");
    EXPECT_EQ(classifyStatus(r, 0), kVerdictFailed);
    EXPECT_GT(stats.peakTreeBytes, limits.maxTreeBytes / 2);
    EXPECT_LE(stats.peakTreeBytes, limits.maxTreeBytes);
    // The next parse starts afresh.
    ParseStats card;
    const LookupResult full = parseLookupHtml(fixture("card_full.html"), limits, &card);
    EXPECT_TRUE(full.ok) << full.error;
    EXPECT_GT(card.peakTreeBytes, 0u);
}

// The attribute flood builds little but takes gumbo minutes of CPU; the CPU budget ends it.
TEST(ParseLookupHtml, GumboCpuTimeStaysWithinItsBudget) {
    const std::string html = attributeFloodPage(80000);
    ASSERT_LT(html.size(), kMaxAnswerBytes);
    ParseLimits limits = onlyTreeBudgets();
    limits.maxTreeCpu = std::chrono::milliseconds(200);
    LookupResult r;
    ASSERT_TRUE(parseWithin(html, std::chrono::seconds(120), r, limits)) << "the parse ran away";
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Response too complex to parse");
}

std::vector<std::string> giisFixtureNames() {
    std::vector<std::string> names;
    const std::string dir = std::string(TARVEL_FIXTURES_DIR) + "/giis";
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
    EXPECT_TRUE(d) << dir;
    if (!d) return names;
    while (const dirent* e = readdir(d.get())) {
        const std::string name = e->d_name;
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".html") == 0) names.push_back(name);
    }
    return names;
}

// Cards, and a card in sloppier markup than the register's (icons left open, links around blocks),
// read the same with every bound four times tighter.
TEST(ParseLookupHtml, RegisterCardsStayFarInsideTheBounds) {
    ParseLimits tight;
    tight.maxRebuiltElements /= 4;
    tight.maxStackScans /= 4;
    tight.maxTreeBytes /= 4;
    tight.maxTreeCpu /= 4;
    std::vector<std::pair<std::string, std::string>> pages;
    for (const std::string& name : giisFixtureNames()) pages.emplace_back(name, fixture(name));
    ASSERT_GE(pages.size(), 7u);
    std::string sloppy = "<div class=\"status-button\"><span class=\"status-button__text\">Продано</span></div>";
    for (int i = 0; i < 100; ++i) {
        sloppy += "<a href=\"/item/" + std::to_string(i) + "\"><div class=\"row\"><span class=\"me-1\">Свойство:</span>"
                  "<i class=\"icon icon-" + std::to_string(i) + "\"> текст <b>жирный</b> текст</div></a>";
    }
    pages.emplace_back("sloppy card", sloppy);
    for (const auto& [name, html] : pages) {
        const LookupResult normal = parseLookupHtml(html);
        const LookupResult narrow = parseLookupHtml(html, tight);
        EXPECT_EQ(narrow.ok, normal.ok) << name;
        EXPECT_EQ(narrow.error, normal.error) << name;
        EXPECT_EQ(narrow.itemName, normal.itemName) << name;
        EXPECT_EQ(narrow.statusText, normal.statusText) << name;
        EXPECT_TRUE(normal.ok || normal.error == kNotFound) << name << ": " << normal.error;
    }
    EXPECT_EQ(parseLookupHtml(sloppy, tight).statusText, "Продано");
}

}  // namespace
}  // namespace giis
}  // namespace tarvel
