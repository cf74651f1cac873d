#include "giis/log_text.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace tarvel {
namespace giis {
namespace {

// Strict UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF), written out here so the
// check does not lean on the code under test.
bool isValidUtf8(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        unsigned cp = 0;
        unsigned min = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2, cp = c & 0x1F, min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3, cp = c & 0x0F, min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4, cp = c & 0x07, min = 0x10000;
        } else {
            return false;
        }
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const unsigned char t = static_cast<unsigned char>(s[i + k]);
            if ((t & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (t & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// For valid text: the longest prefix of at most maxBytes that is itself valid, i.e. the longest
// prefix of whole characters.
std::string longestWholePrefix(const std::string& text, std::size_t maxBytes) {
    for (std::size_t k = std::min(text.size(), maxBytes);; --k) {
        if (isValidUtf8(text.substr(0, k))) return text.substr(0, k);
    }
}

const std::string kCyrillic = "Привет";          // 2 bytes a letter
const std::string kEllipsis = "a\xE2\x80\xA6" "b";  // U+2026, 3 bytes
const std::string kEmoji = "x\xF0\x9F\x98\x80y";    // U+1F600, 4 bytes

struct CutCase {
    const char* label;
    std::string text;
    std::size_t maxBytes;
    std::string expected;  // as logged
};

TEST(EscapeForLog, CutsOnlyBetweenWholeCharacters) {
    const CutCase cases[] = {
        {"Cyrillic, odd cut", kCyrillic, 5, "Пр"},
        {"Cyrillic, even cut", kCyrillic, 6, "При"},
        {"Cyrillic, one byte", kCyrillic, 1, ""},
        {"Cyrillic, nothing", kCyrillic, 0, ""},
        {"3-byte char, first byte fits", kEllipsis, 2, "a"},
        {"3-byte char, two bytes fit", kEllipsis, 3, "a"},
        {"3-byte char fits whole", kEllipsis, 4, "a\xE2\x80\xA6"},
        {"4-byte char, one byte fits", kEmoji, 2, "x"},
        {"4-byte char, three bytes fit", kEmoji, 4, "x"},
        {"4-byte char fits whole", kEmoji, 5, "x\xF0\x9F\x98\x80"},
        {"ASCII", "hello world", 5, "hello"},
        {"limit equals the text", kCyrillic, kCyrillic.size(), kCyrillic},
        {"limit beyond the text", kCyrillic + kEllipsis + kEmoji, 200, kCyrillic + kEllipsis + kEmoji},
        {"no limit", kCyrillic + kEmoji, std::string::npos, kCyrillic + kEmoji},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string got = escapeForLog(c.text, c.maxBytes);
        EXPECT_EQ(got, c.expected);
        EXPECT_TRUE(isValidUtf8(got));
        EXPECT_EQ(got, longestWholePrefix(c.text, c.maxBytes));
    }
}

// Every limit over text that mixes characters of each length: the result is always the longest
// whole-character prefix, so the log line built from it stays UTF-8.
TEST(EscapeForLog, EveryLimitKeepsTheLongestWholeCharacterPrefix) {
    const std::string text = "Код: " + kEllipsis + " " + kEmoji + " ёж" + "\xF0\x9F\x92\x8D";
    ASSERT_TRUE(isValidUtf8(text));
    for (std::size_t limit = 0; limit <= text.size() + 1; ++limit) {
        SCOPED_TRACE(limit);
        const std::string got = escapeForLog(text, limit);
        EXPECT_TRUE(isValidUtf8(got));
        EXPECT_EQ(got, longestWholePrefix(text, limit));
    }
}

TEST(EscapeForLog, ControlCharactersAndBackslashStayEscapedAroundACut) {
    const CutCase cases[] = {
        {"line feed and backslash", "a\\b\nc", std::string::npos, "a\\x5Cb\\x0Ac"},
        {"escape then a split letter", "\x1bПр", 4, "\\x1BП"},
        {"delete then a split 3-byte char", "\x7f\xE2\x80\xA6", 3, "\\x7F"},
        {"control after Cyrillic, cut past it", "Пр\r\n", 5, "Пр\\x0D"},
        {"backslash is the last byte kept", "Пр\\" + kEmoji, 7, "Пр\\x5Cx"},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string got = escapeForLog(c.text, c.maxBytes);
        EXPECT_EQ(got, c.expected);
        EXPECT_TRUE(isValidUtf8(got));
    }
}

// Bytes that are not UTF-8 (an answer in windows-1251, a stray or cut byte, an overlong form, a
// surrogate) are written as \xNN, like control bytes, so the log line stays UTF-8; a cut counts the
// answer's bytes and still never splits a real character.
TEST(EscapeForLog, BytesThatAreNotUtf8AreEscaped) {
    const CutCase cases[] = {
        {"windows-1251 text", "\xC8\xE7\xE4\xE5\xEB\xE8\xE5 ok", std::string::npos,
         "\\xC8\\xE7\\xE4\\xE5\\xEB\\xE8\\xE5 ok"},
        {"windows-1251 among UTF-8", "Код \xEA\xEE\xE4", std::string::npos, "Код \\xEA\\xEE\\xE4"},
        {"only continuation bytes, cut", "\x80\x80\x80\x80\x80\x80", 4, "\\x80\\x80\\x80\\x80"},
        {"continuations after a whole char", "\xD0\x9F\x80\x80\x80", 4, "П\\x80\\x80"},
        {"lone lead byte before ASCII", "a\xE2" "bc", 2, "a\\xE2"},
        {"bytes UTF-8 never uses", "\xFF\xFE\xF8\x80" "ab", 4, "\\xFF\\xFE\\xF8\\x80"},
        {"text that ends inside a char", "ab\xD0", std::string::npos, "ab\\xD0"},
        {"overlong slash", "\xC0\xAF", std::string::npos, "\\xC0\\xAF"},
        {"overlong three bytes", "\xE0\x80\xAF", std::string::npos, "\\xE0\\x80\\xAF"},
        {"surrogate", "\xED\xA0\x80", std::string::npos, "\\xED\\xA0\\x80"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", std::string::npos, "\\xF4\\x90\\x80\\x80"},
        {"a whole character that does not fit is still left out", "\xFF\xE2\x80\xA6", 3, "\\xFF"},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.label);
        std::string got;
        EXPECT_NO_THROW(got = escapeForLog(c.text, c.maxBytes));
        EXPECT_EQ(got, c.expected);
        EXPECT_TRUE(isValidUtf8(got));
    }
    // Any byte at any place and any limit: the line stays UTF-8, and each byte of the answer's first
    // `limit` costs at most its four-byte escape.
    std::string everyByte;
    for (int b = 0x80; b <= 0xFF; ++b) everyByte += static_cast<char>(b);
    everyByte += "\xD0\x9F\xE2\x80\xA6\xF0\x9F\x98\x80";
    for (std::size_t limit = 0; limit <= everyByte.size(); ++limit) {
        SCOPED_TRACE(limit);
        const std::string got = escapeForLog(everyByte, limit);
        EXPECT_TRUE(isValidUtf8(got));
        EXPECT_LE(got.size(), 4 * limit);
    }
}

}  // namespace
}  // namespace giis
}  // namespace tarvel
