/*
 * Checks the text helpers: splitting at a separator, taking apart host and port, wrapping C
 * strings in views, classifying characters, reading numbers and finding the last component of a
 * path. The table tests walk an array of cases, open a SCOPED_TRACE that identifies the case and
 * compare the result with the expected one, so a new case is usually one more row. The number
 * tables expect a reason along with a value and share the short NumberError names defined before
 * them. Refused input is checked as closely as accepted input: targets must stay untouched, or the
 * value must come back as zero.
 */
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/containers/text.h"

namespace {

using orvanta::ArrayListAlloc;
using orvanta::ConstSlice;

// Copies the views into strings that can be compared and printed. A view without data becomes an
// empty string, so this comparison can't tell it from an empty field inside the text; tests that
// care look at the data pointers themselves.
std::vector<std::string> fields_of(const orvanta::ArrayList<ConstSlice<char>>& list) {
    std::vector<std::string> out;
    for (const auto& f : list) {
        out.emplace_back(f.data == nullptr ? "" : std::string(f.data, f.len));
    }
    return out;
}

// The overflow member is the flag the list must carry after the split. When it is true, want holds
// just the leading fields that fitted.
struct SplitCase {
    const char* text;
    char sep;
    std::vector<std::string> want;
    bool overflow;
};
// The list in these cases holds 2 fields.
const SplitCase kSplitCases[] = {
    {"a,b,c", ',', {"a", "b"}, true},
    {"a,b", ',', {"a", "b"}, false},
    {"ab", ',', {"ab"}, false},
    {"", ',', {""}, false},
    {",", ',', {"", ""}, false},
    {",,", ',', {"", ""}, true},
    {"host:80", ':', {"host", "80"}, false},
};

// A text with n separators has n + 1 fields. With room for 2, "," gives two empty fields and fits,
// while ",," gives three, so the third is dropped and the flag is set.
TEST(Split, SmallListCases) {
    for (const auto& c : kSplitCases) {
        SCOPED_TRACE(c.text);
        ArrayListAlloc<ConstSlice<char>, 2> fields;
        orvanta::split(ConstSlice<char>{c.text, strlen(c.text)}, c.sep, fields);
        EXPECT_EQ(fields_of(fields), c.want);
        EXPECT_EQ(fields.overflow, c.overflow);
    }
}

TEST(Split, EmptyFieldsAreKeptAndViewsPointIntoText) {
    const char text[] = "a,,b,";
    ArrayListAlloc<ConstSlice<char>, 6> fields;
    // The length 5 leaves out the terminating NUL. The text ends in a separator, which still opens
    // a last, empty field.
    orvanta::split(ConstSlice<char>{text, 5}, ',', fields);
    EXPECT_EQ(fields_of(fields), (std::vector<std::string>{"a", "", "b", ""}));
    EXPECT_FALSE(fields.overflow);
    EXPECT_EQ(fields[0].data, text);
    // The b sits at index 3, after "a,,". The view must point there in the caller's own buffer,
    // which means that the fields are usable only as long as that text is.
    EXPECT_EQ(fields[2].data, text + 3);
}

// The same list is filled twice. The second split must drop both the flag and the two old fields,
// or a reused list would report the state of an earlier text.
TEST(Split, ResetsAnEarlierOverflow) {
    ArrayListAlloc<ConstSlice<char>, 2> fields;
    orvanta::split(ConstSlice<char>{"a,b,c", 5}, ',', fields);
    ASSERT_TRUE(fields.overflow);
    orvanta::split(ConstSlice<char>{"x", 1}, ',', fields);
    EXPECT_FALSE(fields.overflow);
    EXPECT_EQ(fields_of(fields), (std::vector<std::string>{"x"}));
}

// A default view has a null pointer and length 0. It must behave like "", which also gives one
// empty field, rather than give no field at all.
TEST(Split, EmptyViewWithoutDataGivesOneEmptyField) {
    ArrayListAlloc<ConstSlice<char>, 2> fields;
    orvanta::split(ConstSlice<char>{}, ',', fields);
    ASSERT_EQ(fields.size, 1u);
    EXPECT_EQ(fields[0].len, 0u);
}

struct UtilSplitCase {
    std::string text;
    std::vector<std::string> want;
};
// The rule differs from the split into views above: a separator at the end closes the last field
// and opens no further one. So "a,,b," gives three fields and not four, "," gives one empty field
// and not two, and an empty text gives none.
const UtilSplitCase kUtilSplitCases[] = {
    {"a,,b,", {"a", "", "b"}},
    {",a", {"", "a"}},
    {"", {}},
    {",", {""}},
    {"udp://1.2.3.4:5/7", {"udp://1.2.3.4:5/7"}},
    {"1,2,3", {"1", "2", "3"}},
};

TEST(UtilSplit, Cases) {
    for (const auto& c : kUtilSplitCases) {
        SCOPED_TRACE(c.text);
        // This call names the container and the next one leaves it to the default; both must
        // compare equal to the same std::vector.
        EXPECT_EQ(orvanta::util::split<std::vector>(c.text, ','), c.want);
        EXPECT_EQ(orvanta::util::split(c.text, ','), c.want);
    }
    const std::deque<std::string> d = orvanta::util::split<std::deque>("x;y", ';');
    EXPECT_EQ(d.size(), 2u);
}

// The host_size member is the size passed to the function, not that of the test's buffer, which is
// 16 in each case. For a refused text want is -1, and host and port are placeholders that are not
// compared.
struct AddressCase {
    const char* text;
    size_t host_size;
    int want;
    const char* host;
    uint16_t port;
};
// The first rows pin the smallest host size that is accepted, which is the host's length plus 2:
// "abcd" passes with 6 and is refused with 5, and an empty host passes with 2 and is refused with
// 1. A text without a separator is refused whatever room there is for the host.
const AddressCase kAddressCases[] = {
    {"abcd:8080", 6, 0, "abcd", 8080},
    {"abcd:8080", 5, -1, nullptr, 0},
    {"abcd", 16, -1, nullptr, 0},
    {":80", 2, 0, "", 80},
    {":80", 1, -1, nullptr, 0},
    {"h:65535", 16, 0, "h", 65535},
    // The port is the whole rest, a number a port can be: never its leading
    // digits, never cut to 16 bits.
    {"h:1:2", 16, -1, nullptr, 0},
    {"h:70000", 16, -1, nullptr, 0},
    {"h:80x", 16, -1, nullptr, 0},
    {"h:", 16, -1, nullptr, 0},
};

TEST(SplitAddressString, Cases) {
    for (const auto& c : kAddressCases) {
        SCOPED_TRACE(std::string(c.text) + " size " + std::to_string(c.host_size));
        char host[16];
        // The buffer and the port start with values that no row expects, so a write made before a
        // text is refused shows up below.
        memset(host, 'Z', sizeof(host));
        uint16_t port = 12345;
        EXPECT_EQ(orvanta::split_address_string(c.text, host, c.host_size, port), c.want);
        if (c.want == 0) {
            EXPECT_STREQ(host, c.host);
            EXPECT_EQ(port, c.port);
        } else {
            EXPECT_EQ(host[0], 'Z') << "a refused text writes nothing";
            EXPECT_EQ(port, 12345);
        }
    }
}

// The maximum counts the NUL. The ten digits therefore need 11; with 10 the NUL lies just outside
// and the result is a view without data, not a shortened text. A null pointer gives the same empty
// view.
TEST(SliceFromCstr, NulMustLieWithinMax) {
    const char* text = "0123456789";
    const ConstSlice<char> none = orvanta::slice_from_cstr(text, 10);
    EXPECT_EQ(none.data, nullptr);
    EXPECT_EQ(none.len, 0u);
    const ConstSlice<char> all = orvanta::slice_from_cstr(text, 11);
    EXPECT_EQ(all.data, text);
    EXPECT_EQ(all.len, 10u);
    EXPECT_EQ(orvanta::slice_from_cstr("", 1).len, 0u);
    EXPECT_EQ(orvanta::slice_from_cstr(nullptr, 5).data, nullptr);
}

// A prefix must fail in both directions: the view "ab" against "abc", and the view "abc" against
// "ab". Comparing just the common length would accept both.
TEST(SliceEquals, ComparesWholeText) {
    EXPECT_TRUE(orvanta::slice_equals(ConstSlice<char>{"abc", 3}, "abc"));
    EXPECT_FALSE(orvanta::slice_equals(ConstSlice<char>{"abc", 2}, "abc"));
    EXPECT_FALSE(orvanta::slice_equals(ConstSlice<char>{"abc", 3}, "ab"));
    // A view without data counts as equal to the empty string, so callers need no null check
    // before comparing.
    EXPECT_TRUE(orvanta::slice_equals(ConstSlice<char>{}, ""));
}

struct CharClassCase {
    char c;
    // The value of the hexadecimal digit, or -1 for a character that is not one. Zero can't serve
    // as the refusal because '0' has that value.
    int hex;
    bool blank;
    bool white_space;
};
// The rows sit on the edges of the ranges: '/' and ':' lie on either side of the digits, '@' and
// 'G' on either side of 'A' to 'F', and '`' and 'g' on either side of 'a' to 'f'. Blanks are just
// space and tab, while white space adds the line and page characters. The last row is negative
// where char is signed and must belong to no class.
const CharClassCase kCharClassCases[] = {
    {'0', 0, false, false},  {'9', 9, false, false},   {'a', 10, false, false}, {'f', 15, false, false},
    {'A', 10, false, false}, {'F', 15, false, false},  {'g', -1, false, false}, {'G', -1, false, false},
    {'/', -1, false, false}, {':', -1, false, false},  {'@', -1, false, false}, {'`', -1, false, false},
    {' ', -1, true, true},   {'\t', -1, true, true},   {'\n', -1, false, true}, {'\v', -1, false, true},
    {'\f', -1, false, true}, {'\r', -1, false, true},  {'\0', -1, false, false},
    {static_cast<char>(0xA0), -1, false, false},
};

TEST(CharClasses, Cases) {
    for (const auto& c : kCharClassCases) {
        // The step through unsigned char makes the trace print 0xA0 as 160 rather than as a
        // negative number where char is signed.
        SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c.c)));
        EXPECT_EQ(orvanta::hex_value(c.c), c.hex);
        EXPECT_EQ(orvanta::is_blank(c.c), c.blank);
        EXPECT_EQ(orvanta::is_white_space(c.c), c.white_space);
    }
}

