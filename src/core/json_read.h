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

namespace json_number_detail {

// The bounds of integer type T as doubles: every whole double d with lower <= d < upper converts
// exactly (2^digits is exact as a double, and so is the smallest value of a signed type).
template <typename T>
constexpr double upperBound() {
    return static_cast<double>(std::uint64_t{1} << (std::numeric_limits<T>::digits - 1)) * 2.0;
}
template <typename T>
constexpr double lowerBound() {
    return std::numeric_limits<T>::is_signed ? -upperBound<T>() : 0.0;
}

// The integer as T when T can hold it.
template <typename T>
std::optional<T> integerAs(const nlohmann::json& value) {
    using L = std::numeric_limits<T>;
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(L::max())) return std::nullopt;
        return static_cast<T>(u);
    }
    const auto i = value.get<std::int64_t>();
    if constexpr (L::is_signed) {
        if (i < static_cast<std::int64_t>(L::min()) || i > static_cast<std::int64_t>(L::max())) return std::nullopt;
    } else {
        if (i < 0 || static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(L::max())) return std::nullopt;
    }
    return static_cast<T>(i);
}

// A whole double as integer type T when T can hold it.
template <typename T>
std::optional<T> wholeAs(double d) {
    if (!(d >= lowerBound<T>() && d < upperBound<T>()) || std::trunc(d) != d) return std::nullopt;
    return static_cast<T>(d);
}

}  // namespace json_number_detail

// The JSON number as T when T can hold it: for an integer type, an integer or a float with no
// fractional part, within T's range; for a floating type, a finite value within T's range. Anything
// else (a boolean, a string, a fraction for an integer, NaN, a value beyond the range) is nullopt,
// so no conversion from outside input can be undefined.
template <typename T>
std::optional<T> jsonNumberAs(const nlohmann::json& value) {
    static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>, "a number type");
    using L = std::numeric_limits<T>;
    if constexpr (std::is_integral_v<T>) {
        if (value.is_number_integer()) return json_number_detail::integerAs<T>(value);
        if (value.is_number_float()) return json_number_detail::wholeAs<T>(value.get<double>());
        return std::nullopt;
    } else {
        if (!value.is_number()) return std::nullopt;
        const double d = value.get<double>();
        if (!std::isfinite(d) || d > static_cast<double>(L::max()) || d < static_cast<double>(L::lowest())) return std::nullopt;
        return static_cast<T>(d);
    }
}

// As jsonNumberAs, but a float read as an integer type is first cut toward zero (2.9 is 2, -2.9 is -2).
template <typename T>
std::optional<T> jsonNumberTruncatedAs(const nlohmann::json& value) {
    if constexpr (std::is_integral_v<T>) {
        if (value.is_number_float()) return json_number_detail::wholeAs<T>(std::trunc(value.get<double>()));
    }
    return jsonNumberAs<T>(value);
}

// The JSON number brought into T's range: a value beyond it gives the nearest limit, a float read as
// an integer type is cut toward zero. nullopt for anything but a number, and for NaN.
template <typename T>
std::optional<T> jsonNumberClampedAs(const nlohmann::json& value) {
    static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>, "a number type");
    using L = std::numeric_limits<T>;
    if (!value.is_number()) return std::nullopt;
    if constexpr (std::is_integral_v<T>) {
        if (value.is_number_integer()) {
            if (const auto v = json_number_detail::integerAs<T>(value)) return v;
            return (value.is_number_unsigned() || value.get<std::int64_t>() > 0) ? L::max() : L::min();
        }
        const double d = std::trunc(value.get<double>());
        if (std::isnan(d)) return std::nullopt;
        if (d < json_number_detail::lowerBound<T>()) return L::min();
        if (d >= json_number_detail::upperBound<T>()) return L::max();
        return static_cast<T>(d);
    } else {
        const double d = value.get<double>();
        if (std::isnan(d)) return std::nullopt;
        if (d > static_cast<double>(L::max())) return L::max();
        if (d < static_cast<double>(L::lowest())) return L::lowest();
        return static_cast<T>(d);
    }
}

// A copy of the member when it is an object, else an empty object.
nlohmann::json jsonObject(const nlohmann::json& object, const char* key);

}  // namespace tarvel
