#pragma once

#include <string>

namespace tarvel {

// SHA-256 of a file's contents as 64 lower-case hex digits; empty when the file cannot be opened.
std::string sha256FileHex(const std::string& path);

}  // namespace tarvel
