#include "giis/log_text.h"

#include <cstdio>

namespace tarvel {
namespace giis {

namespace {

constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDelete = 0x7F;

bool inRange(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// The length of the well-formed UTF-8 character at `at` (no overlong forms, no surrogates, nothing
// past U+10FFFF), or 0 when the bytes there are no such character: a lone or stray byte, a
// character cut short, or text in another encoding such as windows-1251. The second byte's range
// depends on the lead byte; every later byte is a plain continuation byte.
std::size_t characterLength(const std::string& text, std::size_t at) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char secondLo = 0x80, secondHi = 0xBF;
    if (inRange(lead, 0xC2, 0xDF)) {
        length = 2;
    } else if (inRange(lead, 0xE0, 0xEF)) {
        length = 3;
        if (lead == 0xE0) secondLo = 0xA0;
        if (lead == 0xED) secondHi = 0x9F;
    } else if (inRange(lead, 0xF0, 0xF4)) {
        length = 4;
        if (lead == 0xF0) secondLo = 0x90;
        if (lead == 0xF4) secondHi = 0x8F;
    } else {
        return 0;
    }
    if (text.size() - at < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[at + i]);
        if (!(i == 1 ? inRange(c, secondLo, secondHi) : inRange(c, 0x80, 0xBF))) return 0;
    }
    return length;
}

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
        const std::size_t length = characterLength(text, i);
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
