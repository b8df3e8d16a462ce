#include "orvanta/containers/text.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace orvanta {

void split(const ConstSlice<char>& text, char separator, ArrayList<ConstSlice<char>>& fields) {
    fields.reset();
    size_t start = 0;
    for (size_t i = 0; i < text.len; ++i) {
        if (text.data[i] == separator) {
            if (!fields.push_back(ConstSlice<char>{text.data + start, i - start})) {
                return;
            }
            start = i + 1;
        }
    }
    fields.push_back(ConstSlice<char>{text.data == nullptr ? nullptr : text.data + start, text.len - start});
}

ConstSlice<char> slice_from_cstr(const char* text, size_t max) {
    if (text == nullptr) {
        return {};
    }
    const size_t n = strnlen(text, max);
    if (n == max) {
        return {};
    }
    return ConstSlice<char>{text, n};
}

int split_address_string(const char* text, char* host, size_t host_size, uint16_t& port) {
    if (text == nullptr || host == nullptr) {
        return -1;
    }
    const char* colon = strchr(text, ':');
    if (colon == nullptr) {
        return -1;
    }
    const size_t n = static_cast<size_t>(colon - text);
    if (n + 1 >= host_size) {
        return -1;
    }
    memcpy(host, text, n);
    host[n] = '\0';
    port = static_cast<uint16_t>(strtol(colon + 1, nullptr, 10));
    return 0;
}

bool slice_equals(const ConstSlice<char>& text, const char* cstr) {
    if (cstr == nullptr) {
        return text.len == 0;
    }
    const size_t n = strlen(cstr);
    return n == text.len && (n == 0 || memcmp(text.data, cstr, n) == 0);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_white_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

template <>
std::optional<uint64_t> leading_number<uint64_t>(const std::string& text) {
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = strtoull(start, &end, 10);
    if (end == start || errno == ERANGE) {
        return std::nullopt;
    }
    return static_cast<uint64_t>(value);
}

template <>
std::optional<double> leading_number<double>(const std::string& text) {
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    const double value = strtod(start, &end);
    if (end == start || errno == ERANGE || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

std::string_view last_component(std::string_view path, std::string_view separators) {
    const size_t last = path.find_last_of(separators);
    return last == std::string_view::npos ? path : path.substr(last + 1);
}

}  // namespace orvanta