using orvanta::NumberBase;
using orvanta::NumberError;

constexpr NumberError OK = NumberError::NONE;
constexpr NumberError BAD = NumberError::NOT_A_NUMBER;
// Given for the form of the text, not for its value: "1.0" and "64e1" are whole in value, yet a
// plain whole-number read refuses them with this reason.
constexpr NumberError FRACTION = NumberError::NOT_WHOLE;
// Expected where read_decimal meets more digits after the point than it was asked for; it refuses
// them instead of rounding.
constexpr NumberError DECIMALS = NumberError::TOO_MANY_DECIMALS;
constexpr NumberError RANGE = NumberError::OUT_OF_RANGE;

// One text read as every type the programs ask for; `want` is the value
// where `error` is OK.
struct WholeCase {
    const char* text;
    // One expected result per type, in the order of the columns below.
    NumberError u8, i8, u16, i16, u32, i32, u64, i64;
    // Kept as text because no single 64-bit type holds both -9223372036854775808 and
    // 18446744073709551615. It is compared with std::to_string output, so it is in plain form:
    // "007" expects "7". Where no type takes the text it is not used.
    const char* want;  // in decimal
};
// The form of a text is judged before its size: twenty nines followed by an x are BAD in each
// column, not RANGE. A negative number read as an unsigned type is RANGE and never wraps round,
// while "-0" is accepted as 0. The overflow rows come in pairs on either side of a limit, such as
// 127 and 128 for int8_t, so moving a limit by one breaks a row.
const WholeCase kWholeCases[] = {
    // whole
    {"0", OK, OK, OK, OK, OK, OK, OK, OK, "0"},
    {"42", OK, OK, OK, OK, OK, OK, OK, OK, "42"},
    {"007", OK, OK, OK, OK, OK, OK, OK, OK, "7"},
    // blanks around
    {" 42", OK, OK, OK, OK, OK, OK, OK, OK, "42"},
    {"42\r\n", OK, OK, OK, OK, OK, OK, OK, OK, "42"},
    {"\t42 ", OK, OK, OK, OK, OK, OK, OK, OK, "42"},
    // signs
    {"+7", OK, OK, OK, OK, OK, OK, OK, OK, "7"},
    {"-0", OK, OK, OK, OK, OK, OK, OK, OK, "0"},
    {"-1", RANGE, OK, RANGE, OK, RANGE, OK, RANGE, OK, "-1"},
    {"--1", BAD, BAD, BAD, BAD, BAD, BAD, BAD, BAD, "0"},
    {"+", BAD, BAD, BAD, BAD, BAD, BAD, BAD, BAD, "0"},
    {"- 1", BAD, BAD, BAD, BAD, BAD, BAD, BAD, BAD, "0"},
    // partial
    {"12x", BAD, BAD, BAD, BAD, BAD, BAD, BAD, BAD, "0"},
    {"12abc", BAD, BAD, BAD, BAD, BAD, BAD, BAD, BAD, "0"},
    {"1 2", BAD, BAD, BAD, BAD, BAD, BAD, BAD, BAD, "0"},
    {"x12", BAD, BAD, BAD, BAD, BAD, BAD, BAD, BAD, "0"},
    {"0x10", BAD, BAD, BAD, BAD, BAD, BAD, BAD, BAD, "0"},
    {"99999999999999999999x", BAD, BAD, BAD, BAD, BAD, BAD, BAD, BAD, "0"},
    // empty
    {"", BAD, BAD, BAD, BAD, BAD, BAD, BAD, BAD, "0"},
    {" \t", BAD, BAD, BAD, BAD, BAD, BAD, BAD, BAD, "0"},
    // decimals
    {"4.5", FRACTION, FRACTION, FRACTION, FRACTION, FRACTION, FRACTION, FRACTION, FRACTION, "0"},
    {"1.0", FRACTION, FRACTION, FRACTION, FRACTION, FRACTION, FRACTION, FRACTION, FRACTION, "0"},
    {"64e1", FRACTION, FRACTION, FRACTION, FRACTION, FRACTION, FRACTION, FRACTION, FRACTION, "0"},
    {"-.5", FRACTION, FRACTION, FRACTION, FRACTION, FRACTION, FRACTION, FRACTION, FRACTION, "0"},
    {"25.1.5", BAD, BAD, BAD, BAD, BAD, BAD, BAD, BAD, "0"},
    // overflow of each type, at both ends
    {"127", OK, OK, OK, OK, OK, OK, OK, OK, "127"},
    {"128", OK, RANGE, OK, OK, OK, OK, OK, OK, "128"},
    {"-128", RANGE, OK, RANGE, OK, RANGE, OK, RANGE, OK, "-128"},
    {"-129", RANGE, RANGE, RANGE, OK, RANGE, OK, RANGE, OK, "-129"},
    {"255", OK, RANGE, OK, OK, OK, OK, OK, OK, "255"},
    {"256", RANGE, RANGE, OK, OK, OK, OK, OK, OK, "256"},
    {"300", RANGE, RANGE, OK, OK, OK, OK, OK, OK, "300"},
    {"32767", RANGE, RANGE, OK, OK, OK, OK, OK, OK, "32767"},
    {"32768", RANGE, RANGE, OK, RANGE, OK, OK, OK, OK, "32768"},
    {"-32768", RANGE, RANGE, RANGE, OK, RANGE, OK, RANGE, OK, "-32768"},
    {"-32769", RANGE, RANGE, RANGE, RANGE, RANGE, OK, RANGE, OK, "-32769"},
    {"65535", RANGE, RANGE, OK, RANGE, OK, OK, OK, OK, "65535"},
    {"65536", RANGE, RANGE, RANGE, RANGE, OK, OK, OK, OK, "65536"},
    {"2147483647", RANGE, RANGE, RANGE, RANGE, OK, OK, OK, OK, "2147483647"},
    {"2147483648", RANGE, RANGE, RANGE, RANGE, OK, RANGE, OK, OK, "2147483648"},
    {"-2147483648", RANGE, RANGE, RANGE, RANGE, RANGE, OK, RANGE, OK, "-2147483648"},
    {"-2147483649", RANGE, RANGE, RANGE, RANGE, RANGE, RANGE, RANGE, OK, "-2147483649"},
    {"4294967295", RANGE, RANGE, RANGE, RANGE, OK, RANGE, OK, OK, "4294967295"},
    {"4294967296", RANGE, RANGE, RANGE, RANGE, RANGE, RANGE, OK, OK, "4294967296"},
    {"9223372036854775807", RANGE, RANGE, RANGE, RANGE, RANGE, RANGE, OK, OK, "9223372036854775807"},
    {"9223372036854775808", RANGE, RANGE, RANGE, RANGE, RANGE, RANGE, OK, RANGE, "9223372036854775808"},
    {"-9223372036854775808", RANGE, RANGE, RANGE, RANGE, RANGE, RANGE, RANGE, OK, "-9223372036854775808"},
    {"-9223372036854775809", RANGE, RANGE, RANGE, RANGE, RANGE, RANGE, RANGE, RANGE, "0"},
    {"18446744073709551615", RANGE, RANGE, RANGE, RANGE, RANGE, RANGE, OK, RANGE, "18446744073709551615"},
    {"18446744073709551616", RANGE, RANGE, RANGE, RANGE, RANGE, RANGE, RANGE, RANGE, "0"},
    {"99999999999999999999", RANGE, RANGE, RANGE, RANGE, RANGE, RANGE, RANGE, RANGE, "0"},
};

