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

// The folder the program was started in, absolute. rememberStartFolder takes it (call it first, before
// anything changes the working folder); until then, and when it could not be read, the working folder
// at the time of the call stands in.
void rememberStartFolder();
std::string startFolder();

// A path the user gave (command line, settings, environment) as they meant it: a relative one is taken
// from the start folder, whatever the working folder is by now. Empty and absolute paths are returned
// as they are.
std::string fromStartFolder(const std::string& path);

}  // namespace tarvel
