#pragma once
// Reader options given on a command line as "key=json value".

#include <nlohmann/json.hpp>

#include <string>

namespace tarvel::bench {

// Sets the option of one "key=json value" argument in `options`. Throws std::runtime_error when the
// argument has no key, no '=' or a value that is not JSON.
void applyOptionOverride(nlohmann::json& options, const std::string& argument);

}  // namespace tarvel::bench
