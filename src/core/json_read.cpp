/*
 * Reads one member of a JSON object without failing on unexpected input. The lookup helper turns a
 * non-object, a missing key and a null into a null pointer, so the readers have one absent case to
 * test before they check the type and convert.
 */
#include "core/json_read.h"

#include <limits>

namespace tarvel {

namespace {

using json = nlohmann::json;

// The member under key, or null when the value is no object or lacks the key.
const json* member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

}  // namespace

std::string jsonString(const json& object, const char* key, const std::string& fallback) {
    const json* value = member(object, key);
    return (value != nullptr && value->is_string()) ? value->get<std::string>() : fallback;
}

bool jsonBool(const json& object, const char* key, const bool& fallback) {
    const json* value = member(object, key);
    return (value != nullptr && value->is_boolean()) ? value->get<bool>() : fallback;
}

double jsonDouble(const json& object, const char* key, const double& fallback) {
    const json* value = member(object, key);
    return value != nullptr ? jsonNumberAs<double>(*value).value_or(fallback) : fallback;
}

std::int32_t jsonInt(const json& object, const char* key, const std::int32_t& fallback) {
    const json* value = member(object, key);
    if (value == nullptr) return fallback;
    // Tested first because is_number_integer is also true for unsigned values. Going through
    // uint32_t keeps the low 32 bits: 4294967295 gives -1 and 4294967297 gives 1.
    if (value->is_number_unsigned())
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(value->get<std::uint64_t>()));
    if (value->is_number_integer())
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(value->get<std::int64_t>()));
    // A float is cut toward zero, so -2.9 gives -2, while 3e9 does not fit and gives INT32_MIN,
    // not the fallback.
    if (value->is_number_float())
        return jsonNumberTruncatedAs<std::int32_t>(*value).value_or(std::numeric_limits<std::int32_t>::min());
    if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
    return fallback;
}

json jsonObject(const json& object, const char* key) {
    const json* value = member(object, key);
    return (value != nullptr && value->is_object()) ? *value : json::object();
}

}  // namespace tarvel
