#include "core/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tarvel {
namespace {

TEST(Log, PrefixIsLocalTimeToTheMillisecond) {
    testing::internal::CaptureStderr();
    logf("[test] value=%d %s\n", 42, "%s stays text");
    logf("no newline ");
    logf("continues\n");
    const std::string out = testing::internal::GetCapturedStderr();
    const std::regex line(R"(\[\d\d:\d\d:\d\d\.\d{3}\] \[test\] value=42 %s stays text
\[\d\d:\d\d:\d\d\.\d{3}\] no newline \[\d\d:\d\d:\d\d\.\d{3}\] continues
)");
    EXPECT_TRUE(std::regex_match(out, line)) << out;
}

TEST(Log, ConcurrentLinesNeverInterleave) {
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) logf("[thread %d] line %d of a message long enough to split\n", t, i);
        });
    }
    for (auto& th : threads) th.join();
    std::istringstream out(testing::internal::GetCapturedStderr());
    const std::regex whole(R"(\[\d\d:\d\d:\d\d\.\d{3}\] \[thread \d\] line \d+ of a message long enough to split)");
    int count = 0;
    for (std::string line; std::getline(out, line); ++count) ASSERT_TRUE(std::regex_match(line, whole)) << line;
    EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace tarvel
