#include "readers/reader_options.h"

#include "core/json_read.h"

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
    if (!options.is_object()) return defaultValue;
    const auto it = options.find(key);
    // A double past the float range has no float to become.
    return it == options.end() ? defaultValue : jsonNumberAs<float>(*it).value_or(defaultValue);
}

int32_t readIntOption(const nlohmann::json& options, const char* key, int32_t defaultValue) {
    if (!options.is_object()) return defaultValue;
    const auto it = options.find(key);
    // A number beyond the int range has no defined conversion: clamp it.
    return it == options.end() ? defaultValue : jsonNumberClampedAs<int32_t>(*it).value_or(defaultValue);
}

}  // namespace tarvel::pipeline
