#include "giis/log_text.h"

#include <cstdio>

namespace tarvel {
namespace giis {

namespace {

constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDelete = 0x7F;
constexpr unsigned char kContinuationMask = 0xC0;  // 10xxxxxx: inside a character, never its start
constexpr unsigned char kContinuationBits = 0x80;
constexpr std::size_t kLongestCharacter = 4;  // bytes

bool isContinuation(unsigned char c) { return (c & kContinuationMask) == kContinuationBits; }

// The lead bytes of multi-byte characters and the length each announces.
struct LeadRange {
    unsigned char first, last;
    std::size_t length;
};
constexpr LeadRange kLeadRanges[] = {{0xC0, 0xDF, 2}, {0xE0, 0xEF, 3}, {0xF0, 0xF7, 4}};

// 0 for a byte that starts no multi-byte character (ASCII, a continuation byte, or a byte UTF-8
// never uses): such a byte stands alone.
std::size_t announcedLength(unsigned char c) {
    for (const LeadRange& r : kLeadRanges) {
        if (c >= r.first && c <= r.last) return r.length;
    }
    return 0;
}

// Where a cut after `n` bytes leaves only whole characters: before the last character when that one
// does not end by `n`. A log cut inside a character is no longer UTF-8, and tools then treat the
// whole log as binary. Without a lead byte among the last bytes there is no character to keep
// whole, and the cut stays where asked.
std::size_t wholeCharacterCut(const std::string& text, std::size_t n) {
    std::size_t start = n;
    for (std::size_t back = 0; back < kLongestCharacter && start > 0; ++back) {
        --start;
        const unsigned char c = static_cast<unsigned char>(text[start]);
        if (isContinuation(c)) continue;
        const std::size_t length = announcedLength(c);
        return length != 0 && start + length > n ? start : n;
    }
    return n;
}

}  // namespace

std::string escapeForLog(const std::string& text, std::size_t maxBytes) {
    const std::size_t n = text.size() <= maxBytes ? text.size() : wholeCharacterCut(text, maxBytes);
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
