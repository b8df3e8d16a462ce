// Parameters files drawn at random from every kind of line a user, another
// version of the program or a damaged disk leaves in one. Whatever the mix:
// the start-up save loses no line it did not apply, the later of two lines
// for one name applies and the earlier is named, every line not applied
// that holds a setting is named with its file and number, the saved file
// loads to the same values, and it saves again to the same bytes.

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/file/parameter_file_storage.h"
#include "parameters_file_fixture.h"
#include "support/sweep.h"

namespace {

using orvanta::Parameter;
using orvanta::parameter_list;
using orvanta::ParameterBase;
using orvanta::ParameterFileStorage;
using orvanta::test::draw;
using orvanta::test::draw_chance;

using ParameterFileSweep = orvanta::test::ParametersFileFixture;

// What the generator put on a line, and so what must become of it.
enum class Kind {
    SETTING,   // a value of its parameter's type: applies
    REFUSED,   // a value or type its parameter refuses
    UNKNOWN,   // a name no parameter has
    COMMENT,   // first field begins with '#'
    BLANK,     // spaces and tabs, or nothing
    SHORT,     // fewer than three fields
    DAMAGED,   // a byte that is no text
    TOO_LONG,  // 64 characters or more
};

struct Line {
    Kind kind;
    std::string text;  // without its line feed
    int parameter;     // SETTING, REFUSED: the index of its parameter, else -1
    double value;      // SETTING: the value it gives
};

const char* const kNames[] = {"SW_INT", "SW_FLOAT", "SW_DOUBLE", "SW_A_LONGER_NAME"};
const int kTypes[] = {0, 1, 2, 0};
constexpr int kParameters = 4;

std::string blanks(std::mt19937_64& rng, bool at_least_one) {
    static const char kBlank[] = {' ', '\t'};
    std::string out;
    const int64_t n = draw(rng, at_least_one ? 1 : 0, 3);
    for (int64_t i = 0; i < n; ++i) {
        out += kBlank[draw(rng, 0, 1)];
    }
    return out;
}

std::string printable(std::mt19937_64& rng, int64_t low, int64_t high) {
    std::string out;
    const int64_t n = draw(rng, low, high);
    for (int64_t i = 0; i < n; ++i) {
        out += static_cast<char>(draw(rng, 0x21, 0x7E));
    }
    return out;
}

// A value the parameter's type holds exactly, as a user may write it.
std::string value_text(std::mt19937_64& rng, int type, double& value) {
    if (type == 0) {
        value = static_cast<double>(draw(rng, -2000000, 2000000));
        return std::to_string(static_cast<int64_t>(value));
    }
    value = static_cast<double>(draw(rng, -40000, 40000)) / 8.0;
    std::string text = std::to_string(value);  // "%f"
    if (draw_chance(rng, 0.5)) {
        text.erase(text.find_last_not_of('0') + 1);
        if (text.back() == '.') {
            text.pop_back();
        }
    }
    return text;
}

Line draw_line(std::mt19937_64& rng) {
    const auto kind = static_cast<Kind>(draw(rng, 0, 7));
    // Settings come more often, so that names meet again.
    const Kind k = draw_chance(rng, 0.3) ? Kind::SETTING : kind;
    Line line{k, "", -1, 0};
    const int p = static_cast<int>(draw(rng, 0, kParameters - 1));
    const auto fields = [&](const std::string& name, const std::string& type, const std::string& value) {
        std::string text = blanks(rng, false) + name + blanks(rng, true) + type + blanks(rng, true) + value;
        if (draw_chance(rng, 0.2)) {
            text += blanks(rng, true) + "and more";
        } else if (draw_chance(rng, 0.1)) {
            text += "\r";
        }
        return text;
    };
    switch (k) {
        case Kind::SETTING: {
            line.parameter = p;
            line.text = fields(kNames[p], std::to_string(kTypes[p]), value_text(rng, kTypes[p], line.value));
            break;
        }
        case Kind::REFUSED: {
            line.parameter = p;
            static const char* const kNotValues[] = {"12abc", "nan", "-inf", "0x10", "1e400", "4.5.6", "--3"};
            if (draw_chance(rng, 0.5)) {
                line.text = fields(kNames[p], std::to_string(kTypes[p]), kNotValues[draw(rng, 0, 6)]);
            } else {
                double ignored = 0;
                line.text = fields(kNames[p], std::to_string((kTypes[p] + 1) % 3), value_text(rng, kTypes[p], ignored));
            }
            break;
        }
        case Kind::UNKNOWN: {
            // A misspelt name, or one of a newer version.
            std::string name = kNames[p];
            if (draw_chance(rng, 0.5)) {
                name[static_cast<size_t>(draw(rng, 3, static_cast<int64_t>(name.size()) - 1))] = 'Q';
            } else {
                name += "_NEW";
            }
            double ignored = 0;
            line.text = fields(name, std::to_string(kTypes[p]), value_text(rng, kTypes[p], ignored));
            break;
        }
        case Kind::COMMENT:
            line.text = blanks(rng, false) + "#" + printable(rng, 0, 40);
            break;
        case Kind::BLANK:
            line.text = blanks(rng, false);
            break;
        case Kind::SHORT:
            line.text = blanks(rng, false) + kNames[p] + (draw_chance(rng, 0.5) ? blanks(rng, true) + "1" : "");
            break;
        case Kind::DAMAGED: {
            double ignored = 0;
            line.text = fields(kNames[p], std::to_string(kTypes[p]), value_text(rng, kTypes[p], ignored));
            const char bad = draw_chance(rng, 0.5) ? '\0' : static_cast<char>(draw(rng, 0x80, 0xFF));
            line.text[static_cast<size_t>(draw(rng, 0, static_cast<int64_t>(line.text.size()) - 1))] = bad;
            break;
        }
        case Kind::TOO_LONG: {
            double ignored = 0;
            line.text = std::string(kNames[p]) + "\t" + std::to_string(kTypes[p]) + "\t" +
                        value_text(rng, kTypes[p], ignored) + " " + printable(rng, 64, 200);
            break;
        }
    }
    return line;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        const size_t lf = text.find('\n', start);
        if (lf == std::string::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, lf - start));
        start = lf + 1;
    }
    return out;
}

