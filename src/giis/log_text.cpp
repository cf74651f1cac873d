#include "giis/log_text.h"

#include <cstdio>

#include "giis/utf8.h"

namespace tarvel {
namespace giis {

namespace {

constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDelete = 0x7F;

void appendEscaped(std::string& out, unsigned char c) {
    char buf[5];
    std::snprintf(buf, sizeof buf, "\\x%02X", c);
    out += buf;
}

}  // namespace

std::string escapeForLog(const std::string& text, std::size_t maxBytes) {
    const std::size_t n = text.size() <= maxBytes ? text.size() : maxBytes;
    std::string out;
    out.reserve(n);
    for (std::size_t i = 0; i < n;) {
        const std::size_t length = utf8CharacterLength(text.c_str() + i);
        if (length == 0) {
            // Not UTF-8: written escaped like a control byte, so the log stays UTF-8 whatever the
            // answer's encoding.
            appendEscaped(out, static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        // A character that does not fit whole is left out: cut inside, it would be no UTF-8.
        if (i + length > n) break;
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (length == 1 && (c < kFirstPrintable || c == kDelete || c == '\\')) {
            appendEscaped(out, c);
        } else {
            out.append(text, i, length);
        }
        i += length;
    }
    return out;
}

}  // namespace giis
}  // namespace tarvel
