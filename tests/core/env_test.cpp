/*
 * Pins down two ways of reading a switch from text. The general one trims whitespace and ignores
 * case, and takes only empty text, "0", "false" and "no" as off. The stricter one looks at the
 * text untrimmed.
 */
#include "core/env.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tarvel {
namespace {

TEST(EnvFlag, TruthTable) {
    struct Case {
        const char* value;
        bool expected;
    };
    const Case cases[] = {
        {nullptr, false}, {"", false},      {"  \t ", false},   {"0", false},  {" FALSE ", false},
        {"No", false},    {"\tno\r\n", false}, {"1", true},     {"true", true}, {"yes", true},
        {"00", true},     {"0 0", true},    {"nope", true},     {"off", true}, {"2", true},
        {"\xd0\xb4\xd0\xb0", true},  // non-ASCII bytes are content
    };
    for (const auto& c : cases)
        EXPECT_EQ(envFlag(c.value), c.expected) << '"' << (c.value ? c.value : "(null)") << '"';
}

// The results follow the first character: "0yes" is off because it starts with 0, while " 0" and
// "no" are on.
TEST(EnvFlag, NotZeroReading) {
    EXPECT_FALSE(envFlagNotZero(nullptr));
    EXPECT_FALSE(envFlagNotZero(""));
    EXPECT_FALSE(envFlagNotZero("0"));
    EXPECT_FALSE(envFlagNotZero("0yes"));
    EXPECT_TRUE(envFlagNotZero("1"));
    EXPECT_TRUE(envFlagNotZero("no"));
    EXPECT_TRUE(envFlagNotZero(" 0"));
}

TEST(EnvFlag, ReadsTheNamedVariable) {
    ::setenv("TARVEL_TEST_SWITCH", " Yes ", 1);
    EXPECT_TRUE(envFlagNamed("TARVEL_TEST_SWITCH"));
    ::setenv("TARVEL_TEST_SWITCH", "no", 1);
    EXPECT_FALSE(envFlagNamed("TARVEL_TEST_SWITCH"));
    ::unsetenv("TARVEL_TEST_SWITCH");
    // A variable that is not set reads as off, like the null pointer in the table.
    EXPECT_FALSE(envFlagNamed("TARVEL_TEST_SWITCH"));
}

}  // namespace
}  // namespace tarvel
