#include "readers/reader_options.h"

#include "core/json_read.h"

namespace tarvel::pipeline {
namespace {

// The option's value, or null when the options are no object or lack the key.
const nlohmann::json* optionValue(const nlohmann::json& options, const char* key) {
    if (!options.is_object()) return nullptr;
    const auto it = options.find(key);
    return it == options.end() ? nullptr : &*it;
}

}  // namespace

bool readBoolOption(const nlohmann::json& options, const char* key, bool defaultValue) {
    const nlohmann::json* v = optionValue(options, key);
    if (v == nullptr) return defaultValue;
    return v->is_boolean() && v->get<bool>();
}

double readNumberOption(const nlohmann::json& options, const char* key, double defaultValue) {
    const nlohmann::json* v = optionValue(options, key);
    return v != nullptr && v->is_number() ? v->get<double>() : defaultValue;
}

float readFloatOption(const nlohmann::json& options, const char* key, float defaultValue) {
    const nlohmann::json* v = optionValue(options, key);
    // A double past the float range has no float to become.
    return v != nullptr ? jsonNumberAs<float>(*v).value_or(defaultValue) : defaultValue;
}

int32_t readIntOption(const nlohmann::json& options, const char* key, int32_t defaultValue) {
    const nlohmann::json* v = optionValue(options, key);
    // A number beyond the int range has no defined conversion: clamp it.
    return v != nullptr ? jsonNumberClampedAs<int32_t>(*v).value_or(defaultValue) : defaultValue;
}

}  // namespace tarvel::pipeline
