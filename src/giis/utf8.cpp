#include "giis/utf8.h"

namespace tarvel {
namespace giis {
namespace {

bool inRange(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

}  // namespace

// The second byte's range depends on the lead byte; every later byte is a plain continuation byte.
// A NUL is in neither range, so the walk stops at a text's end.
std::size_t utf8CharacterLength(const char* p) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(p);
    const unsigned char lead = bytes[0];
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
    for (std::size_t i = 1; i < length; ++i) {
        if (!(i == 1 ? inRange(bytes[i], secondLo, secondHi) : inRange(bytes[i], 0x80, 0xBF))) return 0;
    }
    return length;
}

}  // namespace giis
}  // namespace tarvel