// T selects the reader under test and want is that type's column of the row; the caller has to
// keep the two in step. The type name goes into the trace because all eight instantiations fail at
// the same source lines.
template <typename T>
void check_whole(const WholeCase& c, NumberError want, const char* type) {
    SCOPED_TRACE(type);
    const orvanta::Number<T> got = orvanta::read_number<T>(c.text);
    EXPECT_EQ(got.error, want);
    // The conversion to bool must agree with the error, since callers may test either one.
    EXPECT_EQ(static_cast<bool>(got), want == OK);
    if (want == OK) {
        // Unary plus promotes the 8-bit and 16-bit types to int, so they print as numbers, and
        // leaves the wider types as they are, so the largest uint64_t is not narrowed.
        EXPECT_EQ(std::to_string(+got.value), c.want);
    } else {
        EXPECT_EQ(got.value, T{0}) << "a refused text gives no value";
    }
}

// Each text goes through all eight types, which shows that the limits follow T: "128" is taken as
// uint8_t and is out of range as int8_t.
TEST(ReadNumber, WholeNumbersOfEveryType) {
    for (const auto& c : kWholeCases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        check_whole<uint8_t>(c, c.u8, "uint8_t");
        check_whole<int8_t>(c, c.i8, "int8_t");
        check_whole<uint16_t>(c, c.u16, "uint16_t");
        check_whole<int16_t>(c, c.i16, "int16_t");
        check_whole<uint32_t>(c, c.u32, "uint32_t");
        check_whole<int32_t>(c, c.i32, "int32_t");
        check_whole<uint64_t>(c, c.u64, "uint64_t");
        check_whole<int64_t>(c, c.i64, "int64_t");
    }
}

