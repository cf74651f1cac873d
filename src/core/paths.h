#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tarvel {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUtf8(std::string_view text);

// The path's text as UTF-8. Throws std::filesystem::filesystem_error "Cannot convert character
// sequence" (illegal byte sequence) when the native name is not well-formed UTF-8.
std::string pathToUtf8(const std::filesystem::path& path);

// A file-system path from UTF-8 text; throws the same error for malformed UTF-8 and refuses an
// embedded NUL byte, which would silently cut the name short.
std::filesystem::path pathFromUtf8(const std::string& text);

}  // namespace tarvel
