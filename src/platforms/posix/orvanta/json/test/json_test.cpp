/*
 * Checks the readers of JSON configuration: which values they accept, which they refuse, and the
 * exact words of the refusals. Accepted values are compared directly, while a reader that ends the
 * program runs inside a death test, whose exit status and standard error are examined by the
 * parent process. Tables of cases drive the range, fraction and fatal-error tests, with a trace
 * naming the row that failed. The fixture sends the default logger to standard error, bare of any
 * prefix, and gives each test a directory of its own.
 */
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "orvanta/json/json.h"
#include "support/temp_dir.h"

namespace {

namespace oj = orvanta::json;
using nlohmann::json;

// Death tests read the child's standard error, so the default logger writes
// there for this test program.
class JsonHelpers : public ::testing::Test {
protected:
    // The suite set-up runs again in the same process when tests are repeated, and spdlog throws
    // on a second logger of the same name, so the logger is created only if the registry does not
    // hold it yet.
    static void SetUpTestSuite() {
        if (!spdlog::get("json_test")) {
            spdlog::set_default_logger(spdlog::stderr_logger_mt("json_test"));
        }
        spdlog::set_level(spdlog::level::info);
        // With the bare message as the pattern, no time stamp or level stands in front of the text
        // the death tests match, and a silenced logger leaves standard error truly empty.
        spdlog::set_pattern("%v");
    }

    void SetUp() override {
        _dir = orvanta::test::make_temp_dir("json_test_");
        // An empty name would make write_file build paths directly under the root, such as
        // "/cfg.json", so the test body must not run in that case.
        ASSERT_FALSE(_dir.empty());
    }
    void TearDown() override { std::filesystem::remove_all(_dir); }

    // Returns the full path of the new file. The stream is a local, so it is flushed and closed by
    // the time the caller gets the path and opens the file for reading.
    std::string write_file(const std::string& name, const std::string& text) {
        const std::string path = _dir + "/" + name;
        std::ofstream out(path);
        out << text;
        return path;
    }

    std::string _dir;
};

// White space before and after the document is no second document: the parser must accept it,
// while the trailing text in the fatal cases below is refused.
TEST_F(JsonHelpers, LoadsAFileWithSurroundingWhiteSpace) {
    const std::string path = write_file("cfg.json", "\n  {\"port\": 14550, \"name\": \"gimbal\"}  \n\n");
    const json cfg = oj::load_json(path);
    EXPECT_EQ(cfg, json({{"port", 14550}, {"name", "gimbal"}}));
}

// The integers sit on the edges of their types, so a range check that is off by one fails here.
// The boolean is no JSON number and therefore skips the fraction check and number_fits in
// convert_within; just the final comparison with the bounds applies to it.
TEST_F(JsonHelpers, RequiredValuesOfEveryUsedType) {
    const json cfg = json::parse(R"({
        "s": "text", "b": true, "u8": 255, "u16": 65535, "u32": 4294967295,
        "i": -2147483648, "i64": -9007199254740993, "f": 1.5, "d": 0.1,
        "whole": 3.0, "negwhole": -4e1, "flag_as_number": true
    })");
    EXPECT_EQ(oj::parse_json_value<std::string>(cfg, "s"), "text");
    EXPECT_TRUE(oj::parse_json_value<bool>(cfg, "b"));
    EXPECT_EQ(oj::parse_json_value<uint8_t>(cfg, "u8"), 255);
    EXPECT_EQ(oj::parse_json_value<uint16_t>(cfg, "u16"), 65535);
    EXPECT_EQ(oj::parse_json_value<uint32_t>(cfg, "u32"), 4294967295u);
    EXPECT_EQ(oj::parse_json_value<int>(cfg, "i"), INT32_MIN);
    // This is -(2^53 + 1), which a double cannot hold. The comparison would fail if the integer
    // took a detour through floating point on its way to int64_t.
    EXPECT_EQ(oj::parse_json_value<int64_t>(cfg, "i64"), -9007199254740993LL);
    EXPECT_EQ(oj::parse_json_value<float>(cfg, "f"), 1.5f);
    EXPECT_EQ(oj::parse_json_value<double>(cfg, "d"), 0.1);
    // A whole number written with a point or an exponent is still one.
    EXPECT_EQ(oj::parse_json_value<uint8_t>(cfg, "whole"), 3);
    // The exponent makes the parser store -4e1 as the double -40.0. Truncation leaves it
    // unchanged, so it counts as whole, and it lies within [-2^31, 2^31).
    EXPECT_EQ(oj::parse_json_value<int>(cfg, "negwhole"), -40);
    // The library turns a boolean into a number.
    EXPECT_EQ(oj::parse_json_value<int>(cfg, "flag_as_number"), 1);
}

