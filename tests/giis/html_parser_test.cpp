#include "giis/html_parser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tarvel {
namespace giis {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string fixture(const std::string& name) {
    std::ifstream in(std::string(TARVEL_FIXTURES_DIR) + "/giis/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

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
    EXPECT_EQ(classifyStatus(r, 0), 4);
    EXPECT_EQ(classifyStatus(r, 1), 4);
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
bool parseWithin(const std::string& html, std::chrono::seconds limit, LookupResult& out) {
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        LookupResult result;
    };
    auto shared = std::make_shared<Shared>();
    std::thread([shared, html] {
        LookupResult r = parseLookupHtml(html);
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

}  // namespace
}  // namespace giis
}  // namespace tarvel
