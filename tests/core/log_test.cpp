/*
 * Checks the text that logf writes by capturing standard error and peeling off the time prefixes.
 * Both tests pass the output through stripPrefixes, which also verifies the shape of a prefix, and
 * then compare what remains. Messages here begin with "[t" when they carry a tag of their own,
 * since the helper relies on that to tell a tag from a time.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tarvel {
namespace {

// Removes every "[HH:MM:SS.mmm] " prefix; false when a bracket opens something else.
bool stripPrefixes(const std::string& text, std::string& rest) {
    // A '#' stands for one decimal digit and other characters must match as they are; the whole
    // prefix is 15 characters.
    static const std::string shape = "[##:##:##.###] ";
    rest.clear();
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '[' || text.compare(i, 2, "[t") == 0) {
            rest += text[i++];
            continue;
        }
        if (i + shape.size() > text.size()) return false;
        for (std::size_t k = 0; k < shape.size(); ++k) {
            const char c = text[i + k];
            if (shape[k] == '#' ? !(c >= '0' && c <= '9') : c != shape[k]) return false;
        }
        i += shape.size();
    }
    return true;
}

TEST(Log, PrefixIsLocalTimeToTheMillisecond) {
    testing::internal::CaptureStderr();
    // The second argument contains a format mark to show that arguments are printed as plain text.
    logf("[test] value=%d %s\n", 42, "%s stays text");
    logf("no newline ");
    logf("continues\n");
    const std::string out = testing::internal::GetCapturedStderr();
    std::string rest;
    ASSERT_TRUE(stripPrefixes(out, rest)) << out;
    EXPECT_EQ(rest, "[test] value=42 %s stays text\nno newline continues\n");
    EXPECT_EQ(out[0], '[');
    // Each call writes its own prefix, even in the middle of a line. The second line starts one
    // past the newline and its ']' is 13 further on, hence 14.
    EXPECT_EQ(out.find("] no newline ["), out.find('\n') + 14);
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
    // The capture is read only after the joins, when no thread can still be writing.
    std::istringstream out(testing::internal::GetCapturedStderr());
    int count = 0;
    for (std::string line; std::getline(out, line); ++count) {
        std::string rest;
        ASSERT_TRUE(stripPrefixes(line, rest)) << line;
        ASSERT_EQ(line.size(), rest.size() + 15) << line;  // exactly one prefix, at the start
        ASSERT_EQ(rest.compare(0, 8, "[thread "), 0) << line;
        ASSERT_NE(rest.find(" of a message long enough to split"), std::string::npos) << line;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace tarvel
