#include "core/json_read.h"

#include <gtest/gtest.h>

#include <limits>

namespace tarvel {
namespace {

using json = nlohmann::json;

TEST(JsonRead, IntReaderIsLenient) {
    struct Case {
        json value;
        std::int32_t expected;
    };
    const Case cases[] = {
        {json("2"), -7},
        {json(2.9), 2},
        {json(-2.9), -2},
        {json(true), 1},
        {json(false), 0},
        {json(4294967295u), -1},        // low 32 bits of the unsigned number
        {json(std::int64_t(1) << 32), 0},
        {json(3e9), std::numeric_limits<std::int32_t>::min()},  // out of range after truncation
        {json(-3e9), std::numeric_limits<std::int32_t>::min()},
        {json(nullptr), -7},
        {json::array({1}), -7},
    };
    for (const auto& c : cases) EXPECT_EQ(jsonInt(json{{"k", c.value}}, "k", -7), c.expected) << c.value.dump();
    EXPECT_EQ(jsonInt(json{{"K", 5}}, "k", -7), -7);  // keys are case-sensitive
    EXPECT_EQ(jsonInt(json::array({1, 2}), "k", -7), -7);
}

TEST(JsonRead, OtherReadersTakeOnlyTheirTypes) {
    const json j = {{"s", "text"}, {"b", true}, {"i", 2}, {"d", 2.5}, {"n", nullptr}, {"one", 1}};
    EXPECT_EQ(jsonString(j, "s", "fb"), "text");
    EXPECT_EQ(jsonString(j, "i", "fb"), "fb");
    EXPECT_EQ(jsonString(j, "n", "fb"), "fb");
    EXPECT_EQ(jsonString(j, "missing", "fb"), "fb");
    EXPECT_TRUE(jsonBool(j, "b", false));
    EXPECT_FALSE(jsonBool(j, "one", false));  // a number is no boolean
    EXPECT_DOUBLE_EQ(jsonDouble(j, "i", 1.0), 2.0);
    EXPECT_DOUBLE_EQ(jsonDouble(j, "d", 1.0), 2.5);
    EXPECT_DOUBLE_EQ(jsonDouble(j, "b", 1.0), 1.0);
    EXPECT_EQ(jsonObject(j, "s"), json::object());
    EXPECT_EQ(jsonObject(json{{"o", {{"x", 1}}}}, "o"), (json{{"x", 1}}));
}

}  // namespace
}  // namespace tarvel
