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

std::vector<std::string> fields_of(const orvanta::ArrayList<ConstSlice<char>>& list) {
    std::vector<std::string> out;
    for (const auto& f : list) {
        out.emplace_back(f.data == nullptr ? "" : std::string(f.data, f.len));
    }
    return out;
}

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
    orvanta::split(ConstSlice<char>{text, 5}, ',', fields);
    EXPECT_EQ(fields_of(fields), (std::vector<std::string>{"a", "", "b", ""}));
    EXPECT_FALSE(fields.overflow);
    EXPECT_EQ(fields[0].data, text);
    EXPECT_EQ(fields[2].data, text + 3);
}

TEST(Split, ResetsAnEarlierOverflow) {
    ArrayListAlloc<ConstSlice<char>, 2> fields;
    orvanta::split(ConstSlice<char>{"a,b,c", 5}, ',', fields);
    ASSERT_TRUE(fields.overflow);
    orvanta::split(ConstSlice<char>{"x", 1}, ',', fields);
    EXPECT_FALSE(fields.overflow);
    EXPECT_EQ(fields_of(fields), (std::vector<std::string>{"x"}));
}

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
        EXPECT_EQ(orvanta::util::split<std::vector>(c.text, ','), c.want);
        EXPECT_EQ(orvanta::util::split(c.text, ','), c.want);
    }
    const std::deque<std::string> d = orvanta::util::split<std::deque>("x;y", ';');
    EXPECT_EQ(d.size(), 2u);
}

struct AddressCase {
    const char* text;
    size_t host_size;
    int want;
    const char* host;
    uint16_t port;
};
const AddressCase kAddressCases[] = {
    {"abcd:8080", 6, 0, "abcd", 8080},
    {"abcd:8080", 5, -1, nullptr, 0},
    {"abcd", 16, -1, nullptr, 0},
    {":80", 2, 0, "", 80},
    {":80", 1, -1, nullptr, 0},
    {"h:1:2", 16, 0, "h", 1},
    {"h:70000", 16, 0, "h", static_cast<uint16_t>(70000)},
    {"h:", 16, 0, "h", 0},
};

TEST(SplitAddressString, Cases) {
    for (const auto& c : kAddressCases) {
        SCOPED_TRACE(std::string(c.text) + " size " + std::to_string(c.host_size));
        char host[16];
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

TEST(SliceEquals, ComparesWholeText) {
    EXPECT_TRUE(orvanta::slice_equals(ConstSlice<char>{"abc", 3}, "abc"));
    EXPECT_FALSE(orvanta::slice_equals(ConstSlice<char>{"abc", 2}, "abc"));
    EXPECT_FALSE(orvanta::slice_equals(ConstSlice<char>{"abc", 3}, "ab"));
    EXPECT_TRUE(orvanta::slice_equals(ConstSlice<char>{}, ""));
}

struct CharClassCase {
    char c;
    int hex;
    bool blank;
    bool white_space;
};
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
        SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c.c)));
        EXPECT_EQ(orvanta::hex_value(c.c), c.hex);
        EXPECT_EQ(orvanta::is_blank(c.c), c.blank);
        EXPECT_EQ(orvanta::is_white_space(c.c), c.white_space);
    }
}

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

struct LeadingUnsignedCase {
    const char* text;
    std::optional<uint64_t> want;
};
const LeadingUnsignedCase kLeadingUnsignedCases[] = {
    {"7001", 7001},
    {"7001x", 7001},
    {" +80", 80},
    {"\t\n 42 (left)", 42},
    {"0x10", 0},
    {"-1", kU64Max},
    {"18446744073709551615", kU64Max},
    {"18446744073709551616", std::nullopt},
    {"x80", std::nullopt},
    {"+", std::nullopt},
    {" ", std::nullopt},
    {"", std::nullopt},
};

TEST(LeadingNumber, UnsignedCases) {
    for (const auto& c : kLeadingUnsignedCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(orvanta::leading_number<uint64_t>(c.text), c.want);
    }
}

struct LeadingDoubleCase {
    const char* text;
    std::optional<double> want;
};
const LeadingDoubleCase kLeadingDoubleCases[] = {
    {"55.75", 55.75},
    {" 37.61 ", 37.61},
    {"-33.9,", -33.9},
    {"150m", 150.0},
    {"1e3", 1000.0},
    {"1e400", std::nullopt},
    {"1e-400", std::nullopt},
    {"inf", std::nullopt},
    {"nan", std::nullopt},
    {"north", std::nullopt},
    {"", std::nullopt},
};

TEST(LeadingNumber, DoubleCases) {
    for (const auto& c : kLeadingDoubleCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(orvanta::leading_number<double>(c.text), c.want);
    }
}

struct LastComponentCase {
    const char* path;
    const char* separators;
    const char* want;
};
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
        EXPECT_STREQ(got.data(), c.want);
    }
    EXPECT_EQ(orvanta::last_component("a/b"), "b") << "'/' is the default separator";
}

}  // namespace
