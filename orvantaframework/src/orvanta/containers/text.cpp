/*
 * Cuts character views into pieces and turns text into numbers, with its own rules for digits and
 * white space instead of the locale's. A number text is trimmed first, then either checked against
 * the decimal grammar before conversion (read_real, read_decimal) or converted digit by digit and
 * classified at the first bad character (read_whole). The header's read_number builds on the two
 * detail readers and applies the type's limits and the caller's range, while read_decimal checks
 * its range itself. No state is kept between calls.
 */
#include "orvanta/containers/text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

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
    // Takes what follows the last separator, so "a,,b" gives "a", "" and "b", and "a," ends with
    // an empty field. A null view skips the pointer sum and still yields its one empty field.
    fields.push_back(ConstSlice<char>{text.data == nullptr ? nullptr : text.data + start, text.len - start});
}

ConstSlice<char> slice_from_cstr(const char* text, size_t max) {
    if (text == nullptr) {
        return {};
    }
    const size_t n = strnlen(text, max);
    // strnlen returns max when it meets no NUL in those bytes, so "abc" is refused with max 3 and
    // accepted with max 4.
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
    // The port is parsed before host is touched, so a bad port leaves both outputs alone. A second
    // colon falls into the port text and makes it fail: "a:1:80" asks for the number "1:80".
    const Number<uint16_t> number = read_number<uint16_t>(colon + 1);
    if (n + 1 >= host_size || !number) {
        return -1;
    }
    memcpy(host, text, n);
    host[n] = '\0';
    port = number.value;
    return 0;
}

bool slice_equals(const ConstSlice<char>& text, const char* cstr) {
    if (cstr == nullptr) {
        return text.len == 0;
    }
    const size_t n = strlen(cstr);
    // The n == 0 test keeps memcmp from being handed the null pointer an empty view may carry.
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

namespace {

std::string_view trim_white_space(std::string_view text) {
    size_t first = 0;
    size_t last = text.size();
    while (first < last && is_white_space(text[first])) {
        ++first;
    }
    // The bound on first lets a text of blanks end as an empty view: with three spaces both
    // indices stop at 3.
    while (last > first && is_white_space(text[last - 1])) {
        --last;
    }
    return text.substr(first, last - first);
}

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

// The digits of `text` from `i` on; returns how many there were.
size_t skip_digits(std::string_view text, size_t& i) {
    const size_t start = i;
    while (i < text.size() && is_decimal_digit(text[i])) {
        ++i;
    }
    return i - start;
}

// Steps over one sign of either kind but returns true for '-' only.
bool skip_sign(std::string_view text, size_t& i) {
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        return text[i++] == '-';
    }
    return false;
}

// Whether `text` is written as a decimal number: a sign, digits with at most
// one point among or after them (at least one digit in all), then perhaps an
// exponent with digits of its own. `exponent` tells whether it had one.
bool is_decimal_number(std::string_view text, bool& exponent) {
    size_t i = 0;
    skip_sign(text, i);
    size_t digits = skip_digits(text, i);
    if (i < text.size() && text[i] == '.') {
        ++i;
        // Digits on both sides of the point count together, so ".5" and "5." pass while "." alone
        // is refused.
        digits += skip_digits(text, i);
    }
    if (digits == 0) {
        return false;
    }
    exponent = i < text.size() && (text[i] == 'e' || text[i] == 'E');
    if (exponent) {
        ++i;
        skip_sign(text, i);
        if (skip_digits(text, i) == 0) {
            return false;
        }
    }
    return i == text.size();
}

// Why a text that is no whole number is refused: a number with decimals or
// an exponent is a number still, only not a whole one.
NumberError not_whole_or_not_a_number(std::string_view text) {
    bool exponent = false;
    return is_decimal_number(text, exponent) ? NumberError::NOT_WHOLE : NumberError::NOT_A_NUMBER;
}

}  // namespace

const char* number_error_text(NumberError error) {
    switch (error) {
        case NumberError::NONE:
            return "";
        case NumberError::NOT_A_NUMBER:
            return "not a number";
        case NumberError::NOT_WHOLE:
            return "not a whole number";
        case NumberError::TOO_MANY_DECIMALS:
            return "too many decimals";
        case NumberError::OUT_OF_RANGE:
            return "out of range";
    }
    return "not a number";
}

