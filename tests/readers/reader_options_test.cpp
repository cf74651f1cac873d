// The readers' options come from the settings a person wrote: each takes only a value its type holds.

#include "readers/reader_options.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tarvel::pipeline {
namespace {

using nlohmann::json;

TEST(ReaderOptions, NumbersTakeOnlyWhatTheirTypeHolds) {
    const struct {
        json value;
        float asFloat;
        std::int32_t asInt;
    } cases[] = {
        {json(0.5), 0.5f, 0},         {json(7), 7.f, 7},
        {json(1e300), 0.25f, 2147483647},  // no float holds it; an int is clamped
        {json(-1e300), 0.25f, -2147483647 - 1},
        {json(3.4e38), 3.4e38f, 2147483647}, {json("0.5"), 0.25f, 9},
    };
    for (const auto& c : cases) {
        const json options{{"k", c.value}};
        EXPECT_EQ(readFloatOption(options, "k", 0.25f), c.asFloat) << c.value;
        EXPECT_EQ(readIntOption(options, "k", 9), c.asInt) << c.value;
    }
    EXPECT_EQ(readFloatOption(json{{"other", 1}}, "k", 0.25f), 0.25f);
    EXPECT_EQ(readFloatOption(json::array(), "k", 0.25f), 0.25f);
}

}  // namespace
}  // namespace tarvel::pipeline
