#pragma once
// Remote text on its way into the log.

#include <cstddef>
#include <string>

namespace tarvel {
namespace giis {

// At most maxBytes of text with control characters (and backslashes) written as \xNN, so that a
// remote answer cannot start a forged log line or drive the terminal.
std::string escapeForLog(const std::string& text, std::size_t maxBytes = std::string::npos);

}  // namespace giis
}  // namespace tarvel