namespace detail {

// The outputs count only with NONE: after a refusal magnitude may hold the digits read so far.
// Keeping the sign apart lets read_number accept "-0" as zero even for an unsigned type.
NumberError read_whole(std::string_view text, NumberBase base, bool& negative, uint64_t& magnitude) {
    std::string_view t = trim_white_space(text);
    size_t i = 0;
    negative = skip_sign(t, i);
    magnitude = 0;
    if (base == NumberBase::DECIMAL_WHOLE_VALUED) {
        // A point followed by zeros only leaves the digits before it; any
        // other fraction is read (and refused) with the rest.
        const size_t point = t.find('.', i);
        // "2000.000" is cut to "2000" here; the size test keeps a lone "." from being cut to
        // nothing and read as zero.
        if (point != std::string_view::npos &&
            t.find_first_not_of('0', point + 1) == std::string_view::npos && t.size() - i > 1) {
            t = t.substr(0, point);
            if (i == t.size()) {
                return NumberError::NONE;  // ".0"
            }
        }
    }
    const bool prefixed = t.size() - i >= 2 && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X');
    uint64_t radix = 10;
    const bool may_be_hexadecimal = base == NumberBase::HEXADECIMAL || base == NumberBase::DECIMAL_OR_HEXADECIMAL;
    if (may_be_hexadecimal && prefixed) {
        radix = 16;
        i += 2;
    } else if (base == NumberBase::HEXADECIMAL) {
        radix = 16;
    }
    if (i == t.size()) {
        return NumberError::NOT_A_NUMBER;
    }
    bool overflow = false;
    for (; i < t.size(); ++i) {
        const int digit = radix == 16 ? hex_value(t[i]) : (is_decimal_digit(t[i]) ? t[i] - '0' : -1);
        if (digit < 0) {
            return not_whole_or_not_a_number(t);
        }
        const auto d = static_cast<uint64_t>(digit);
        // Every digit is still looked at: "99999999999999999999x" is no
        // number at all rather than one out of range.
        if (magnitude > (std::numeric_limits<uint64_t>::max() - d) / radix) {
            // The test divides the limit because multiplying first could wrap. In decimal, after
            // 1844674407370955161 a 5 still fits and a 6 does not.
            overflow = true;
        } else {
            magnitude = magnitude * radix + d;
        }
    }
    return overflow ? NumberError::OUT_OF_RANGE : NumberError::NONE;
}

NumberError read_real(std::string_view text, double& value) {
    const std::string_view t = trim_white_space(text);
    bool exponent = false;
    if (!is_decimal_number(t, exponent)) {
        return NumberError::NOT_A_NUMBER;
    }
    const char* first = t.data();
    const char* last = t.data() + t.size();
    // from_chars takes no leading plus. There is a character to look at because the grammar check
    // demanded at least one digit.
    if (*first == '+') {
        ++first;
    }
    // Not strtod: the locale's decimal point must not change what a file means.
    const std::from_chars_result result = std::from_chars(first, last, value, std::chars_format::general);
    if (result.ec == std::errc::result_out_of_range) {
        return NumberError::OUT_OF_RANGE;
    }
    if (result.ec != std::errc() || result.ptr != last) {
        return NumberError::NOT_A_NUMBER;
    }
    return std::isfinite(value) ? NumberError::NONE : NumberError::OUT_OF_RANGE;
}

}  // namespace detail

Number<int64_t> read_decimal(std::string_view text, int decimals, int64_t lowest, int64_t highest) {
    Number<int64_t> out;
    const std::string_view t = trim_white_space(text);
    bool exponent = false;
    if (!is_decimal_number(t, exponent) || exponent) {
        // "64e1" is NOT_WHOLE with 0 decimals but NOT_A_NUMBER with 2.
        out.error = exponent && decimals == 0 ? NumberError::NOT_WHOLE : NumberError::NOT_A_NUMBER;
        return out;
    }
    size_t i = 0;
    const bool negative = skip_sign(t, i);
    uint64_t magnitude = 0;
    int fraction_digits = 0;
    bool point = false;
    bool overflow = false;
    // The grammar check leaves only digits and at most one point here, so each subtraction of '0'
    // gives 0 to 9. The point is dropped and the digits after it are counted: "-5.1" gives
    // magnitude 51 with one fraction digit.
    for (; i < t.size(); ++i) {
        if (t[i] == '.') {
            point = true;
            continue;
        }
        fraction_digits += point ? 1 : 0;
        const auto d = static_cast<uint64_t>(t[i] - '0');
        if (magnitude > (std::numeric_limits<uint64_t>::max() - d) / 10) {
            overflow = true;
        } else {
            magnitude = magnitude * 10 + d;
        }
    }
    if (point && decimals == 0) {
        out.error = NumberError::NOT_WHOLE;
        return out;
    }
    // Written digits count, zeros included: "1.500" is refused with 2 decimals.
    if (fraction_digits > decimals) {
        out.error = NumberError::TOO_MANY_DECIMALS;
        return out;
    }
    // Pads up to the unit: 51 with one fraction digit becomes 510 for 2 decimals. A product that
    // wraps is never used, since overflow refuses it below.
    for (int k = fraction_digits; k < decimals && !overflow; ++k) {
        overflow = magnitude > std::numeric_limits<uint64_t>::max() / 10;
        magnitude *= 10;
    }
    out.error = NumberError::OUT_OF_RANGE;
    constexpr uint64_t INT64_LIMIT = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (overflow || magnitude > INT64_LIMIT + (negative ? 1 : 0)) {
        return out;
    }
    // The magnitude 9223372036854775808 has no positive int64_t, so it is mapped straight to min()
    // instead of being cast and negated.
    const int64_t value = !negative                 ? static_cast<int64_t>(magnitude)
                          : magnitude > INT64_LIMIT ? std::numeric_limits<int64_t>::min()
                                                    : -static_cast<int64_t>(magnitude);
    if (value < lowest || value > highest) {
        return out;
    }
    out.value = value;
    out.error = NumberError::NONE;
    return out;
}

std::string_view last_component(std::string_view path, std::string_view separators) {
    const size_t last = path.find_last_of(separators);
    // A path that ends in a separator gives an empty view: "logs/" has "" as its last component.
    return last == std::string_view::npos ? path : path.substr(last + 1);
}

}  // namespace orvanta
