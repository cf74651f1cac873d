/*
 * Splits an argument at its first '=' and stores the right side, parsed as JSON, under the left
 * side.
 */
#include "option_override.h"

#include <stdexcept>

namespace tarvel::bench {

void applyOptionOverride(nlohmann::json& options, const std::string& argument) {
    const size_t eq = argument.find('=');
    if (eq == std::string::npos || eq == 0) throw std::runtime_error("option override '" + argument + "' is not key=value");
    // With exceptions off, a failed parse gives a discarded value.
    const nlohmann::json value = nlohmann::json::parse(argument.substr(eq + 1), nullptr, false);
    if (value.is_discarded()) throw std::runtime_error("option override '" + argument + "': value is not JSON");
    options[argument.substr(0, eq)] = value;
}

}  // namespace tarvel::bench
