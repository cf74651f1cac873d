/*
 * Checks the conversion between UTF-8 text and file paths, and the resolving of relative paths
 * against a remembered start folder. The start folder and the working folder belong to the whole
 * process, so the second test has to put both back before it ends.
 */
#include "core/paths.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>

namespace tarvel {
namespace {

TEST(Paths, Utf8RoundTripAndRefusals) {
    const std::string cyrillic = "/tmp/\xd0\x9f\xd1\x80\xd0\xbe\xd1\x84\xd0\xb8\xd0\xbb\xd1\x8c";
    EXPECT_EQ(pathToUtf8(pathFromUtf8(cyrillic)), cyrillic);
    EXPECT_EQ(pathToUtf8(std::filesystem::path()), "");
    // In order: a byte that UTF-8 never uses, an overlong slash, a surrogate half, a sequence cut
    // short, and a code point above U+10FFFF.
    for (const std::string& bad : {std::string("a\xff"), std::string("\xc0\xaf"), std::string("\xed\xa0\x80"),
                                  std::string("\xe2\x82"), std::string("\xf4\x90\x80\x80")}) {
        EXPECT_FALSE(isValidUtf8(bad));
        try {
            pathFromUtf8(bad);
            FAIL() << "accepted";
        } catch (const std::filesystem::filesystem_error& e) {
            EXPECT_NE(std::string(e.what()).find("Cannot convert character sequence"), std::string::npos);
            EXPECT_EQ(e.code(), std::errc::illegal_byte_sequence);
        }
        EXPECT_THROW(pathToUtf8(std::filesystem::path(bad)), std::filesystem::filesystem_error);
    }
    // The explicit length keeps the zero byte inside the string; without it the text would end
    // after "a".
    EXPECT_THROW(pathFromUtf8(std::string("a\0b", 3)), std::filesystem::filesystem_error);
}

// Once the start folder is remembered, a relative path means that folder whatever the working folder
// has become; absolute and empty paths stay as they are.
TEST(Paths, ARelativePathIsTakenFromTheRememberedStartFolder) {
    namespace fs = std::filesystem;
    const fs::path before = fs::current_path();
    // mkdtemp writes the final name over the X characters, so it needs a buffer that can be
    // changed.
    std::string pattern = (fs::temp_directory_path() / "paths-start-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path started = pattern;
    fs::create_directories(started / "later");

    fs::current_path(started);
    rememberStartFolder();
    fs::current_path(started / "later");
    EXPECT_EQ(startFolder(), started.string());
    EXPECT_EQ(fromStartFolder("res.txt"), (started / "res.txt").string());
    // The ".." stays in the result: the parts are joined, not normalised.
    EXPECT_EQ(fromStartFolder("../clips/a.avi"), (started / "../clips/a.avi").string());
    EXPECT_EQ(fromStartFolder("/abs/a.avi"), "/abs/a.avi");
    EXPECT_EQ(fromStartFolder(""), "");

    // The rest of this program starts where it was started.
    fs::current_path(before);
    rememberStartFolder();
    fs::remove_all(started);
    EXPECT_EQ(startFolder(), before.string());
}

}  // namespace
}  // namespace tarvel
