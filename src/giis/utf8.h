#pragma once
// UTF-8 as the register's answers are read and logged.

#include <cstddef>

namespace tarvel {
namespace giis {

// The byte length of the well-formed UTF-8 character that starts at `p` (no overlong forms, no
// surrogates, nothing past U+10FFFF), or 0 when the bytes there are no such character: a lone or
// stray byte, a character cut short, text in another encoding such as windows-1251. Reads no byte
// past the first that breaks the character, so a NUL-terminated text (any std::string's c_str())
// is never read beyond its end.
std::size_t utf8CharacterLength(const char* p);

}  // namespace giis
}  // namespace tarvel
