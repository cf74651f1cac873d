#include "platform/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/random_testing.h"

namespace tarvel::platform {
namespace {

TEST(OsRandomBytes, SizesAndNullBuffers) {
    EXPECT_TRUE(osRandomBytes(nullptr, 0));
    std::uint8_t untouched[4] = {1, 2, 3, 4};
    EXPECT_TRUE(osRandomBytes(untouched, 0));
    EXPECT_EQ(untouched[3], 4);
    EXPECT_FALSE(osRandomBytes(nullptr, 4));
}

TEST(OsRandomBytes, FillsLargeBuffersWithFreshBytes) {
    // Large requests come back from getrandom in several pieces.
    std::vector<std::uint8_t> a(4 << 20), b(4 << 20);
    ASSERT_TRUE(osRandomBytes(a.data(), a.size()));
    ASSERT_TRUE(osRandomBytes(b.data(), b.size()));
    EXPECT_NE(a, b);
    // The tail is filled too: 4 KiB of zeros from a working generator would be absurd.
    EXPECT_TRUE(std::any_of(a.end() - 4096, a.end(), [](std::uint8_t v) { return v != 0; }));
}

TEST(OsRandomBytes, FailureLeavesAZeroBuffer) {
    std::vector<std::uint8_t> buffer(64, 0xaa);
    simulateRandomFailure(true);
    EXPECT_FALSE(osRandomBytes(buffer.data(), buffer.size()));
    simulateRandomFailure(false);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t v) { return v == 0; }));
}

}  // namespace
}  // namespace tarvel::platform
