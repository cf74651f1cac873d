#include "giis/log_text.h"

#include <cstdio>

namespace tarvel {
namespace giis {

std::string escapeForLog(const std::string& text, std::size_t maxBytes) {
    constexpr unsigned char kFirstPrintable = 0x20;
    constexpr unsigned char kDelete = 0x7F;
    const std::size_t n = text.size() < maxBytes ? text.size() : maxBytes;
    std::string out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < kFirstPrintable || c == kDelete || c == '\\') {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace giis
}  // namespace tarvel
