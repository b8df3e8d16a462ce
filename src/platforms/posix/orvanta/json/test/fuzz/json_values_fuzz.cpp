// The configuration readers end the program on a bad value by design, so
// their core is fuzzed instead: the input is parsed as a JSON text, and every
// value in it (members of objects and elements of arrays, at any depth) is
// converted to each type the readers ask for. A conversion that succeeds
// must keep the number (an integer type takes whole numbers only); one that
// fails must say why.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "orvanta/json/json.h"

namespace {

using nlohmann::json;

[[noreturn]] void fail(const char* what, const char* type) {
    fprintf(stderr, "JSON values: %s (%s)\n", what, type);
    abort();
}

// The JSON number as a long double, which holds every int64, uint64 and
// double exactly enough to compare against the converted value.
long double number_of(const json& value) {
    if (value.is_number_unsigned()) {
        return static_cast<long double>(value.get<uint64_t>());
    }
    if (value.is_number_integer()) {
        return static_cast<long double>(value.get<int64_t>());
    }
    return static_cast<long double>(value.get<double>());
}

template <typename T>
void check(const json& value, const char* type) {
    T out{};
    std::string error;
    if (!orvanta::json::detail::convert(value, out, error)) {
        if (error.empty()) {
            fail("a refused value without a reason", type);
        }
        return;
    }
    if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
        if (!value.is_number()) {
            return;
        }
        const long double want = number_of(value);
        if constexpr (std::is_integral_v<T>) {
            if (static_cast<long double>(out) != want) {
                fail("an integer that is not the number", type);
            }
        } else if (std::isfinite(static_cast<double>(out)) &&
                   static_cast<long double>(out) != static_cast<long double>(static_cast<T>(want))) {
            fail("a fraction that is not the number", type);
        }
    }
}

void check_all(const json& value, int depth) {
    check<int8_t>(value, "int8_t");
    check<uint8_t>(value, "uint8_t");
    check<int16_t>(value, "int16_t");
    check<uint16_t>(value, "uint16_t");
    check<int32_t>(value, "int32_t");
    check<uint32_t>(value, "uint32_t");
    check<int64_t>(value, "int64_t");
    check<uint64_t>(value, "uint64_t");
    check<float>(value, "float");
    check<double>(value, "double");
    check<bool>(value, "bool");
    check<std::string>(value, "string");
    if (depth < 8 && value.is_structured()) {
        for (const auto& member : value) {
            check_all(member, depth + 1);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const json document = json::parse(data, data + size, nullptr, false);
    if (!document.is_discarded()) {
        check_all(document, 0);
    }
    return 0;
}
