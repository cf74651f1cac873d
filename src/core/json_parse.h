#pragma once
// The one way JSON text from outside (a file, another program, the network) becomes a value. Every
// such text is refused past a nesting depth no document of the system comes near, while it is
// parsed: the deep tree is never built, so nothing that walks, copies, prints or frees a value can
// meet one deep enough to exhaust the stack or the memory.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarvel {

// The most arrays and objects one inside the other that a text may hold (the outermost counts as 1).
constexpr std::size_t kJsonMaxDepth = 64;

// What may follow the first complete value: nothing but blanks, or anything (never looked at).
enum class JsonTail { Refused, Ignored };

// Parses the text (a UTF-8 byte-order mark at its start is skipped; comments are no JSON). On any
// failure returns false, leaves value discarded and, when error is given, stores the JSON library's
// message, or the depth refusal in the same form. Throws nothing but std::bad_alloc.
bool parseJson(std::string_view text, nlohmann::json& value, std::string* error = nullptr,
               JsonTail tail = JsonTail::Refused);

// As parseJson, but a failure throws the JSON library's exception as nlohmann::json::parse would
// (parse_error; out_of_range for a number past the double range), a text too deep a parse_error.
nlohmann::json parseJsonOrThrow(std::string_view text, JsonTail tail = JsonTail::Refused);

}  // namespace tarvel