// A caller's range within the type, and the bases of addresses and ids.
struct RangeCase {
    const char* text;
    // Both bounds are inclusive: in 1..11 the texts "1" and "11" are taken, "0" and "12" are not.
    int64_t lowest;
    int64_t highest;
    NumberBase base;
    NumberError error;
    int64_t want;
};
// A leading zero never means octal, so "010" is 10. With DECIMAL_OR_HEXADECIMAL the prefix
// decides: "0x1A" is 16 + 10 = 26, but "1A" is BAD. With HEXADECIMAL the prefix is optional. The
// text "10000000000000000" is then 2 to the power of 64, which would wrap to 0 and fall inside the
// range if overflow went unnoticed. DECIMAL_WHOLE_VALUED takes a point followed by nothing but
// zeros; an exponent is still refused, even in "2e3".
const RangeCase kRangeCases[] = {
    {"1", 1, 11, NumberBase::DECIMAL, OK, 1},
    {"11", 1, 11, NumberBase::DECIMAL, OK, 11},
    {"0", 1, 11, NumberBase::DECIMAL, RANGE, 0},
    {"12", 1, 11, NumberBase::DECIMAL, RANGE, 0},
    {"-3", -2, 2, NumberBase::DECIMAL, RANGE, 0},
    {"-2", -2, 2, NumberBase::DECIMAL, OK, -2},
    {"-1", 1, 11, NumberBase::DECIMAL, RANGE, 0},
    {"0x1A", 0, 255, NumberBase::DECIMAL_OR_HEXADECIMAL, OK, 26},
    {"0X1a", 0, 255, NumberBase::DECIMAL_OR_HEXADECIMAL, OK, 26},
    {" 0x1A", 0, 255, NumberBase::DECIMAL_OR_HEXADECIMAL, OK, 26},
    {"010", 0, 255, NumberBase::DECIMAL_OR_HEXADECIMAL, OK, 10},
    {"0x106", 0, 255, NumberBase::DECIMAL_OR_HEXADECIMAL, RANGE, 0},
    {"262", 0, 255, NumberBase::DECIMAL_OR_HEXADECIMAL, RANGE, 0},
    {"6x", 0, 255, NumberBase::DECIMAL_OR_HEXADECIMAL, BAD, 0},
    {"0x", 0, 255, NumberBase::DECIMAL_OR_HEXADECIMAL, BAD, 0},
    {"0xg", 0, 255, NumberBase::DECIMAL_OR_HEXADECIMAL, BAD, 0},
    {"1A", 0, 255, NumberBase::DECIMAL_OR_HEXADECIMAL, BAD, 0},
    {"-0x10", -255, 255, NumberBase::DECIMAL_OR_HEXADECIMAL, OK, -16},
    {"0302", 0, 0xFFFF, NumberBase::HEXADECIMAL, OK, 0x302},
    {"0x0302", 0, 0xFFFF, NumberBase::HEXADECIMAL, OK, 0x302},
    {"10302", 0, 0xFFFF, NumberBase::HEXADECIMAL, RANGE, 0},
    {"10302zz", 0, 0xFFFF, NumberBase::HEXADECIMAL, BAD, 0},
    {"ffffffffffffffff", 0, 0xFFFF, NumberBase::HEXADECIMAL, RANGE, 0},
    {"10000000000000000", 0, 0xFFFF, NumberBase::HEXADECIMAL, RANGE, 0},
    // A whole number written as a real, as a float parameter is printed.
    {"2000.000000", INT32_MIN, INT32_MAX, NumberBase::DECIMAL, FRACTION, 0},
    {"2000.000000", INT32_MIN, INT32_MAX, NumberBase::DECIMAL_WHOLE_VALUED, OK, 2000},
    {" -2000.0 ", INT32_MIN, INT32_MAX, NumberBase::DECIMAL_WHOLE_VALUED, OK, -2000},
    {"2000.", INT32_MIN, INT32_MAX, NumberBase::DECIMAL_WHOLE_VALUED, OK, 2000},
    {"2000", INT32_MIN, INT32_MAX, NumberBase::DECIMAL_WHOLE_VALUED, OK, 2000},
    {".0", INT32_MIN, INT32_MAX, NumberBase::DECIMAL_WHOLE_VALUED, OK, 0},
    {"-0.000000", 0, 255, NumberBase::DECIMAL_WHOLE_VALUED, OK, 0},
    {"2000.5", INT32_MIN, INT32_MAX, NumberBase::DECIMAL_WHOLE_VALUED, FRACTION, 0},
    {"2000.000001", INT32_MIN, INT32_MAX, NumberBase::DECIMAL_WHOLE_VALUED, FRACTION, 0},
    {"2e3", INT32_MIN, INT32_MAX, NumberBase::DECIMAL_WHOLE_VALUED, FRACTION, 0},
    {"256.000000", 0, 255, NumberBase::DECIMAL_WHOLE_VALUED, RANGE, 0},
    {"2147483648.000000", INT32_MIN, INT32_MAX, NumberBase::DECIMAL_WHOLE_VALUED, RANGE, 0},
    {"2000.0x", INT32_MIN, INT32_MAX, NumberBase::DECIMAL_WHOLE_VALUED, BAD, 0},
    {"2000..0", INT32_MIN, INT32_MAX, NumberBase::DECIMAL_WHOLE_VALUED, BAD, 0},
    {".", INT32_MIN, INT32_MAX, NumberBase::DECIMAL_WHOLE_VALUED, BAD, 0},
    {"-.", INT32_MIN, INT32_MAX, NumberBase::DECIMAL_WHOLE_VALUED, BAD, 0},
    {"0x10", 0, 255, NumberBase::DECIMAL_WHOLE_VALUED, BAD, 0},
    {"nan", INT32_MIN, INT32_MAX, NumberBase::DECIMAL_WHOLE_VALUED, BAD, 0},
};

