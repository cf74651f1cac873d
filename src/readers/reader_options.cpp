#include "readers/reader_options.h"

#include <cmath>
#include <limits>

namespace tarvel::pipeline {

bool readBoolOption(const nlohmann::json& options, const char* key, bool defaultValue) {
    if (!options.is_object()) return defaultValue;
    const auto it = options.find(key);
    if (it == options.end()) return defaultValue;
    return it->is_boolean() && it->get<bool>();
}

double readNumberOption(const nlohmann::json& options, const char* key, double defaultValue) {
    if (!options.is_object()) return defaultValue;
    const auto it = options.find(key);
    if (it == options.end() || !it->is_number()) return defaultValue;
    return it->get<double>();
}

float readFloatOption(const nlohmann::json& options, const char* key, float defaultValue) {
    return static_cast<float>(readNumberOption(options, key, defaultValue));
}

int32_t readIntOption(const nlohmann::json& options, const char* key, int32_t defaultValue) {
    const double v = readNumberOption(options, key, defaultValue);
    // A double beyond the int range has no defined conversion: clamp first.
    if (std::isnan(v)) return defaultValue;
    constexpr double lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(std::trunc(std::fmin(std::fmax(v, lo), hi)));
}

}  // namespace tarvel::pipeline
