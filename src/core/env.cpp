/*
 * Reads environment switches in a strict and a looser way.
 */
#include "core/env.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace tarvel {

namespace {

// The range from tab to carriage return also covers line feed, vertical tab and form feed.
bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

bool envFlag(const char* value) {
    if (value == nullptr) return false;
    std::size_t begin = 0;
    std::size_t end = std::strlen(value);
    while (begin < end && isBlank(value[begin])) ++begin;
    while (end > begin && isBlank(value[end - 1])) --end;
    std::string text(value + begin, value + end);
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // " No " becomes "no" and gives false; "off" gives true.
    return !(text.empty() || text == "0" || text == "false" || text == "no");
}

// Nothing is trimmed, so "01" is false while "false" and " 0" are true.
bool envFlagNotZero(const char* value) {
    return value != nullptr && value[0] != '\0' && value[0] != '0';
}

bool envFlagNamed(const char* name) { return envFlag(std::getenv(name)); }

}  // namespace tarvel
