/*
 * Pins down how JSON values turn into C++ values. The keyed readers take an object, a key and a
 * fallback, while the number converters take the value itself and return an optional that is empty
 * when the conversion is refused. Most checks are tables: a row holds one JSON value with its
 * expected results, and a loop runs the readers over the rows, printing the value's JSON text on
 * failure. The edge rows sit on both sides of a type's limits, because that is where a wrong range
 * check would show as a wrapped or saturated number.
 */
#include "core/json_read.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace tarvel {
namespace {

using json = nlohmann::json;

// The fallback is -7, which no successful row produces, so a result of -7 shows that the fallback
// was taken. Text is not parsed: "2" counts as no number.
TEST(JsonRead, IntReaderIsLenient) {
    struct Case {
        json value;
        std::int32_t expected;
    };
    // Integers and doubles differ once they leave the range. An integer keeps its low 32 bits, so
    // 2^32 gives 0, while a double such as 3e9 or -3e9 gives the smallest int32 whatever its sign.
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
    // An array has no keys; the reader answers with the fallback instead of throwing.
    EXPECT_EQ(jsonInt(json::array({1, 2}), "k", -7), -7);
}

TEST(JsonRead, NumbersAsATypeThatCanHoldThem) {
    using I = std::numeric_limits<std::int32_t>;
    using O = std::optional<std::int32_t>;
    const O none;
    struct Case {
        json value;
        // The three results go from strict to lenient: exact wants the value unchanged, truncated
        // drops the fraction and then wants it in range, clamped drops the fraction and moves an
        // outlier to the nearest limit. Booleans, text, null and NaN give nothing in all three.
        O exact, truncated, clamped;
    };
    // Truncation comes before the range check: 2147483647.5 becomes 2147483647 and fits, so only
    // the exact reader refuses it. 2147483648.0 is still one too large, so only the clamped reader
    // answers, with the maximum.
    const Case cases[] = {
        {json(600), 600, 600, 600},
        {json(600.0), 600, 600, 600},
        {json(2.9), none, 2, 2},
        {json(-2.9), none, -2, -2},
        {json(2147483647.0), I::max(), I::max(), I::max()},
        {json(2147483647.5), none, I::max(), I::max()},
        {json(-2147483648.0), I::min(), I::min(), I::min()},
        {json(-2147483648.5), none, I::min(), I::min()},
        {json(2147483648.0), none, none, I::max()},
        {json(19e9), none, none, I::max()},
        {json(-3e9), none, none, I::min()},
        {json(1e300), none, none, I::max()},
        {json(-1e300), none, none, I::min()},
        {json(std::int64_t{2147483648}), none, none, I::max()},
        {json(std::int64_t{-2147483649}), none, none, I::min()},
        {json(18446744073709551615u), none, none, I::max()},
        {json(std::nan("")), none, none, none},
        {json(true), none, none, none},
        {json("1"), none, none, none},
        {json(nullptr), none, none, none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(jsonNumberAs<std::int32_t>(c.value), c.exact) << c.value.dump();
        EXPECT_EQ(jsonNumberTruncatedAs<std::int32_t>(c.value), c.truncated) << c.value.dump();
        EXPECT_EQ(jsonNumberClampedAs<std::int32_t>(c.value), c.clamped) << c.value.dump();
    }

    // 2^63 as a double is one past the largest 64-bit integer; -2^63 is the smallest.
    EXPECT_EQ(jsonNumberAs<std::int64_t>(json(9223372036854775808.0)), std::nullopt);
    EXPECT_EQ(jsonNumberClampedAs<std::int64_t>(json(9223372036854775808.0)), INT64_MAX);
    EXPECT_EQ(jsonNumberAs<std::int64_t>(json(-9223372036854775808.0)), INT64_MIN);
    EXPECT_EQ(jsonNumberAs<std::uint64_t>(json(18446744073709551616.0)), std::nullopt);
    EXPECT_EQ(jsonNumberAs<std::uint32_t>(json(-1)), std::nullopt);
    EXPECT_EQ(jsonNumberClampedAs<std::uint32_t>(json(-1)), 0u);
    // Truncation goes toward zero, so -0.5 becomes 0 and an unsigned type can hold it.
    EXPECT_EQ(jsonNumberTruncatedAs<std::uint32_t>(json(-0.5)), 0u);
    EXPECT_EQ(jsonNumberAs<float>(json(1e300)), std::nullopt);
    // The lower limit of a floating type is lowest(); min() would be its smallest positive normal
    // value.
    EXPECT_EQ(jsonNumberClampedAs<float>(json(-1e300)), std::numeric_limits<float>::lowest());
    EXPECT_EQ(jsonNumberAs<double>(json(1e300)), 1e300);
    // A double cannot hold 2^64-1; both sides round to 2^64. For a floating target, then, the
    // exact reader accepts rounding and refuses only what is out of range.
    EXPECT_EQ(jsonNumberAs<double>(json(18446744073709551615u)), 18446744073709551615.0);
}

// The edges of the 64-bit types, where no wider type stands behind a check: a negative number read
// as unsigned must not wrap to 2^64-1, and an unsigned number past the signed range must not wrap
// to a negative one.
template <typename T>
struct WideCase {
    json value;
    std::optional<T> exact, truncated, clamped;
};

// Callers must name T, since it cannot be deduced from a braced list of rows.
template <typename T>
void expectWideCases(const std::vector<WideCase<T>>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(jsonNumberAs<T>(c.value), c.exact) << c.value.dump();
        EXPECT_EQ(jsonNumberTruncatedAs<T>(c.value), c.truncated) << c.value.dump();
        EXPECT_EQ(jsonNumberClampedAs<T>(c.value), c.clamped) << c.value.dump();
    }
}

TEST(JsonRead, SixtyFourBitBoundaries) {
    using U = std::numeric_limits<std::uint64_t>;
    using S = std::numeric_limits<std::int64_t>;
    const std::optional<std::uint64_t> noU;
    const std::optional<std::int64_t> noS;
    expectWideCases<std::uint64_t>({
        {json(-1), noU, noU, 0u},
        {json(S::min()), noU, noU, 0u},
        {json(-1.0), noU, noU, 0u},
        {json(-0.5), noU, 0u, 0u},
        {json(0), 0u, 0u, 0u},
        {json(S::max()), std::uint64_t{9223372036854775807u}, std::uint64_t{9223372036854775807u},
         std::uint64_t{9223372036854775807u}},
        {json(U::max()), U::max(), U::max(), U::max()},
        {json(18446744073709549568.0), std::uint64_t{18446744073709549568u}, std::uint64_t{18446744073709549568u},
         std::uint64_t{18446744073709549568u}},  // the largest double below 2^64
        {json(18446744073709551616.0), noU, noU, U::max()},
        {json(true), noU, noU, noU},
    });
    // Near 2^63 the rows come as unsigned integers and as doubles, because each kind needs its own
    // check. 2^63 as an unsigned number is one past the signed maximum and must clamp to it.
    expectWideCases<std::int64_t>({
        {json(S::min()), S::min(), S::min(), S::min()},
        {json(S::max()), S::max(), S::max(), S::max()},
        {json(std::uint64_t{9223372036854775808u}), noS, noS, S::max()},
        {json(U::max()), noS, noS, S::max()},
        {json(-9223372036854775808.0), S::min(), S::min(), S::min()},
        {json(-9223372036854777856.0), noS, noS, S::min()},  // the next double below -2^63
        {json(9223372036854775808.0), noS, noS, S::max()},
        {json(-1), std::int64_t{-1}, std::int64_t{-1}, std::int64_t{-1}},
    });
}

TEST(JsonRead, OtherReadersTakeOnlyTheirTypes) {
    // The integer 1 stands beside a real boolean, and null beside a missing key, to show that
    // neither pair is confused: 1 is refused as a boolean, and null gives the fallback just as an
    // absent key does.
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
    // This reader takes no fallback; a value of another type yields an empty object.
    EXPECT_EQ(jsonObject(j, "s"), json::object());
    EXPECT_EQ(jsonObject(json{{"o", {{"x", 1}}}}, "o"), (json{{"x", 1}}));
}

}  // namespace
}  // namespace tarvel
