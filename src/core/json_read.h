#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace tarvel {

// Lenient readers of one member of a JSON object. The fallback stands for a value that is not an
// object, a missing key, a null and a member of a type the reader does not take. Never throw.
std::string jsonString(const nlohmann::json& object, const char* key, const std::string& fallback);
bool jsonBool(const nlohmann::json& object, const char* key, const bool& fallback);  // booleans only
double jsonDouble(const nlohmann::json& object, const char* key, const double& fallback);  // any number
// Integers give their low 32 bits; floating point is truncated toward zero (INT32_MIN when out of
// range); booleans give 1 or 0.
std::int32_t jsonInt(const nlohmann::json& object, const char* key, const std::int32_t& fallback);

// A copy of the member when it is an object, else an empty object.
nlohmann::json jsonObject(const nlohmann::json& object, const char* key);

}  // namespace tarvel
