#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "orvanta/file/parameter_file_storage.h"
#include "orvanta/topics/subscription.h"
#include "parameters_file_fixture.h"

namespace {

using orvanta::Parameter;
using orvanta::ParameterBase;
using orvanta::ParameterFileStorage;
using orvanta::parameter_list;

using ParameterFileLoad = orvanta::test::ParametersFileFixture;
using ParameterFileSave = orvanta::test::ParametersFileFixture;
using ParameterFileClear = orvanta::test::ParametersFileFixture;

// A parameter of a type the file has no text form for, as a component could
// build from the base directly. Its bytes come first, so they are in place
// before the base copies the default.
struct OddBytes {
    uint8_t value_bytes[4] = {};
    uint8_t default_bytes[4] = {1, 0, 0, 0};
};
struct OddParameter : OddBytes, ParameterBase {
    explicit OddParameter(const char* parameter_name)
        : ParameterBase(parameter_name, static_cast<orvanta::ParameterType>(5), orvanta::Slice<uint8_t>{value_bytes, 4, 4},
                        orvanta::Slice<uint8_t>{default_bytes, 4, 4}) {}
};

std::string padded(std::string line, size_t len) {
    line.resize(len, ' ');
    return line + "\n";
}

struct LoadCase {
    const char* label;
    std::string content;
    int result;
    int32_t want_int;
    float want_float;
    double want_double;
    std::string out;
};

std::vector<LoadCase> load_cases(const std::string& path) {
    // The lines that name a line that cannot be read, which stays in the file.
    const auto refused = [&path](int line, const std::string& what) {
        return "parameters: ERROR: " + path + ": line " + std::to_string(line) + ": " + what +
               "; the line stays in the file\n";
    };
    const auto too_long = [&path](int line) {
        return "parameters: ERROR: " + path + ": refused line " + std::to_string(line) +
               ": longer than 63 characters; the line stays in the file\n";
    };
    const auto unknown = [&path](int line, const std::string& name) {
        return "parameters: WARNING: " + path + ": line " + std::to_string(line) + ": no parameter is named " + name +
               "; the line stays in the file\n";
    };
    const auto set_again = [&path](int line, const std::string& name, int later) {
        return "parameters: WARNING: " + path + ": line " + std::to_string(line) + ": " + name + " is set again on line " +
               std::to_string(later) + ", which applies; line " + std::to_string(line) + " stays in the file\n";
    };
    std::string many;
    std::string many_out;
    for (int i = 1; i <= 20; ++i) {
        many += "T_INT\t0\t" + std::to_string(i) + "\n";
        many_out += "parameters: set: T_INT = " + std::to_string(i) + "\n";
        if (i > 1) {
            many_out += set_again(i - 1, "T_INT", i);
        }
    }
    return {
        {"last line without a line feed", "T_INT\t0\t5", 0, 5, 1.5f, 0.25, "parameters: set: T_INT = 5\n"},
        {"leading blanks and trailing text", "  T_INT \t0 \t42 and more\n", 0, 42, 1.5f, 0.25,
         "parameters: set: T_INT = 42\n"},
        // Values that are not numbers of their type are refused whole: read
        // as far as they go or cut to the type, they would be written back
        // as another number by the next save.
        {"a float that is not a number", "T_FLOAT\t1\tabc\n", 0, 1, 1.5f, 0.25,
         refused(1, "refused T_FLOAT: not a number, kept 1.500000")},
        // A type field that is not the parameter's type is refused like a
        // value: read as far as it goes or cut to a byte, "0x" and 256 would
        // pass for 0.
        {"another type", "T_INT\t1\t3\n", 0, 1, 1.5f, 0.25,
         refused(1, "refused T_INT: type 1 is not its type 0, kept 1")},
        {"types that are no whole numbers",
         "T_INT\t0x\t70\nT_INT\tabc\t70\nT_FLOAT\t1.0\t70\nT_DOUBLE\t-2\t70\n", 0, 1, 1.5f, 0.25,
         refused(1, "refused T_INT: type 0x is not its type 0, kept 1") +
             refused(2, "refused T_INT: type abc is not its type 0, kept 1") +
             refused(3, "refused T_FLOAT: type 1.0 is not its type 1, kept 1.500000") +
             refused(4, "refused T_DOUBLE: type -2 is not its type 2, kept 0.250000")},
        // A name no parameter has is named (a typing error, or a newer
        // version's parameter), and so is a line of fewer than three fields;
        // blank lines and comments hold nothing to apply.
        {"unknown names and short lines named, blank lines and comments skipped",
         "NOPE\t0\t3\nT_INT\t0\n\n  \t \n# T_INT 0 9\n  #\nT_DOUBLE\t2\t-7.125\nT_FLOT 1 2.5\n", 0, 1, 1.5f,
         -7.125,
         unknown(1, "NOPE") + refused(2, "cannot be read: fewer than three fields") +
             "parameters: set: T_DOUBLE = -7.125000\n" + unknown(8, "T_FLOT")},
        // Of two lines for one name the later applies, as lines are read in
        // order; the earlier one is named. A later line that is refused
        // leaves the earlier value.
        {"two lines for one name", "T_INT\t0\t3\nT_FLOAT\t1\t2\nT_INT\t0\t4\nT_FLOAT\t1\tx\n", 0, 4, 2.0f, 0.25,
         "parameters: set: T_INT = 3\nparameters: set: T_FLOAT = 2.000000\nparameters: set: T_INT = 4\n" +
             set_again(1, "T_INT", 3) + refused(4, "refused T_FLOAT: not a number, kept 2.000000")},
        {"an empty file", "", 0, 1, 1.5f, 0.25, ""},
        {"63 characters and a line feed", padded("T_INT\t0\t7", 63), 0, 7, 1.5f, 0.25,
         "parameters: set: T_INT = 7\n"},
        // A line too long for the file is refused alone, by its number: the
        // lines after it load, whether its end is in the same read, the next
        // one or several reads later.
        {"64 characters", padded("T_INT\t0\t7", 64) + "T_FLOAT\t1\t2.5\n", 0, 1, 2.5f, 0.25,
         too_long(1) +
         "parameters: set: T_FLOAT = 2.500000\n"},
        {"64 characters at the end without a line feed",
         "T_DOUBLE\t2\t-1\n" + std::string("T_INT\t0\t7") + std::string(55, ' '), 0, 1, 1.5f, -1.0,
         "parameters: set: T_DOUBLE = -1.000000\n" +
         too_long(2)},
        {"lines before and after an over-long line load",
         "T_INT\t0\t8\n" + std::string(70, 'x') + "\nT_FLOAT\t1\t9\n", 0, 8, 9.0f, 0.25,
         "parameters: set: T_INT = 8\n" +
         too_long(2) +
         "parameters: set: T_FLOAT = 9.000000\n"},
        {"a value of 60 digits, then two lines",
         "T_FLOAT 1 " + std::string(60, '9') + "\nT_INT 0 5\nT_DOUBLE 2 1234\n", 0, 5, 1.5f, 1234.0,
         too_long(1) +
         "parameters: set: T_INT = 5\nparameters: set: T_DOUBLE = 1234.000000\n"},
        {"over-long lines across several reads, blank lines counted",
         "\n" + std::string(200, 'y') + "\n\n" + std::string(129, 'z') + "\nT_INT\t0\t3\n" + std::string(64, 'w'), 0,
         3, 1.5f, 0.25,
         too_long(2) +
         too_long(4) +
         "parameters: set: T_INT = 3\n" +
         too_long(6)},
        // A damaged byte is no field's end: the whole line cannot be read.
        {"a NUL byte in a line", std::string("T_INT\t0\t9\0junk\nT_\0FLOAT\t1\t3\nT_DOUBLE\t2\t3\n", 41), 0, 1,
         1.5f, 3.0,
         refused(1, "cannot be read: a byte 0x00 in it") + refused(2, "cannot be read: a byte 0x00 in it") +
             "parameters: set: T_DOUBLE = 3.000000\n"},
        {"a type number beyond a byte", "T_INT\t256\t5\nT_FLOAT\t257\t70\n", 0, 1, 1.5f, 0.25,
         refused(1, "refused T_INT: type 256 is not its type 0, kept 1") +
             refused(2, "refused T_FLOAT: type 257 is not its type 1, kept 1.500000")},
        {"an integer beyond 32 bits", "T_INT\t0\t4294967301\n", 0, 1, 1.5f, 0.25,
         refused(1, "refused T_INT: out of the int32 range, kept 1")},
        {"refused values keep the parameter and the rest of the file loads",
         "T_INT\t0\t99999999999999999999\nT_FLOAT\t1\t2.5\nT_INT\t0\t12abc\nT_DOUBLE\t2\t-0.5\n", 0, 1, 2.5f,
         -0.5,
         refused(1, "refused T_INT: out of the int32 range, kept 1") + "parameters: set: T_FLOAT = 2.500000\n" +
             refused(3, "refused T_INT: not an integer, kept 1") +
         "parameters: set: T_DOUBLE = -0.500000\n"},
        {"int32 limits", "T_INT\t0\t-2147483648\nT_INT\t0\t-2147483649\n", 0, INT32_MIN, 1.5f, 0.25,
         "parameters: set: T_INT = -2147483648\n" +
             refused(2, "refused T_INT: out of the int32 range, kept -2147483648")},
        {"a float beyond its range, and not a number", "T_FLOAT\t1\t1e39\nT_FLOAT\t1\t-inf\n", 0, 1, 1.5f, 0.25,
         refused(1, "refused T_FLOAT: out of the float range, kept 1.500000") +
             refused(2, "refused T_FLOAT: not a number, kept 1.500000")},
        {"a double beyond its range, and not a number", "T_DOUBLE\t2\t1e400\nT_DOUBLE\t2\tnan\n", 0, 1, 1.5f, 0.25,
         refused(1, "refused T_DOUBLE: out of the double range, kept 0.250000") +
             refused(2, "refused T_DOUBLE: not a number, kept 0.250000")},
        {"a number with trailing text in its field", "T_FLOAT\t1\t2.5x\nT_DOUBLE\t2\t.\n", 0, 1, 1.5f, 0.25,
         refused(1, "refused T_FLOAT: not a number, kept 1.500000") +
             refused(2, "refused T_DOUBLE: not a number, kept 0.250000")},
        {"a carriage return before the line feed", "T_INT\t0\t6\r\nT_FLOAT\t1\t2.5\r\n", 0, 6, 2.5f, 0.25,
         "parameters: set: T_INT = 6\nparameters: set: T_FLOAT = 2.500000\n"},
        {"lines across many reads", many + "T_FLOAT\t1\t-3.25\n", 0, 20, -3.25f, 0.25,
         many_out + "parameters: set: T_FLOAT = -3.250000\n"},
        // The writer could not put these back: "%.6f" needs more digits than
        // a line holds, so every later save would fail.
        {"a value too long for a line", "T_DOUBLE\t2\t1e50\nT_DOUBLE\t2\t-1e40\n", 0, 1, 1.5f, -1e40,
         refused(1, "refused T_DOUBLE: value too long for the parameters file, kept 0.250000") +
             "parameters: set: T_DOUBLE = -10000000000000\n"},
    };
}

TEST_F(ParameterFileLoad, Cases) {
    for (const LoadCase& c : load_cases(path)) {
        SCOPED_TRACE(c.label);
        Parameter<int32_t> i("T_INT", 1);
        Parameter<float> f("T_FLOAT", 1.5f);
        Parameter<double> d("T_DOUBLE", 0.25);
        write("params.txt", c.content);
        ParameterFileStorage storage("parameters", path.c_str());

        testing::internal::CaptureStdout();
        const int result = storage.load();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(i.get(), c.want_int);
        EXPECT_EQ(f.get(), c.want_float);
        EXPECT_EQ(d.get(), c.want_double);
    }
}

TEST_F(ParameterFileLoad, AppliedLinesMarkTheirParametersChanged) {
    Parameter<int32_t> i("T_INT", 1);
    Parameter<float> f("T_FLOAT", 1.5f);
    write("params.txt", "T_INT\t0\t1\n");
    ParameterFileStorage storage("parameters", path.c_str());
    testing::internal::CaptureStdout();
    ASSERT_EQ(storage.load(), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(i.changed) << "set from the file, even to its default";
    EXPECT_FALSE(f.changed);
}

// A first start has no file yet: load fails quietly, as news and not as an
// error, and announces nothing.
TEST_F(ParameterFileLoad, AMissingFileFailsWithoutAnnouncement) {
    Parameter<int32_t> i("T_INT", 1);
    ParameterFileStorage storage("parameters", path.c_str());
    parameter_list()->set_storage(&storage);
    auto* topic = orvanta::topics::parameters_update();
    const uint64_t before = topic->revision;

    testing::internal::CaptureStdout();
    EXPECT_EQ(parameter_list()->load(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "parameters: " + path + " not found: the parameters keep their defaults\n");
    EXPECT_EQ(topic->revision, before);
    EXPECT_EQ(i.get(), 1);
}

// A file that opens but cannot be read (a directory in its place) is named
// with the system's reason, and the parameters keep their values.
TEST_F(ParameterFileLoad, AFileThatCannotBeReadIsNamedWithTheReason) {
    Parameter<int32_t> i("T_INT", 1);
    ASSERT_TRUE(std::filesystem::create_directory(path));
    ParameterFileStorage storage("parameters", path.c_str());
    testing::internal::CaptureStdout();
    EXPECT_EQ(storage.load(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "parameters: ERROR: reading parameters file: " + path + ": Is a directory\n");
    EXPECT_EQ(i.get(), 1);
}

TEST_F(ParameterFileLoad, AnUnsupportedTypeIsReportedAndNotApplied) {
    OddParameter odd("T_ODD");
    write("params.txt", "T_ODD\t5\t3\n");
    ParameterFileStorage storage("parameters", path.c_str());
    testing::internal::CaptureStdout();
    EXPECT_EQ(storage.load(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "parameters: set: T_ODD ERROR: unsupported type: 5\n");
    EXPECT_EQ(odd.value_bytes[0], 1);
    EXPECT_FALSE(odd.changed);
}

struct ParseLineCase {
    std::string text;
    int want;
};

TEST(ParameterFileParse, LineResults) {
    const ParseLineCase cases[] = {
        {"", 0},
        {"NO_LINE_FEED\t0\t1", -1},
        {"\n", 1},
        {"UNKNOWN\t0\t1\nNEXT\t0\t2\n", 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<char> buf(c.text.begin(), c.text.end());
        buf.push_back('\0');
        EXPECT_EQ(ParameterFileStorage::parse_line(buf.data(), buf.data() + c.text.size()), c.want);
    }
}

TEST(ParameterFileParse, Fields) {
    char text[] = " \t ab\t cd";
    char* end = text + strlen(text);
    char* field = nullptr;
    char* next = ParameterFileStorage::parse_field(text, end, field);
    EXPECT_STREQ(field, "ab");
    EXPECT_EQ(next, text + 6);
    next = ParameterFileStorage::parse_field(next, end, field);
    EXPECT_STREQ(field, "cd");
    EXPECT_EQ(next, end);
    next = ParameterFileStorage::parse_field(next, end, field);
    EXPECT_EQ(field, nullptr);
    EXPECT_EQ(next, end);
}

TEST(ParameterFileFormat, Lines) {
    Parameter<int32_t> utc("UTC_TIME_FROM_UTM", 0);
    Parameter<int32_t> lowest("T_LOWEST", INT32_MIN);
    Parameter<float> f("T_FLOAT", 1.5f);
    Parameter<double> d("T_DOUBLE", -0.125);
    Parameter<double> big("T_BIG", 1e300);
    OddParameter odd("T_ODD");
    struct Case {
        const ParameterBase* parameter;
        size_t size;
        int want;
        const char* text;
    };
    const Case cases[] = {
        {&utc, 64, 22, "UTC_TIME_FROM_UTM\t0\t0\n"},
        {&lowest, 64, 23, "T_LOWEST\t0\t-2147483648\n"},
        {&f, 64, 19, "T_FLOAT\t1\t1.500000\n"},
        {&d, 64, 21, "T_DOUBLE\t2\t-0.125000\n"},
        // The line feed and the NUL must both fit.
        {&f, 20, 19, "T_FLOAT\t1\t1.500000\n"},
        {&f, 19, -1, nullptr},
        {&f, 5, -1, nullptr},
        {&big, 64, -1, nullptr},
        {&odd, 64, -1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.parameter->name) + " in " + std::to_string(c.size));
        char buffer[64];
        EXPECT_EQ(ParameterFileStorage::format_line(buffer, c.size, c.parameter), c.want);
        if (c.text != nullptr) {
            EXPECT_STREQ(buffer, c.text);
        }
    }
}

TEST_F(ParameterFileSave, WritesEveryParameterInListOrderAndLoadsBack) {
    Parameter<int32_t> utc("UTC_TIME_FROM_UTM", 0);
    Parameter<float> f("T_FLOAT", 1.5f);
    Parameter<double> d("T_DOUBLE", 0.25);
    write("params.txt", "T_FLOAT\t1\t9.000000\nGONE\t0\t1\n");
    f.set(-2.75f);
    d.set(123456.5);
    ParameterFileStorage storage("parameters", path.c_str());

    testing::internal::CaptureStdout();
    ASSERT_EQ(storage.save(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(read("params.txt"), "UTC_TIME_FROM_UTM\t0\t0\nT_FLOAT\t1\t-2.750000\nT_DOUBLE\t2\t123456.500000\n");
    EXPECT_EQ(names(), std::vector<std::string>{"params.txt"});

    parameter_list()->reset();
    testing::internal::CaptureStdout();
    ASSERT_EQ(storage.load(), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(f.get(), -2.75f);
    EXPECT_EQ(d.get(), 123456.5);
}

// A line that cannot be read is written back as it was and where it was, so
// that a damaged byte never puts a default over a user's setting: a line its
// parameter refused stands for the parameter until the parameter is set
// anew; a line of no parameter (a NUL in its name, too long, too short, a
// name no parameter has) stays as it is. A parameter the file does not give
// follows the file's lines.
TEST_F(ParameterFileSave, LinesThatCannotBeReadAreWrittenBackAsTheyWere) {
    Parameter<int32_t> i("T_INT", 1);
    Parameter<float> f("T_FLOAT", 1.5f);
    Parameter<double> d("T_DOUBLE", 0.25);
    const std::string damaged("T_\0FLOAT\t1\t8123.000000", 22);
    const std::string too_long = "T_DOUBLE\t2\t" + std::string(60, '7');
    write("params.txt", "T_INT\t0\t12abc\n" + damaged + "\nGONE\t0\t1\n" + too_long + "\nT_DOUBLE\t2\t3\nT_FLOAT\n");
    ParameterFileStorage storage("parameters", path.c_str());
    testing::internal::CaptureStdout();
    ASSERT_EQ(storage.load(), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(i.get(), 1);
    EXPECT_EQ(f.get(), 1.5f);
    EXPECT_EQ(d.get(), 3.0);

    ASSERT_EQ(storage.save(), 0);
    const std::string kept = "T_INT\t0\t12abc\n" + damaged + "\nGONE\t0\t1\n" + too_long +
                             "\nT_DOUBLE\t2\t3.000000\nT_FLOAT\nT_FLOAT\t1\t1.500000\n";
    EXPECT_EQ(read("params.txt"), kept);
    // Saved again, and loaded again: the same lines, named again.
    ASSERT_EQ(storage.save(), 0);
    EXPECT_EQ(read("params.txt"), kept);
    testing::internal::CaptureStdout();
    ASSERT_EQ(storage.load(), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("line 2: cannot be read: a byte 0x00 in it"),
              std::string::npos);
    ASSERT_EQ(storage.save(), 0);
    EXPECT_EQ(read("params.txt"), kept);

    // A value set since is the user's newer word.
    i.set(5);
    ASSERT_EQ(storage.save(), 0);
    EXPECT_EQ(read("params.txt"), "T_INT\t0\t5\n" + damaged + "\nGONE\t0\t1\n" + too_long +
                                      "\nT_DOUBLE\t2\t3.000000\nT_FLOAT\nT_FLOAT\t1\t1.500000\n");
    // Cleared, nothing is kept.
    testing::internal::CaptureStdout();
    ASSERT_EQ(storage.clear(), 0);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(storage.save(), 0);
    EXPECT_EQ(read("params.txt"), "T_INT\t0\t5\nT_FLOAT\t1\t1.500000\nT_DOUBLE\t2\t3.000000\n");
}

// A file a user wrote by hand, with comments, blank lines, a misspelt name,
// a newer version's parameter and a setting given twice: the start-up save
// keeps every line that was not applied, as it was and where it was, writes
// each value on the line that gave it and adds what the file lacked; loaded
// and saved again, it stays byte for byte.
TEST_F(ParameterFileSave, AHandWrittenFileKeepsEveryLineItDoesNotApply) {
    Parameter<int32_t> i("SEQ_Z_DRONE", 94000);
    Parameter<float> speed("SEQ_H_SPEED", 8000.0f);
    Parameter<double> d("SEQ_X_OFFSET", 0.25);
    Parameter<int32_t> added("SEQ_NEW", 3);
    const std::string given =
        "# Station tuning, winter\n"
        "\n"
        "SEQ_H_SPEED\t1\t6000\n"
        "SEQ_H_SPEDD 1 5000\n"
        "  # the lift\n"
        "SEQ_Z_DRONE\t0\t90000\n"
        "SEQ_FUTURE_KNOB\t0\t12\n"
        "\t \n"
        "SEQ_H_SPEED\t1\t6500.5\r\n"
        "SEQ_X_OFFSET 2 -1.5";
    write("params.txt", given);
    ParameterFileStorage storage("parameters", path.c_str());
    testing::internal::CaptureStdout();
    ASSERT_EQ(storage.load(), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "parameters: set: SEQ_H_SPEED = 6000.000000\n"
                   "parameters: WARNING: " + path + ": line 4: no parameter is named SEQ_H_SPEDD; the line stays in "
                   "the file\n"
                   "parameters: set: SEQ_Z_DRONE = 90000\n"
                   "parameters: WARNING: " + path + ": line 7: no parameter is named SEQ_FUTURE_KNOB; the line stays "
                   "in the file\n"
                   "parameters: set: SEQ_H_SPEED = 6500.500000\n"
                   "parameters: WARNING: " + path + ": line 3: SEQ_H_SPEED is set again on line 9, which applies; "
                   "line 3 stays in the file\n"
                   "parameters: set: SEQ_X_OFFSET = -1.500000\n");
    EXPECT_EQ(speed.get(), 6500.5f) << "the later of two lines applies";
    EXPECT_EQ(i.get(), 90000);
    EXPECT_EQ(d.get(), -1.5);

    ASSERT_EQ(storage.save(), 0);
    const std::string saved =
        "# Station tuning, winter\n"
        "\n"
        "SEQ_H_SPEED\t1\t6000\n"
        "SEQ_H_SPEDD 1 5000\n"
        "  # the lift\n"
        "SEQ_Z_DRONE\t0\t90000\n"
        "SEQ_FUTURE_KNOB\t0\t12\n"
        "\t \n"
        "SEQ_H_SPEED\t1\t6500.500000\n"
        "SEQ_X_OFFSET\t2\t-1.500000\n"
        "SEQ_NEW\t0\t3\n";
    EXPECT_EQ(read("params.txt"), saved);

    // The next start reads the same values and writes the same bytes.
    parameter_list()->reset();
    testing::internal::CaptureStdout();
    ASSERT_EQ(storage.load(), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(speed.get(), 6500.5f);
    EXPECT_EQ(i.get(), 90000);
    EXPECT_EQ(added.get(), 3);
    ASSERT_EQ(storage.save(), 0);
    EXPECT_EQ(read("params.txt"), saved);

    // A value set from outside changes its own line only.
    speed.set(7000.0f);
    i.set(91000);
    ASSERT_EQ(storage.save(), 0);
    std::string changed = saved;
    const auto replace = [&changed](const std::string& from, const std::string& to) {
        changed.replace(changed.find(from), from.size(), to);
    };
    replace("SEQ_H_SPEED\t1\t6500.500000", "SEQ_H_SPEED\t1\t7000.000000");
    replace("SEQ_Z_DRONE\t0\t90000", "SEQ_Z_DRONE\t0\t91000");
    EXPECT_EQ(read("params.txt"), changed);
}

TEST_F(ParameterFileSave, AnEmptyListWritesAnEmptyFile) {
    write("params.txt", "OLD\t0\t1\n");
    ParameterFileStorage storage("parameters", path.c_str());
    ASSERT_EQ(storage.save(), 0);
    EXPECT_EQ(read("params.txt"), "");
}

TEST_F(ParameterFileSave, AValueThatDoesNotFitFailsAndKeepsThePreviousFile) {
    Parameter<int32_t> i("T_INT", 3);
    Parameter<double> big("T_BIG", 1e300);
    Parameter<int32_t> after("T_AFTER", 4);
    write("params.txt", "T_INT\t0\t1\n");
    ParameterFileStorage storage("parameters", path.c_str());

    testing::internal::CaptureStdout();
    EXPECT_EQ(storage.save(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "parameters: ERROR: formatting parameter T_BIG\n");
    EXPECT_EQ(read("params.txt"), "T_INT\t0\t1\n");
    EXPECT_EQ(names(), std::vector<std::string>{"params.txt"});
}

TEST_F(ParameterFileSave, AParameterWithoutTextFormFails) {
    OddParameter odd("T_ODD");
    ParameterFileStorage storage("parameters", path.c_str());
    testing::internal::CaptureStdout();
    EXPECT_EQ(storage.save(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "parameters: ERROR: formatting parameter T_ODD\n");
    EXPECT_EQ(names(), std::vector<std::string>{});
}

TEST_F(ParameterFileSave, AMissingDirectoryFails) {
    const std::string missing = at("missing/params.txt");
    ParameterFileStorage storage("parameters", missing.c_str());
    testing::internal::CaptureStdout();
    EXPECT_EQ(storage.save(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "parameters: ERROR: saving " + missing + ": creating: No such file or directory\n");
}

TEST_F(ParameterFileSave, AFailedReplacementIsReported) {
    Parameter<int32_t> i("T_INT", 3);
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    ParameterFileStorage storage("parameters", path.c_str());
    testing::internal::CaptureStdout();
    EXPECT_EQ(storage.save(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "parameters: ERROR: saving " + path + ": replacing: Is a directory\n");
    EXPECT_EQ(names(), std::vector<std::string>{"params.txt"});
}

// Saves in a child process whose files may not grow past `limit` bytes, as on
// a full disk; returns what the child printed, or a failure note.
std::string save_with_size_limit(const std::string& path, rlim_t limit) {
    const orvanta::test::ChildResult r = orvanta::test::run_in_child([&] {
        // Past the limit a write then fails with EFBIG instead of a signal.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit rl{limit, limit};
        setrlimit(RLIMIT_FSIZE, &rl);
        Parameter<int32_t> a("T_A_PARAMETER", 1111);  // 21-byte lines
        Parameter<int32_t> b("T_B_PARAMETER", 2222);
        Parameter<int32_t> c("T_C_PARAMETER", 3333);
        ParameterFileStorage storage("parameters", path.c_str());
        return storage.save() == -1 ? 0 : 1;
    });
    if (r.status != 0) {
        return "save did not return -1: " + r.out;
    }
    return r.out;
}

TEST_F(ParameterFileSave, FailedAndShortWritesFailAndKeepThePreviousFile) {
    struct Case {
        rlim_t limit;
        std::string out;
    };
    const Case cases[] = {
        // The second line meets the limit at its start: the write fails.
        {21, "parameters: ERROR: saving " + path + ": writing: File too large\n"},
        // The second line meets it in its middle: only part is written.
        {30, "parameters: ERROR: saving " + path + ": writing: File too large\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        write("params.txt", "T_A_PARAMETER\t0\t1\n");
        EXPECT_EQ(save_with_size_limit(path, c.limit), c.out);
        EXPECT_EQ(read("params.txt"), "T_A_PARAMETER\t0\t1\n");
        EXPECT_EQ(names(), std::vector<std::string>{"params.txt"});
    }
}

TEST_F(ParameterFileClear, EmptiesTheFileAndKeepsTheValues) {
    Parameter<int32_t> i("T_INT", 1);
    i.set(5);
    write("params.txt", "T_INT\t0\t5\n");
    ParameterFileStorage storage("parameters", path.c_str());
    testing::internal::CaptureStdout();
    EXPECT_EQ(storage.clear(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "parameters: Clear params\n");
    EXPECT_EQ(read("params.txt"), "");
    EXPECT_EQ(names(), std::vector<std::string>{"params.txt"});
    EXPECT_EQ(i.get(), 5);
}

TEST_F(ParameterFileClear, AMissingDirectoryFails) {
    const std::string missing = at("missing/params.txt");
    ParameterFileStorage storage("parameters", missing.c_str());
    testing::internal::CaptureStdout();
    EXPECT_EQ(storage.clear(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "parameters: Clear params\nparameters: ERROR: clearing " + missing + ": creating: No such file or "
              "directory\n");
}

}  // namespace
