#pragma once
// Remote text on its way into the log.

#include <cstddef>
#include <string>

namespace tarvel {
namespace giis {

// At most maxBytes of text with control characters (and backslashes) written as \xNN, so that a
// remote answer cannot start a forged log line or drive the terminal. A cut never splits a UTF-8
// character: one that does not fit whole is left out, so the log stays UTF-8. Bytes that are not
// UTF-8 pass as they are.
std::string escapeForLog(const std::string& text, std::size_t maxBytes = std::string::npos);

}  // namespace giis
}  // namespace tarvel
