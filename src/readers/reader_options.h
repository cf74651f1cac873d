#pragma once
// Lenient readers of the network readers' options: a missing key, a value of another type or an
// options value that is not a JSON object gives the default. None of them throws.

#include <nlohmann/json.hpp>

#include <cstdint>

namespace tarvel::pipeline {

// True only when the key holds the boolean true; a missing key gives the default.
bool readBoolOption(const nlohmann::json& options, const char* key, bool defaultValue);
// The key's number (integer, unsigned or floating) as a double.
double readNumberOption(const nlohmann::json& options, const char* key, double defaultValue);
float readFloatOption(const nlohmann::json& options, const char* key, float defaultValue);
// Truncated toward zero; values beyond the 32-bit range are clamped to it.
int32_t readIntOption(const nlohmann::json& options, const char* key, int32_t defaultValue);

}  // namespace tarvel::pipeline
