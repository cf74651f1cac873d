#pragma once
// JSON texts nested deeper than any real document, for the readers of outside text to refuse.

#include <cstddef>
#include <string>

namespace tarvel::testkit {

// "[[[...]]]" with `levels` arrays one inside the other.
inline std::string nestedArrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// {"a":{"a":...{}...}} with `levels` objects one inside the other.
inline std::string nestedObjects(std::size_t levels) {
    std::string text;
    text.reserve(levels * 6);
    for (std::size_t i = 1; i < levels; ++i) text += "{\"a\":";
    text += "{}";
    text.append(levels - 1, '}');
    return text;
}

}  // namespace tarvel::testkit