TEST_F(JsonHelpers, OptionalValueOrDefault) {
    const json cfg = json::parse(R"({"n": 7, "z": null})");
    EXPECT_EQ(oj::parse_json_value_opt<uint32_t>(cfg, "n", 100), 7u);
    // A key that is present but null is treated like an absent one, so a configuration can name a
    // setting and still get its default.
    EXPECT_EQ(oj::parse_json_value_opt<uint32_t>(cfg, "z", 100), 100u);
    EXPECT_EQ(oj::parse_json_value_opt<uint32_t>(cfg, "absent", 100), 100u);
    // A parent that is an array, or null as on the next line, has no keys, so the fallback comes
    // back. The required readers end the program on a parent that is no object.
    EXPECT_EQ(oj::parse_json_value_opt<uint16_t>(json::array({1, 2}), "n", 9), 9);
    EXPECT_EQ(oj::parse_json_value_opt<double>(json(), "n", 2.5), 2.5);
    EXPECT_EQ(oj::parse_json_value_opt<int>(cfg, "n", -1), 7);
}

TEST_F(JsonHelpers, FindKeyReturnsTheMember) {
    const json cfg = json::parse(R"({"scf": {"R": [1, 0, 0]}})");
    const json& scf = oj::find_key(cfg, "scf");
    // Equal addresses show that find_key hands out the member inside the document and not a copy,
    // so the reference is good for as long as the document lives unchanged.
    EXPECT_EQ(&scf, &cfg.at("scf"));
    EXPECT_EQ(oj::find_key(scf, std::string_view("R")).size(), 3u);
}

// The range check at the edges of each integer type, and for float.
struct RangeCase {
    // Kept as JSON text because the parser's choice of representation selects the branch of
    // number_fits: "65535" is stored as unsigned, "-1" as signed and "65535.0" as a double.
    const char* number;
    // Matched by name in the test's chain of comparisons; a name without a branch there would be
    // converted as a double.
    const char* type;
    bool fits;
};
// The float rows probe the power-of-two limits. For uint16 the limit is 2^16, so 65535.0 passes
// and 65536.0 does not; for int64 it is 2^63, about 9.22e18, which refuses 9.3e18 and admits
// -9.2e18. The row -0.0 passes for an unsigned type because -0.0 >= 0.0 holds.
const RangeCase kRangeCases[] = {
    {"70000", "uint16", false},
    {"65535", "uint16", true},
    {"65535.0", "uint16", true},
    {"65536.0", "uint16", false},
    {"-1", "uint16", false},
    {"-0.0", "uint16", true},
    {"-1.0", "uint16", false},
    {"256", "uint8", false},
    {"4294967296", "uint32", false},
    {"18446744073709551615", "uint64", true},
    {"-1", "uint64", false},
    {"2147483647", "int", true},
    {"2147483648", "int", false},
    {"-2147483649", "int", false},
    {"9223372036854775807", "int64", true},
    {"9223372036854775808", "int64", false},
    {"-9223372036854775808", "int64", true},
    {"9.3e18", "int64", false},
    {"-9.2e18", "int64", true},
    {"1e20", "uint64", false},
    {"3.4e38", "float", true},
    {"-3.5e38", "float", false},
    {"1e300", "float", false},
    {"1e300", "double", true},
};

