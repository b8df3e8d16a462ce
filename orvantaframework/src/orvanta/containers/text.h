#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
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
// NUL-terminated host part into `host` and the decimal port (truncated to 16
// bits) into `port`, when a colon exists and the host part is at most
// host_size - 2 characters long; otherwise returns -1 and writes nothing.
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

// The number at the start of `text`, read as strtoull (base 10) or strtod
// reads it: white space and a sign may come first (a minus sign negates an
// unsigned number modulo 2^64), and what follows the number is ignored. Empty
// when the text does not start with a number or the number is out of the
// type's range; a double must also be finite. For uint64_t and double only.
template <typename T>
std::optional<T> leading_number(const std::string& text);
template <>
std::optional<uint64_t> leading_number<uint64_t>(const std::string& text);
template <>
std::optional<double> leading_number<double>(const std::string& text);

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
