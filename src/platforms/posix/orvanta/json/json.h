#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

// Readers of JSON configuration and description files. A configuration error
// is fatal: every helper logs the reason at critical level through spdlog's
// default logger and ends the program with exit status 1, so callers never
// have to handle an error value at start-up.
namespace orvanta::json {

// Logs at critical level on the default logger and ends the program with
// status 1. The message is flushed first so that the reason survives the exit
// even on a buffered sink. For start-up errors of configuration files.
template <typename... Args>
[[noreturn]] void fatal(spdlog::format_string_t<Args...> fmt, Args&&... args) {
    spdlog::critical(fmt, std::forward<Args>(args)...);
    spdlog::default_logger_raw()->flush();
    std::exit(1);
}

// The JSON library's reason without the label it puts in front
// ("[json.exception.type_error.302] "), which says nothing to the reader of
// a configuration's error line.
inline std::string library_reason(const std::exception& e) {
    const std::string what = e.what();
    const size_t label_end = what.rfind("[json.exception.", 0) == 0 ? what.find("] ") : std::string::npos;
    return label_end == std::string::npos ? what : what.substr(label_end + 2);
}

// The member `key` of `object`, for readers that report by exception: a
// missing key, or an `object` that is none, throws std::invalid_argument
// naming the key ("missing \"key\" field", as parse_json_value says it).
inline const nlohmann::json& required_member(const nlohmann::json& object, const std::string& key) {
    const auto it = object.is_object() ? object.find(key) : object.end();
    if (it == object.end()) {
        throw std::invalid_argument("missing \"" + key + "\" field");
    }
    return *it;
}

// Reads and parses the whole file as one JSON document (comments and text
// after the document are refused).
nlohmann::json load_json(const std::string& path);

// The value of `key` inside the object `j`.
const nlohmann::json& find_key(const nlohmann::json& j, std::string_view key);

namespace detail {

[[noreturn]] void fail_optional_value(const std::string& key, const std::string& error);

// "value 70000 is out of range [0, 65535]", with `what` in place of "out of
// range".
template <typename T>
std::string range_text(const char* what, const nlohmann::json& number, T lowest, T highest) {
    // The unary plus prints a byte as the number it is.
    return fmt::format("value {} is {} [{}, {}]", number.dump(), what, +lowest, +highest);
}

// Whether a JSON number lands inside T once converted; a fraction is
// dropped here, and refused before by `convert_within`.
template <typename T>
bool number_fits(const nlohmann::json& number) {
    using Limits = std::numeric_limits<T>;
    if constexpr (std::is_integral_v<T>) {
        if (number.is_number_unsigned()) {
            return number.get<uint64_t>() <= static_cast<uint64_t>(Limits::max());
        }
        if (number.is_number_integer()) {
            const int64_t v = number.get<int64_t>();
            if constexpr (std::is_signed_v<T>) {
                return v >= static_cast<int64_t>(Limits::min()) && v <= static_cast<int64_t>(Limits::max());
            } else {
                return v >= 0 && static_cast<uint64_t>(v) <= static_cast<uint64_t>(Limits::max());
            }
        }
        // A float: compare the truncated value against powers of two, which
        // doubles hold exactly even where the type's maximum is not.
        const double t = std::trunc(number.get<double>());
        const double limit = std::ldexp(1.0, Limits::digits);
        if constexpr (std::is_signed_v<T>) {
            return t >= -limit && t < limit;
        } else {
            return t >= 0.0 && t < limit;
        }
    } else {
        if constexpr (sizeof(T) >= sizeof(double)) {
            return true;
        }
        const double v = number.get<double>();
        return v >= static_cast<double>(Limits::lowest()) && v <= static_cast<double>(Limits::max());
    }
}

// Converts a number with the library's rules, but only a number that lies
// within [lowest, highest] (of T unless narrower) and, for an integer T, is
// a whole number: a port of 70000 must not become 4464, nor an offset of
// 1.5 us become 1, unnoticed.
template <typename T>
bool convert_within(const nlohmann::json& member, T& out, std::string& error, T lowest, T highest) {
    if (member.is_number()) {
        if constexpr (std::is_integral_v<T>) {
            if (member.is_number_float() && std::trunc(member.get<double>()) != member.get<double>()) {
                error = range_text("not a whole number in", member, lowest, highest);
                return false;
            }
        }
        if (!number_fits<T>(member)) {
            error = range_text("out of range", member, lowest, highest);
            return false;
        }
    }
    T value{};
    try {
        value = member.get<T>();
    } catch (const std::exception& e) {
        error = library_reason(e);
        return false;
    }
    if (value < lowest || value > highest) {
        error = range_text("out of range", member, lowest, highest);
        return false;
    }
    out = value;
    return true;
}

// Converts with the library's rules (text only from strings, bool only from
// booleans, numbers to any arithmetic type), numbers as `convert_within`
// the whole range of T.
template <typename T>
bool convert(const nlohmann::json& member, T& out, std::string& error) {
    if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
        return convert_within(member, out, error, std::numeric_limits<T>::lowest(), std::numeric_limits<T>::max());
    } else {
        try {
            out = member.get<T>();
        } catch (const std::exception& e) {
            error = library_reason(e);
            return false;
        }
        return true;
    }
}

}  // namespace detail