// Reports just the outcome and the reason; the converted value is dropped, since the rows state
// whether a number fits and not what it becomes.
template <typename T>
bool converts(const json& number, std::string& error) {
    T out{};
    return oj::detail::convert(number, out, error);
}

TEST_F(JsonHelpers, NumbersOutsideTheTargetTypeAreRefused) {
    for (const auto& c : kRangeCases) {
        SCOPED_TRACE(std::string(c.number) + " as " + c.type);
        const json number = json::parse(c.number);
        const std::string type = c.type;
        // Declared inside the loop so that the reason left by one row cannot satisfy the check of
        // the next.
        std::string error;
        bool ok = false;
        if (type == "uint8") {
            ok = converts<uint8_t>(number, error);
        } else if (type == "uint16") {
            ok = converts<uint16_t>(number, error);
        } else if (type == "uint32") {
            ok = converts<uint32_t>(number, error);
        } else if (type == "uint64") {
            ok = converts<uint64_t>(number, error);
        } else if (type == "int") {
            ok = converts<int>(number, error);
        } else if (type == "int64") {
            ok = converts<int64_t>(number, error);
        } else if (type == "float") {
            ok = converts<float>(number, error);
        } else {
            ok = converts<double>(number, error);
        }
        EXPECT_EQ(ok, c.fits) << error;
        if (!c.fits) {
            // number_fits and the final comparison in convert_within report with the same words,
            // so the test need not know which of the two refused the number.
            EXPECT_NE(error.find("out of range"), std::string::npos) << error;
        }
    }
}