std::string formatted(const ParameterBase& parameter) {
    char line[ParameterFileStorage::LINE_SIZE];
    const int len = ParameterFileStorage::format_line(line, sizeof(line), &parameter);
    return len > 0 ? std::string(line, static_cast<size_t>(len) - 1) : std::string();
}

TEST_F(ParameterFileSweep, EveryLineNotAppliedIsKeptAndNamed) {
    Parameter<int32_t> p_int(kNames[0], 7);
    Parameter<float> p_float(kNames[1], 1.5f);
    Parameter<double> p_double(kNames[2], -0.25);
    Parameter<int32_t> p_long(kNames[3], 11);
    ParameterBase* const parameters[kParameters] = {&p_int, &p_float, &p_double, &p_long};
    const auto value_of = [&](int i) -> double {
        switch (i) {
            case 0:
                return p_int.get();
            case 1:
                return p_float.get();
            case 2:
                return p_double.get();
            default:
                return p_long.get();
        }
    };

    const orvanta::test::Sweep sweep("parameters file lines", 100, 20000);
    for (int c = 0; c < sweep.cases(); ++c) {
        SCOPED_TRACE(sweep.describe(c));
        std::mt19937_64 rng = sweep.rng(c);
        std::vector<Line> lines;
        const int64_t count = draw(rng, 0, 40);
        for (int64_t i = 0; i < count; ++i) {
            lines.push_back(draw_line(rng));
        }
        std::string content;
        for (const Line& l : lines) {
            content += l.text + "\n";
        }
        // The last line without its line feed (a blank one would be gone).
        if (!lines.empty() && !lines.back().text.empty() && draw_chance(rng, 0.3)) {
            content.pop_back();
        }
        write("params.txt", content);

        parameter_list()->reset();
        ParameterFileStorage storage("parameters", path.c_str());
        testing::internal::CaptureStdout();
        ASSERT_EQ(storage.load(), 0);
        const std::string out = testing::internal::GetCapturedStdout();

        // The later of two settings for one name applies; nothing else sets.
        double want[kParameters] = {7, 1.5, -0.25, 11};
        int last[kParameters] = {-1, -1, -1, -1};
        for (size_t i = 0; i < lines.size(); ++i) {
            const Line& l = lines[i];
            if (l.kind == Kind::SETTING) {
                want[l.parameter] = l.value;
                // The earlier one is named, with the line that applies.
                if (last[l.parameter] >= 0) {
                    const std::string earlier = std::to_string(last[l.parameter] + 1);
                    EXPECT_NE(out.find(path + ": line " + earlier + ": " + kNames[l.parameter] +
                                       " is set again on line " + std::to_string(i + 1) + ", which applies"),
                              std::string::npos)
                        << out;
                }
                last[l.parameter] = static_cast<int>(i);
            }
        }
        for (int p = 0; p < kParameters; ++p) {
            EXPECT_EQ(value_of(p), want[p]) << kNames[p];
        }
        // Every other line holding a setting is named by its number.
        for (size_t i = 0; i < lines.size(); ++i) {
            const Kind k = lines[i].kind;
            if (k == Kind::SETTING || k == Kind::COMMENT || k == Kind::BLANK) {
                continue;
            }
            const std::string number = std::to_string(i + 1);
            const bool named = out.find(path + ": line " + number + ": ") != std::string::npos ||
                               out.find(path + ": refused line " + number + ": ") != std::string::npos;
            EXPECT_TRUE(named) << "line " << number << " (" << static_cast<int>(k) << ") is not named:\n" << out;
        }

        // Saved, every line stays where it was: a line not applied as it
        // was, a line that applied (or stands refused for its parameter)
        // with its parameter's value; the parameters the file did not name
        // follow, in list order.
        ASSERT_EQ(storage.save(), 0);
        const std::string saved = read("params.txt");
        const std::vector<std::string> got = split_lines(saved);
        ASSERT_GE(got.size(), lines.size()) << saved;
        bool named_in_file[kParameters] = {};
        for (size_t i = 0; i < lines.size(); ++i) {
            const Line& l = lines[i];
            if (l.parameter >= 0) {
                named_in_file[l.parameter] = true;
                if (got[i] != l.text) {
                    EXPECT_EQ(got[i], formatted(*parameters[l.parameter])) << "line " << i + 1;
                }
            } else {
                EXPECT_EQ(got[i], l.text) << "line " << i + 1 << " is kept as it was";
            }
        }
        std::vector<std::string> added;
        for (int p = 0; p < kParameters; ++p) {
            if (!named_in_file[p]) {
                added.push_back(formatted(*parameters[p]));
            }
        }
        EXPECT_EQ(std::vector<std::string>(got.begin() + static_cast<long>(lines.size()), got.end()), added);
        // Each setting given in the file stands on one of its lines.
        for (int p = 0; p < kParameters; ++p) {
            if (last[p] >= 0) {
                EXPECT_EQ(got[static_cast<size_t>(last[p])], formatted(*parameters[p])) << kNames[p];
            }
        }

        // The saved file loads to the same values and saves to the same bytes.
        parameter_list()->reset();
        ParameterFileStorage again("parameters", path.c_str());
        testing::internal::CaptureStdout();
        ASSERT_EQ(again.load(), 0);
        testing::internal::GetCapturedStdout();
        for (int p = 0; p < kParameters; ++p) {
            EXPECT_EQ(value_of(p), want[p]) << kNames[p] << " after the save";
        }
        ASSERT_EQ(again.save(), 0);
        EXPECT_EQ(read("params.txt"), saved);
        if (HasFailure()) {
            ADD_FAILURE() << "the file:\n" << content;
            break;
        }
    }
}

}  // namespace
