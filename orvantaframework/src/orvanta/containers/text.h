#pragma once

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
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
