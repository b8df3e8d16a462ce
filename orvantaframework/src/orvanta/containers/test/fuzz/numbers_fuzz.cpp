// The number reader against the C library's conversions, which read as far
// as they go: wherever one of them takes the whole (trimmed) text, the reader
// must give the same number, and a number the reader gives must read back
// the same from its own text.

#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "orvanta/containers/text.h"

namespace {

using orvanta::Number;
using orvanta::NumberBase;

[[noreturn]] void fail(const char* what, const std::string& text) {
    fprintf(stderr, "numbers: %s: \"%s\"\n", what, text.c_str());
    abort();
}

std::string trimmed(const std::string& text) {
    const char* blanks = " \t\n\v\f\r";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Digits of the base after an optional sign, nothing else: what strtoll and
// strtoull take whole without reading a prefix or a sign of their own.
bool plain_whole(const std::string& t) {
    size_t i = t.empty() || (t[0] != '+' && t[0] != '-') ? 0 : 1;
    if (i == t.size()) {
        return false;
    }
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') {
            return false;
        }
    }
    return true;
}

template <typename T>
void check_whole(const std::string& text) {
    const Number<T> got = orvanta::read_number<T>(text);
    const std::string t = trimmed(text);
    if (plain_whole(t)) {
        errno = 0;
        char* end = nullptr;
        const long long value = strtoll(t.c_str(), &end, 10);
        const bool fits = errno == 0 && value >= static_cast<long long>(std::numeric_limits<T>::lowest()) &&
                          (value < 0 || static_cast<unsigned long long>(value) <=
                                            static_cast<unsigned long long>(std::numeric_limits<T>::max()));
        if (fits && (!got || static_cast<long long>(got.value) != value)) {
            fail("a whole number the C library reads differently", text);
        }
        if (!fits && errno == 0 && got) {
            fail("a number beyond its type taken", text);
        }
    } else if (got) {
        fail("a text that is no plain whole number taken", text);
    }
    if (got) {
        const Number<T> again = orvanta::read_number<T>(std::to_string(+got.value));
        if (!again || again.value != got.value) {
            fail("a whole number that does not read back", text);
        }
    }
}

void check_real(const std::string& text) {
    const Number<double> got = orvanta::read_number<double>(text);
    if (!got) {
        return;
    }
    // strtod says ERANGE for a subnormal result too, which is still the
    // number: only the value is compared.
    const std::string t = trimmed(text);
    char* end = nullptr;
    const double value = strtod(t.c_str(), &end);
    if (end != t.c_str() + t.size() || value != got.value) {
        fail("a real number the C library reads differently", text);
    }
    char back[64];
    snprintf(back, sizeof(back), "%.17g", got.value);
    const Number<double> again = orvanta::read_number<double>(back);
    if (!again || again.value != got.value) {
        fail("a real number that does not read back", text);
    }
}

void check_decimal(const std::string& text, int decimals) {
    const Number<int64_t> got = orvanta::read_decimal(text, decimals, INT64_MIN, INT64_MAX);
    if (!got) {
        return;
    }
    // The units printed with the point put back read as the same units.
    const uint64_t magnitude = got.value < 0 ? 0 - static_cast<uint64_t>(got.value) : static_cast<uint64_t>(got.value);
    uint64_t scale = 1;
    for (int i = 0; i < decimals; ++i) {
        scale *= 10;
    }
    char back[64];
    if (decimals == 0) {
        snprintf(back, sizeof(back), "%s%" PRIu64, got.value < 0 ? "-" : "", magnitude);
    } else {
        snprintf(back, sizeof(back), "%s%" PRIu64 ".%0*" PRIu64, got.value < 0 ? "-" : "", magnitude / scale,
                 decimals, magnitude % scale);
    }
    const Number<int64_t> again = orvanta::read_decimal(back, decimals, INT64_MIN, INT64_MAX);
    if (!again || again.value != got.value) {
        fail("a decimal number that does not read back", text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (text.find('\0') != std::string::npos) {
        return 0;  // the C library's conversions stop at a NUL
    }
    check_whole<int8_t>(text);
    check_whole<uint8_t>(text);
    check_whole<int16_t>(text);
    check_whole<uint16_t>(text);
    check_whole<int32_t>(text);
    check_whole<uint32_t>(text);
    check_whole<int64_t>(text);
    check_real(text);
    for (int decimals = 0; decimals <= 3; ++decimals) {
        check_decimal(text, decimals);
    }
    // Any base: never more than the text holds, never a crash.
    (void)orvanta::read_number<uint64_t>(text, 0, UINT64_MAX, NumberBase::HEXADECIMAL);
    (void)orvanta::read_number<int64_t>(text, INT64_MIN, INT64_MAX, NumberBase::DECIMAL_OR_HEXADECIMAL);
    (void)orvanta::read_number<float>(text);
    return 0;
}