TEST(ReadNumber, RangesAndBases) {
    for (const auto& c : kRangeCases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\" in " + std::to_string(c.lowest) + ".." +
                     std::to_string(c.highest));
        // The rows all read into int64_t, so a bound such as 255 or INT32_MAX is enforced by the
        // range arguments and not by the type.
        const orvanta::Number<int64_t> got = orvanta::read_number<int64_t>(c.text, c.lowest, c.highest, c.base);
        EXPECT_EQ(got.error, c.error);
        // Compared for refused rows too, whose want is 0: an out-of-range number must not leak
        // through to a caller that ignores the error.
        EXPECT_EQ(got.value, c.want);
    }
    // Unsigned types, and signed ones whose range starts above 0.
    EXPECT_EQ(orvanta::read_number<uint8_t>("0x106", 0, 255, NumberBase::DECIMAL_OR_HEXADECIMAL).error, RANGE);
    // The type can hold 0, so the refusal has to come from the lower bound of 1.
    EXPECT_EQ(orvanta::read_number<uint16_t>("0", 1, 100).error, RANGE);
    EXPECT_EQ(orvanta::read_number<uint16_t>("100", 1, 100).value, 100);
    // Here and in the next check the number and the range lie on opposite sides of zero. Comparing
    // magnitudes alone would accept both, as 5 lies within 1..11.
    EXPECT_EQ(orvanta::read_number<int>("-5", 1, 11).error, RANGE);
    EXPECT_EQ(orvanta::read_number<int>("5", -11, -1).error, RANGE);
}