// An integer key never takes the whole part of a fraction: an offset of
// 1.5 us is not 1 us. The reason names the range, the caller's where it
// gives one.
TEST_F(JsonHelpers, FractionsAreRefusedForIntegerTargets) {
    // The fraction check has to come before the range check, which truncates: -0.5 would become 0
    // and 255.5 would become 255, and both would pass as a uint8_t. The value is shown as the
    // library prints it, hence 0.001 for 1e-3.
    const struct {
        const char* number;
        std::string error;
    } cases[] = {
        {"1.5", "value 1.5 is not a whole number in [0, 255]"},
        {"3.9", "value 3.9 is not a whole number in [0, 255]"},
        {"-0.5", "value -0.5 is not a whole number in [0, 255]"},
        {"255.5", "value 255.5 is not a whole number in [0, 255]"},
        {"1e-3", "value 0.001 is not a whole number in [0, 255]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        std::string error;
        EXPECT_FALSE(converts<uint8_t>(json::parse(c.number), error));
        EXPECT_EQ(error, c.error);
    }
    std::string error;
    // Without bounds from the caller, the message shows the whole range of the target type.
    EXPECT_FALSE(converts<int64_t>(json::parse("-2.25"), error));
    EXPECT_EQ(error, "value -2.25 is not a whole number in [-9223372036854775808, 9223372036854775807]");

    // A recognisable start value: it must survive the three refusals below, because convert_within
    // assigns its output after the last check.
    int64_t out = 7;
    EXPECT_FALSE(oj::detail::convert_within<int64_t>(json::parse("1.5"), out, error, -100, 100));
    EXPECT_EQ(error, "value 1.5 is not a whole number in [-100, 100]");
    // 101 fits an int64_t and passes number_fits; the comparison with the caller's bounds after
    // the conversion is what refuses it.
    EXPECT_FALSE(oj::detail::convert_within<int64_t>(json::parse("101"), out, error, -100, 100));
    EXPECT_EQ(error, "value 101 is out of range [-100, 100]");
    // A whole number in floating-point form passes the fraction check, so the reason is the range,
    // and the message keeps the ".0".
    EXPECT_FALSE(oj::detail::convert_within<int64_t>(json::parse("-101.0"), out, error, -100, 100));
    EXPECT_EQ(error, "value -101.0 is out of range [-100, 100]");
    EXPECT_EQ(out, 7) << "a refused value writes nothing";
    // Both bounds are inclusive: -100 is taken here, and 100.0 by the optional reader below.
    EXPECT_TRUE(oj::detail::convert_within<int64_t>(json::parse("-100"), out, error, -100, 100));
    EXPECT_EQ(out, -100);
    EXPECT_EQ(oj::parse_json_value_opt<int64_t>(json::parse(R"({"n": 100.0})"), "n", 0, -100, 100), 100);
    EXPECT_EQ(oj::parse_json_value_opt<int64_t>(json::parse(R"({"n": null})"), "n", 5, -100, 100), 5);
}

// Every configuration error ends the program with status 1 and its own line.
struct FatalCase {
    const char* name;
    // Runs in the child process of a death test. It receives the fixture's directory, which the
    // cases that need no file ignore.
    std::function<void(const std::string& dir)> call;
    const char* message;  // extended regular expression on standard error
};

// Each member is wrong for a reader in the table: "name" is a number read as text, "x" a number
// read as a boolean, "n" text read as a number, while "port" and "neg" lie outside the unsigned
// types they are read into.
const json kConfig = json::parse(R"({"name": 5, "x": 1, "n": "7", "port": 70000, "neg": -1})");

// The expression needs to match just a part of standard error, so a row can stop at a stable piece
// of the library's wording. Dots and brackets meant literally are escaped.
const FatalCase kFatalCases[] = {
    {"file cannot be opened", [](const std::string& dir) { oj::load_json(dir + "/absent.json"); },
     "Failed to open json file .*/absent\\.json: No such file or directory"},
    // Refused at once: a FIFO without a writer holds a plain open for good.
    {"a FIFO",
     [](const std::string& dir) {
         mkfifo((dir + "/pipe.json").c_str(), 0644);
         oj::load_json(dir + "/pipe.json");
     },
     "Failed to open json file .*/pipe\\.json: not a regular file"},
    {"file is not JSON",
     [](const std::string& dir) {
         // The temporary stream is destroyed at the end of this statement, which puts the text in
         // the file before load_json reads it. The rows below rely on the same rule.
         std::ofstream(dir + "/bad.json") << "{\"a\": ";
         oj::load_json(dir + "/bad.json");
     },
     "Failed to parse json file .*/bad\\.json\\.\nError parse error at line "},
    {"text after the document",
     [](const std::string& dir) {
         // The first line is a complete document by itself, so a parser that stopped after one
         // value would accept this file.
         std::ofstream(dir + "/trailing.json") << "{\"a\": 1}\n} garbage\n";
         oj::load_json(dir + "/trailing.json");
     },
     "Failed to parse json file .*/trailing\\.json\\.\nError parse error at line .*"
     "expected end of input"},
    {"a second document",
     [](const std::string& dir) {
         std::ofstream(dir + "/two.json") << "{\"a\": 1} {\"a\": 2}";
         oj::load_json(dir + "/two.json");
     },
     "Failed to parse json file .*/two\\.json\\.\nError parse error at line "},
    {"comment line",
     [](const std::string& dir) {
         std::ofstream(dir + "/comment.json") << "// camera settings\n{\"a\": 1}\n";
         oj::load_json(dir + "/comment.json");
     },
     "Failed to parse json file .*/comment\\.json\\.\nError parse error at line "},
    {"required key missing", [](const std::string&) { oj::parse_json_value<int>(kConfig, "port2"); },
     "missing \"port2\" field"},
    {"parent is an array",
     [](const std::string&) { oj::parse_json_value<int>(json::array({1, 2}), "x"); }, "missing \"x\" field"},
    {"parent is a number", [](const std::string&) { oj::parse_json_value<double>(json(3), "x"); },
     "missing \"x\" field"},
    {"required text from a number",
     [](const std::string&) { oj::parse_json_value<std::string>(kConfig, "name"); },
     "Failed to parse node with key \"name\"\\. Error: "
     "type must be string, but is number"},
    {"required bool from a number", [](const std::string&) { oj::parse_json_value<bool>(kConfig, "x"); },
     "Failed to parse node with key \"x\"\\. Error: "
     "type must be boolean, but is number"},
    {"required number from text", [](const std::string&) { oj::parse_json_value<int64_t>(kConfig, "n"); },
     "Failed to parse node with key \"n\"\\. Error: type must be number, but is string"},
    {"optional number from text", [](const std::string&) { oj::parse_json_value_opt<uint32_t>(kConfig, "n", 1); },
     "Failed to parse node n\\. Error: type must be number, but is string"},
    {"required number out of range", [](const std::string&) { oj::parse_json_value<uint16_t>(kConfig, "port"); },
     "Failed to parse node with key \"port\"\\. Error: value 70000 is out of range \\[0, 65535\\]"},
    {"required negative into unsigned", [](const std::string&) { oj::parse_json_value<uint8_t>(kConfig, "neg"); },
     "Failed to parse node with key \"neg\"\\. Error: value -1 is out of range \\[0, 255\\]"},
    {"optional number out of range",
     [](const std::string&) { oj::parse_json_value_opt<uint16_t>(kConfig, "port", 1); },
     "Failed to parse node port\\. Error: value 70000 is out of range \\[0, 65535\\]"},
    {"find_key on a missing key", [](const std::string&) { oj::find_key(kConfig, "scf"); },
     "Failed to find JSON key scf"},
    {"find_key on an array", [](const std::string&) { oj::find_key(json::array(), "scf-calib"); },
     "Failed to find JSON key scf-calib"},
};

// Readers that report by exception name a missing key in words of their own,
// and give the library's reasons without its label.
TEST_F(JsonHelpers, RequiredMembersAndReasons) {
    const json config = json::parse(R"({"port": 7, "name": "cam"})");
    EXPECT_EQ(oj::required_member(config, "port"), 7);
    const struct {
        // Holds a JSON value of its own, so a row can pair the key with a parent that is no object
        // at all.
        json object;
        const char* key;
    } missing[] = {{config, "port2"}, {json::array({1}), "port"}, {json(3), "port"}};
    for (const auto& c : missing) {
        SCOPED_TRACE(c.object.dump());
        try {
            (void)oj::required_member(c.object, c.key);
            // Reached if the call returns instead of throwing; without it a missing exception
            // would pass unnoticed.
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), std::string("missing \"") + c.key + "\" field");
        }
    }
    // Uses a genuine exception of the library, so the test also notices if the form of the label
    // that library_reason cuts off ever changes.
    try {
        (void)config.at("name").get<int>();
        ADD_FAILURE() << "no exception";
    } catch (const json::exception& e) {
        EXPECT_EQ(oj::library_reason(e), "type must be number, but is string");
    }
    // A text that merely starts with a bracket must come back whole, although it contains the "] "
    // that ends a real label.
    EXPECT_EQ(oj::library_reason(std::runtime_error("[not the library's] text")), "[not the library's] text");
}

TEST_F(JsonHelpers, ConfigurationErrorsAreFatal) {
    for (const auto& c : kFatalCases) {
        SCOPED_TRACE(c.name);
        // The call runs in a child process, so its exit does not end the test program. A reader
        // that returned normally would fail the row, as would another status or another text.
        EXPECT_EXIT(c.call(_dir), ::testing::ExitedWithCode(1), c.message);
    }
}

// The exit must not depend on the message being printed. The level is changed in the child
// process, so the other tests keep theirs, and the expression accepts nothing but empty output.
TEST_F(JsonHelpers, SilencedLoggerStillExits) {
    EXPECT_EXIT(
        {
            spdlog::set_level(spdlog::level::off);
            oj::parse_json_value<int>(kConfig, "absent");
        },
        ::testing::ExitedWithCode(1), "^$");
}

}  // namespace