// Reads a file the program takes while it runs, where nothing may end it:
// the whole file as one JSON document, or false with the reason (the file's
// name and what is wrong, as load_json would say it).
bool read_json_file(const std::string& path, nlohmann::json& out, std::string& error);

// The value of a required key with parse_json_value's rules, without its
// exit: false with the reason when the key is missing (or `value` is not an
// object) or its value does not convert to T.
template <typename T>
bool read_json_value(const nlohmann::json& value, const std::string& key, T& out, std::string& error) {
    const auto it = value.is_object() ? value.find(key) : value.end();
    if (!value.is_object() || it == value.end()) {
        error = "missing \"" + key + "\" field";
        return false;
    }
    std::string reason;
    if (!detail::convert(*it, out, reason)) {
        error = "Failed to parse node with key \"" + key + "\". Error: " + reason;
        return false;
    }
    return true;
}

// The value of a required key. A missing key (or a `value` that is not an
// object) and a value that does not convert to T are fatal.
template <typename T>
T parse_json_value(const nlohmann::json& value, const std::string& key) {
    T out{};
    std::string error;
    if (!read_json_value(value, key, out, error)) {
        fatal("{}", error);
    }
    return out;
}

namespace detail {

// The member of an optional key; null when `value` is not an object, the key
// is absent or its value is null.
inline const nlohmann::json* optional_member(const nlohmann::json& value, const std::string& key) {
    const auto it = value.is_object() ? value.find(key) : value.end();
    return it == value.end() || it->is_null() ? nullptr : &*it;
}

}  // namespace detail

// The value of an optional key: `fallback` when `value` is not an object, the
// key is absent or its value is null. A value that does not convert is fatal.
template <typename T>
T parse_json_value_opt(const nlohmann::json& value, const std::string& key, T fallback) {
    const nlohmann::json* member = detail::optional_member(value, key);
    std::string error;
    if (member != nullptr && !detail::convert(*member, fallback, error)) {
        detail::fail_optional_value(key, error);
    }
    return fallback;
}

// The same for a number that must lie within [lowest, highest].
template <typename T>
T parse_json_value_opt(const nlohmann::json& value, const std::string& key, T fallback, T lowest, T highest) {
    const nlohmann::json* member = detail::optional_member(value, key);
    std::string error;
    if (member != nullptr && !detail::convert_within(*member, fallback, error, lowest, highest)) {
        detail::fail_optional_value(key, error);
    }
    return fallback;
}

}  // namespace orvanta::json
