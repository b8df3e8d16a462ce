#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "orvanta/containers/array_list.h"
#include "orvanta/containers/slice.h"

namespace orvanta {

// Splits `text` at every `separator` into views of the caller's text (nothing
// is copied, so the text must outlive the fields). n separators give n + 1
// fields; leading, consecutive and trailing separators give empty fields and
// an empty text gives one empty field. `fields` is reset first; fields that do
// not fit are dropped and set `fields.overflow`.
void split(const ConstSlice<char>& text, char separator, ArrayList<ConstSlice<char>>& fields);

// The characters of `text` before its NUL, looked for within the first `max`
// bytes; the empty view {nullptr, 0} when there is no NUL within `max` bytes
// (or no text).
ConstSlice<char> slice_from_cstr(const char* text, size_t max);

// Splits "host:port" at the first ':'. Returns 0 after writing the
// NUL-terminated host part into `host` and the port into `port`, when a colon
// exists, the host part is at most host_size - 2 characters long and the rest
// is a decimal number from 0 to 65535 (read_number); otherwise returns -1 and
// writes nothing.
int split_address_string(const char* text, char* host, size_t host_size, uint16_t& port);

// Whether the view holds exactly the characters of the C string.
bool slice_equals(const ConstSlice<char>& text, const char* cstr);

// The value of one hexadecimal digit of either case; -1 for any other
// character.
int hex_value(char c);

// Space or tab: the blanks between the fields of a line.
bool is_blank(char c);

// Space, tab, line feed, vertical tab, form feed or carriage return: white
// space as the C locale has it, whatever locale the program runs in.
bool is_white_space(char c);

// Why a text is not the number a caller asked for.
enum class NumberError : uint8_t {
    NONE,
    NOT_A_NUMBER,       // empty, or not written as a number of the kind asked for ("abc", "12x", "1.2.3")
    NOT_WHOLE,          // a number with decimals or an exponent where a whole number is wanted ("4.5", "64e1")
    TOO_MANY_DECIMALS,  // more digits after the point than the field resolves
    OUT_OF_RANGE,       // beyond the type or the range the caller gave
};

// "not a number", "not a whole number", "too many decimals", "out of range";
// "" for NONE.
const char* number_error_text(NumberError error);

// The answer of the readers below: the value, or why there is none (the
// value is then 0).
template <typename T>
struct Number {
    T value{};
    NumberError error = NumberError::NOT_A_NUMBER;

    explicit operator bool() const { return error == NumberError::NONE; }
    const char* why() const { return number_error_text(error); }
};

// How the digits of a whole number are written.
enum class NumberBase : uint8_t {
    DECIMAL,
    HEXADECIMAL,             // with or without "0x" or "0X" before the digits
    DECIMAL_OR_HEXADECIMAL,  // hexadecimal after "0x" or "0X", decimal otherwise ("010" is ten)
    // Decimal, also with a point and only zeros after it: "2000.000000", as
    // a float parameter is written out, is 2000; "2000.5" and "2e3" are not
    // whole numbers. For texts that may come from something that prints
    // every number as a real.
    DECIMAL_WHOLE_VALUED,
};

namespace detail {

// A whole number as sign and magnitude; NONE, NOT_A_NUMBER, NOT_WHOLE or
// OUT_OF_RANGE (beyond 64 bits).
NumberError read_whole(std::string_view text, NumberBase base, bool& negative, uint64_t& magnitude);
// A finite decimal number; NONE, NOT_A_NUMBER or OUT_OF_RANGE.
NumberError read_real(std::string_view text, double& value);

}  // namespace detail

// The whole text as a number of type T within [lowest, highest]. White space
// may stand before and after the number, nothing else: "12x", "4.5" for a
// whole number, "" and "0x" are refused, never read as far as they go, and a
// number outside the range is refused, never cut or wrapped ("-1" is not an
// unsigned number, 300 not a byte). A whole number is a sign and digits of
// `base`; a real number (float or double: `base` does not apply) is written
// in decimal, with an optional point and exponent ("-2.5", ".5", "1e3"), and
// is finite: "inf", "nan" and hexadecimal floats are not numbers.
template <typename T>
Number<T> read_number(std::string_view text, T lowest = std::numeric_limits<T>::lowest(),
                      T highest = std::numeric_limits<T>::max(), NumberBase base = NumberBase::DECIMAL) {
    static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>, "a number type");
    Number<T> out;
    if constexpr (std::is_floating_point_v<T>) {
        double value = 0;
        out.error = detail::read_real(text, value);
        if (out.error != NumberError::NONE) {
            return out;
        }
        if (std::fabs(value) > static_cast<double>(std::numeric_limits<T>::max()) || static_cast<T>(value) < lowest ||
            static_cast<T>(value) > highest) {
            out.error = NumberError::OUT_OF_RANGE;
            return out;
        }
        out.value = static_cast<T>(value);
    } else {
        bool negative = false;
        uint64_t magnitude = 0;
        out.error = detail::read_whole(text, base, negative, magnitude);
        if (out.error != NumberError::NONE) {
            return out;
        }
        out.error = NumberError::OUT_OF_RANGE;
        if (negative && magnitude != 0) {
            if constexpr (std::is_signed_v<T>) {
                constexpr uint64_t MOST_NEGATIVE = uint64_t{1} << 63;
                if (magnitude > MOST_NEGATIVE) {
                    return out;
                }
                const int64_t value =
                    magnitude == MOST_NEGATIVE ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
                if (value < static_cast<int64_t>(lowest) || value > static_cast<int64_t>(highest)) {
                    return out;
                }
                out.value = static_cast<T>(value);
            } else {
                return out;
            }
        } else {
            if constexpr (std::is_signed_v<T>) {
                if (highest < 0) {
                    return out;
                }
            }
            if (magnitude > static_cast<uint64_t>(highest) ||
                (lowest > 0 && magnitude < static_cast<uint64_t>(lowest))) {
                return out;
            }
            out.value = static_cast<T>(magnitude);
        }
    }
    out.error = NumberError::NONE;
    return out;
}

// The whole text as a decimal number with at most `decimals` digits after the
// point (none at all, and no point, for 0), counted in units of the last of
// them and within [lowest, highest] of those units: "-5.1" with 2 decimals
// is -510. White space may stand around it; an exponent is not taken.
Number<int64_t> read_decimal(std::string_view text, int decimals, int64_t lowest, int64_t highest);

// The text after the last of the `separators` in `path`, the whole path when
// none is in it. The view ends where `path` ends, so the last component of a
// NUL-terminated text is NUL-terminated too.
std::string_view last_component(std::string_view path, std::string_view separators = "/");

namespace util {

// Splits a text as the standard line reader does with `delimiter` as the line
// end: empty leading and inner fields stay, a trailing delimiter adds no empty
// field, and an empty text gives no field at all. Allocates; not for hot paths.
template <template <typename...> class Container = std::vector>
Container<std::string> split(const std::string& text, char delimiter) {
    Container<std::string> out;
    std::istringstream in(text);
    std::string field;
    while (std::getline(in, field, delimiter)) {
        out.push_back(field);
    }
    return out;
}

}  // namespace util

}  // namespace orvanta
