#pragma once
// Remote text on its way into the log.

#include <cstddef>
#include <string>

namespace tarvel {
namespace giis {

// At most maxBytes of text with control characters (and backslashes) written as \xNN, so that a
// remote answer cannot start a forged log line or drive the terminal. A cut never splits a UTF-8
// character: one that does not fit whole is left out. Bytes that are not UTF-8 (an answer in
// windows-1251, a stray byte) are written as \xNN too, so the log stays UTF-8.
std::string escapeForLog(const std::string& text, std::size_t maxBytes = std::string::npos);

}  // namespace giis
}  // namespace tarvel