struct RealCase {
    const char* text;
    // Expected results for float and for double, in that order.
    NumberError f, d;
    double want;
};
// A digit is needed on at least one side of the point: ".5" and "5." pass, "." doesn't. The
// largest float is about 3.403e38, so 3.4e38 fits both types and 3.5e38 fits double alone. The
// text "1e-400" is too small even for a double and must be RANGE rather than turn silently into 0.
const RealCase kRealCases[] = {
    // whole and decimals
    {"0", OK, OK, 0.0},
    {"55.75", OK, OK, 55.75},
    {"-33.9", OK, OK, -33.9},
    {"+2.5", OK, OK, 2.5},
    {".5", OK, OK, 0.5},
    {"5.", OK, OK, 5.0},
    {"1e3", OK, OK, 1000.0},
    {"2.5E-1", OK, OK, 0.25},
    // blanks around
    {" 37.61\t", OK, OK, 37.61},
    {"2.5\r", OK, OK, 2.5},
    // partial
    {"0.5x", BAD, BAD, 0},
    {"25.1x", BAD, BAD, 0},
    {"25.1.5", BAD, BAD, 0},
    {"1e", BAD, BAD, 0},
    {"1e+", BAD, BAD, 0},
    {".", BAD, BAD, 0},
    {"-", BAD, BAD, 0},
    {"1 000", BAD, BAD, 0},
    {"1,5", BAD, BAD, 0},
    // empty
    {"", BAD, BAD, 0},
    {"  ", BAD, BAD, 0},
    // what strtod would take but no one writes as a value
    {"inf", BAD, BAD, 0},
    {"-infinity", BAD, BAD, 0},
    {"nan", BAD, BAD, 0},
    {"0x1p3", BAD, BAD, 0},
    // overflow of each type
    {"3.4e38", OK, OK, 3.4e38},
    {"3.5e38", RANGE, OK, 3.5e38},
    {"-1e39", RANGE, OK, -1e39},
    {"1.7e308", RANGE, OK, 1.7e308},
    {"1e400", RANGE, RANGE, 0},
    {"-1e400", RANGE, RANGE, 0},
    {"1e-400", RANGE, RANGE, 0},
};

