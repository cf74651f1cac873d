#include "core/json_parse.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "kit/deep_json.h"

namespace tarvel {
namespace {

using json = nlohmann::json;

TEST(JsonParse, ReadsWhatTheLibraryReads) {
    const char* texts[] = {
        "{}", "[]", "0", "-1", "18446744073709551615", "-9223372036854775808", "2.5", "\"\\u00e9t\\u00e9\"", "null",
        "true", R"({"a":[1,{"b":null}],"c":"d","a":2})", "\xEF\xBB\xBF{\"bom\":1}", " [ 1 , 2 ] \n",
        R"({"":{"":{"":[[[]]]}}})",
    };
    for (const char* text : texts) {
        json value;
        std::string error;
        ASSERT_TRUE(parseJson(text, value, &error)) << text << ": " << error;
        EXPECT_EQ(value, json::parse(text)) << text;
        EXPECT_EQ(parseJsonOrThrow(text), json::parse(text)) << text;
    }
}

TEST(JsonParse, RefusesWhatTheLibraryRefuses) {
    const char* texts[] = {"", "   ", "{", "[1,]", "{\"a\" 1}", "// c\n{}", "{} x", "1e400", "\"\xff\"", "nul"};
    for (const char* text : texts) {
        json value = json::object();
        std::string error;
        EXPECT_FALSE(parseJson(text, value, &error)) << text;
        EXPECT_TRUE(value.is_discarded()) << text;
        EXPECT_FALSE(error.empty()) << text;
        EXPECT_THROW(parseJsonOrThrow(text), json::exception) << text;
    }
    // A number past the double range is the library's out-of-range error, as json::parse throws it.
    EXPECT_THROW(parseJsonOrThrow("[1e400]"), json::out_of_range);
    EXPECT_THROW(parseJsonOrThrow("[1,"), json::parse_error);
}

TEST(JsonParse, TextAfterTheFirstValueIsIgnoredOnlyWhenAsked) {
    json value;
    EXPECT_FALSE(parseJson("{\"a\":1} trailing", value));
    ASSERT_TRUE(parseJson("{\"a\":1} trailing", value, nullptr, JsonTail::Ignored));
    EXPECT_EQ(value, (json{{"a", 1}}));
    EXPECT_EQ(parseJsonOrThrow("[2]]]", JsonTail::Ignored), json::array({2}));
}

TEST(JsonParse, NestingIsTakenUpToTheBoundAndRefusedPastIt) {
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {testkit::nestedArrays(kJsonMaxDepth), true},
        {testkit::nestedArrays(kJsonMaxDepth + 1), false},
        {testkit::nestedObjects(kJsonMaxDepth), true},
        {testkit::nestedObjects(kJsonMaxDepth + 1), false},
        {"{\"k\":" + testkit::nestedArrays(kJsonMaxDepth - 1) + "}", true},
        {"{\"k\":" + testkit::nestedArrays(kJsonMaxDepth) + "}", false},
        {testkit::nestedArrays(100000), false},
        {testkit::nestedObjects(60000), false},
    };
    for (const auto& c : cases) {
        json value;
        std::string error;
        EXPECT_EQ(parseJson(c.text, value, &error), c.ok) << c.text.size() << " bytes";
        if (c.ok) continue;
        EXPECT_TRUE(value.is_discarded());
        EXPECT_NE(error.find("nesting deeper than 64 levels"), std::string::npos) << error;
        EXPECT_THROW(parseJsonOrThrow(c.text), json::parse_error);
    }
    // Many shallow members are no depth.
    std::string wide = "[";
    for (int i = 0; i < 20000; ++i) wide += i == 0 ? "[[1]]" : ",[[1]]";
    wide += "]";
    json value;
    ASSERT_TRUE(parseJson(wide, value));
    EXPECT_EQ(value.size(), 20000u);
}

// The refusal comes while the text is read, at the first level past the bound: a deep text that is
// also broken at its very end is refused for its depth, so the parse never got there, and a
// hundred thousand levels take no time.
TEST(JsonParse, DeepTextIsRefusedBeforeItsEnd) {
    const auto started = std::chrono::steady_clock::now();
    std::string text = testkit::nestedArrays(100000);
    text.back() = '}';
    std::string error;
    json value;
    EXPECT_FALSE(parseJson(text, value, &error));
    EXPECT_NE(error.find("nesting deeper than"), std::string::npos) << error;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
}  // namespace tarvel
