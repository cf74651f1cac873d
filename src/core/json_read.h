#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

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

// The JSON number as T when T can hold it: for an integer type, an integer or a float with no
// fractional part, within T's range; for a floating type, a finite value within T's range. Anything
// else (a boolean, a string, a fraction for an integer, NaN, a value beyond the range) is nullopt,
// so no conversion from outside input can be undefined.
template <typename T>
std::optional<T> jsonNumberAs(const nlohmann::json& value) {
    static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>, "a number type");
    using L = std::numeric_limits<T>;
    if constexpr (std::is_integral_v<T>) {
        if (value.is_number_unsigned()) {
            const auto u = value.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(L::max())) return std::nullopt;
            return static_cast<T>(u);
        }
        if (value.is_number_integer()) {
            const auto i = value.get<std::int64_t>();
            if constexpr (L::is_signed) {
                if (i < static_cast<std::int64_t>(L::min()) || i > static_cast<std::int64_t>(L::max())) return std::nullopt;
            } else {
                if (i < 0 || static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(L::max())) return std::nullopt;
            }
            return static_cast<T>(i);
        }
        if (value.is_number_float()) {
            const double d = value.get<double>();
            // 2^digits is exact as a double; every integral double below it converts exactly.
            const double upper = std::ldexp(1.0, L::digits);
            const double lower = L::is_signed ? -upper : 0.0;
            if (!(d >= lower && d < upper) || std::trunc(d) != d) return std::nullopt;
            return static_cast<T>(d);
        }
        return std::nullopt;
    } else {
        if (!value.is_number()) return std::nullopt;
        const double d = value.get<double>();
        if (!std::isfinite(d) || d > static_cast<double>(L::max()) || d < static_cast<double>(L::lowest())) return std::nullopt;
        return static_cast<T>(d);
    }
}

// A copy of the member when it is an object, else an empty object.
nlohmann::json jsonObject(const nlohmann::json& object, const char* key);

}  // namespace tarvel