TEST(ReadNumber, RealNumbersOfEveryType) {
    for (const auto& c : kRealCases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        const orvanta::Number<float> f = orvanta::read_number<float>(c.text);
        EXPECT_EQ(f.error, c.f) << "float";
        if (c.f == OK) {
            // The expected double is rounded to float before the comparison. A number such as
            // -33.9 is exact in neither type, and its nearest float differs from its nearest
            // double.
            EXPECT_EQ(f.value, static_cast<float>(c.want));
        }
        const orvanta::Number<double> d = orvanta::read_number<double>(c.text);
        EXPECT_EQ(d.error, c.d) << "double";
        if (c.d == OK) {
            EXPECT_EQ(d.value, c.want);
        }
    }
    // The caller's bounds apply to real numbers as well, and they are inclusive: 90 passes with an
    // upper bound of 90.0.
    EXPECT_EQ(orvanta::read_number<float>("23.5", 0.0f, 23.0f).error, RANGE);
    EXPECT_EQ(orvanta::read_number<float>("-0.1", 0.0f, 23.0f).error, RANGE);
    EXPECT_EQ(orvanta::read_number<double>("90", -90.0, 90.0).value, 90.0);
    EXPECT_EQ(orvanta::read_number<double>("-90.5", -90.0, 90.0).error, RANGE);
}

// Fixed decimals: the value in units of the last decimal.
struct DecimalCase {
    const char* text;
    // How many digits may follow the point, and so the scale of the result: 2 means hundredths.
    int decimals;
    NumberError error;
    int64_t want;
};
// Missing decimals are filled with zeros: "-5.1" with 2 decimals is -510. With 0 decimals even a
// bare point is refused, though "5." with 2 is 500. An exponent is FRACTION with 0 decimals and
// BAD with more. In the last row the digits still fit an unsigned 64-bit integer, but scaling them
// by 100 doesn't, and that overflow must be reported as RANGE.
const DecimalCase kDecimalCases[] = {
    {"4000", 0, OK, 4000},
    {"4.5", 0, FRACTION, 0},
    {"4.", 0, FRACTION, 0},
    {"64e1", 0, FRACTION, 0},
    {"-5.1", 2, OK, -510},
    {"-5.12", 2, OK, -512},
    {"-5.123", 2, DECIMALS, 0},
    {"5.", 2, OK, 500},
    {".25", 2, OK, 25},
    {"+1.5", 3, OK, 1500},
    {" 1.5 ", 3, OK, 1500},
    {"32.767", 3, OK, 32767},
    {"1e2", 2, BAD, 0},
    {"1.5x", 2, BAD, 0},
    {"", 2, BAD, 0},
    {"nan", 2, BAD, 0},
    {"327.67", 2, OK, 32767},
    {"327.68", 2, RANGE, 0},
    {"-327.68", 2, OK, -32768},
    {"-327.69", 2, RANGE, 0},
    {"92233720368547758.07", 2, RANGE, 0},
    {"99999999999999999999", 0, RANGE, 0},
    {"99999999999999999.5", 1, RANGE, 0},
    {"9999999999999999999", 2, RANGE, 0},
};

TEST(ReadDecimal, Cases) {
    for (const auto& c : kDecimalCases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\" with " + std::to_string(c.decimals) + " decimals");
        // The bounds are in scaled units, not in the number as written. With 2 decimals they stand
        // for -327.68 to 327.67, so "327.68" becomes 32768 and is refused.
        const orvanta::Number<int64_t> got = orvanta::read_decimal(c.text, c.decimals, -32768, 32767);
        EXPECT_EQ(got.error, c.error);
        EXPECT_EQ(got.value, c.want);
    }
}

// The words are compared exactly, so rewording a reason means changing this test. An accepted
// number gives an empty string and not a null pointer, which lets callers print the result without
// a check.
TEST(ReadNumber, ReasonsAreWords) {
    EXPECT_STREQ(orvanta::read_number<int>("x").why(), "not a number");
    EXPECT_STREQ(orvanta::read_number<int>("4.5").why(), "not a whole number");
    EXPECT_STREQ(orvanta::read_decimal("1.234", 2, 0, 1000).why(), "too many decimals");
    EXPECT_STREQ(orvanta::read_number<uint8_t>("256").why(), "out of range");
    EXPECT_STREQ(orvanta::read_number<uint8_t>("255").why(), "");
}

struct LastComponentCase {
    const char* path;
    // A set of characters, each of which separates on its own; it is not one longer separator.
    const char* separators;
    const char* want;
};
// The cut falls after the last separator of the set. With "/" the colon in "2024-01-01:log_3.ulg"
// stays, and with "/:" just "log_3.ulg" is left. A path without a separator comes back whole, and
// one that ends in a separator gives an empty component.
const LastComponentCase kLastComponentCases[] = {
    {"seq/dir/open.seq", "/", "open.seq"},
    {"open.seq", "/", "open.seq"},
    {"seq/", "/", ""},
    {"", "/", ""},
    {"/", "/", ""},
    {"a:b/c", "/", "c"},
    {"log/2024-01-01:log_3.ulg", "/", "2024-01-01:log_3.ulg"},
    {"log/2024-01-01:log_3.ulg", "/:", "log_3.ulg"},
    {"dir/7", "/:", "7"},
    {"c:", "/:", ""},
};

TEST(LastComponent, Cases) {
    for (const auto& c : kLastComponentCases) {
        SCOPED_TRACE(std::string(c.path) + " at " + c.separators);
        const std::string_view got = orvanta::last_component(c.path, c.separators);
        EXPECT_EQ(got, c.want);
        // The tail of a C string is one too: callers read it as such.
        EXPECT_EQ(got.data() + got.size(), c.path + strlen(c.path));
        // Reading data() as a C string works because the view runs up to the path's own NUL. That
        // holds for an empty component too, which must point at that NUL and not be null.
        EXPECT_STREQ(got.data(), c.want);
    }
    EXPECT_EQ(orvanta::last_component("a/b"), "b") << "'/' is the default separator";
}

}  // namespace
