/*
 * Writes small sequence files, has the executor load them, and checks what each line becomes:
 * steps, error texts, log output and the resulting state. A test lays down the framing files and
 * main.txt, calls execute(), then reads steps(), last_error(), get_state(), variables() or the
 * captured stdout. Loading happens inside execute(), so neither the clock nor the motors have to
 * move. Expected results mostly sit in tables of plain literals, which describe() and with_dir()
 * make possible by turning steps into text and filling in the temporary directory. One executor
 * serves all rows of a table, so a row also shows that nothing is left over from the run before
 * it.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/capture_stdout.h"
#include "orvanta/nestbay/station/test/sequence_fixture.h"

namespace orvanta::nestbay {
namespace {

using station_test::SequenceTest;

// Turns a step into one line of text, so that a whole program can be compared as a list of strings
// and a mismatch prints readably. The text starts with the fields of the step's type, then its
// origin, then the nofail mark. Changing a word here means changing the expected steps in
// LOAD_CASES.
std::string describe(const Item& item) {
    std::string text;
    switch (item.type) {
        case ITEM_COMMAND:
            text = "command motor=" + std::to_string(item.command.motor_id) +
                   " action=" + std::to_string(item.command.action) +
                   " setpoint=" + std::to_string(item.command.setpoint);
            break;
        case ITEM_PARAMETER: {
            // With %g a whole value such as 1000 prints as "1000" and not "1000.000000". It keeps
            // six significant digits, so a float in this form always fits in 32 bytes, but a value
            // of a million would print as "1e+06".
            char value[32];
            snprintf(value, sizeof(value), "%g", static_cast<double>(item.parameter.value));
            text = "param motor=" + std::to_string(item.parameter.motor_id) +
                   " id=" + std::to_string(item.parameter.param_id) + " value=" + value;
            break;
        }
        case ITEM_WAIT:
            // A wait shows only its motor. Its condition is a callable and has no text to compare,
            // so WaitAndAssertConditions calls it instead. The same goes for asserts below.
            text = "wait motor=" + std::to_string(item.motor_id);
            break;
        case ITEM_CHARGER_MANAGEMENT:
            text = "charger " + std::to_string(item.charger_id) + (item.charger_management ? " on" : " off");
            break;
        case ITEM_ASSERT:
            text = "assert motor=" + std::to_string(item.motor_id);
            break;
        case ITEM_DELAY:
            // The step holds microseconds while the file gives milliseconds: "delay 1500" prints
            // as "delay 1500000".
            text = "delay " + std::to_string(item.delay);
            break;
        default:
            // A type without a case of its own still gives a text, with its number, so it shows up
            // as a mismatch in the step list.
            text = "type " + std::to_string(item.type);
    }
    // The file is the bare name without directories: a step from test/part.txt ends in
    // "@part.txt:1". Steps left behind by a line that failed halfway have no origin yet and end in
    // "@:0".
    text += " @" + item.file + ":" + std::to_string(item.line);
    if (item.nofail) {
        text += " nofail";
    }
    return text;
}

// Replaces every "{dir}" with the sequence directory.
std::string with_dir(std::string text, const std::string& dir) {
    // The marker is five characters long, hence the 5 in replace(). The search resumes at the
    // start of the inserted text, so dir must not contain the marker itself.
    for (size_t at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}", at)) {
        text.replace(at, 5, dir);
    }
    return text;
}

// One row of the loading table: the files to write, the steps expected in the executor afterwards,
// and the error. Steps are compared for failing rows too, because what was loaded before the bad
// line stays.
struct LoadCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // main.txt and others
    std::vector<std::string> steps;
    const char* error;  // the last error text; null when it loads
};

// The framing files are empty in these rows, so the steps listed are those of main.txt and what it
// loads. Actions are numbered disable 0, move 1, home 2, end 3, home_no_reset 4, reset 5.
// Variables are replaced by text before conversion: $XY_ACCEL is "2000.000000", taken as 2000
// milliseconds, which gives "delay 2000000", while $XY_POWER is "0.800000" and is refused as a
// position. A nofail on a load line is accepted but does not pass to the loaded steps: in the
// "load" row only the home line, with its own nofail, carries it.
const LoadCase LOAD_CASES[] = {
    {"move with nofail", {{"main.txt", "move 3 1000 nofail"}}, {"command motor=3 action=1 setpoint=1000 @main.txt:1 nofail"},
     nullptr},
    {"nofail in a comment", {{"main.txt", "move 3 1000 # nofail\n"}},
     {"command motor=3 action=1 setpoint=1000 @main.txt:1"}, nullptr},
    {"blank lines and comments count",
     {{"main.txt", "\n   \t\n# comment\n  move 1 5 # after\n"}},
     {"command motor=1 action=1 setpoint=5 @main.txt:4"}, nullptr},
    {"every motor command",
     {{"main.txt", "disable 4\nhome 4\nend 4\nhome_no_reset 4\nreset 4\nmove 4 -7\n"}},
     {"command motor=4 action=0 setpoint=0 @main.txt:1", "command motor=4 action=2 setpoint=0 @main.txt:2",
      "command motor=4 action=3 setpoint=0 @main.txt:3", "command motor=4 action=4 setpoint=0 @main.txt:4",
      "command motor=4 action=5 setpoint=0 @main.txt:5", "command motor=4 action=1 setpoint=-7 @main.txt:6"},
     nullptr},
    // A number is the whole word: 100abc is no 100, nor 5$Z_DRONE 5.
    {"trailing text of a number", {{"main.txt", "move 1 100abc\n"}}, {},
     "{dir}/main.txt:1: bad number \"100abc\": not a whole number from -2147483648 to 2147483647"},
    {"a variable after a number", {{"main.txt", "move 1 100\nmove 2 5$Z_DRONE\n"}},
     {"command motor=1 action=1 setpoint=100 @main.txt:1"},
     "{dir}/main.txt:2: bad number \"5$Z_DRONE\": not a whole number from -2147483648 to 2147483647"},
    {"two parameters", {{"main.txt", "param 2 speed=1000 accel=500"}},
     {"param motor=2 id=0 value=1000 @main.txt:1", "param motor=2 id=1 value=500 @main.txt:1"}, nullptr},
    {"every parameter name",
     {{"main.txt", "param 1 power=1 dir_reverse=1 kp=1 kd=1 ki=1 pair_reverse=1 no_endswitch=1 encoder_reverse=1\n"
                   "param 1 roof_current_limit=1 home_control=1 jam_di_mot=1 jam_dw_mot=1 step_back_en=1\n"}},
     {"param motor=1 id=2 value=1 @main.txt:1", "param motor=1 id=3 value=1 @main.txt:1",
      "param motor=1 id=4 value=1 @main.txt:1", "param motor=1 id=5 value=1 @main.txt:1",
      "param motor=1 id=6 value=1 @main.txt:1", "param motor=1 id=7 value=1 @main.txt:1",
      "param motor=1 id=8 value=1 @main.txt:1", "param motor=1 id=9 value=1 @main.txt:1",
      "param motor=1 id=10 value=1 @main.txt:2", "param motor=1 id=12 value=1 @main.txt:2",
      "param motor=1 id=13 value=1 @main.txt:2", "param motor=1 id=14 value=1 @main.txt:2",
      "param motor=1 id=15 value=1 @main.txt:2"},
     nullptr},
    {"value up to a second =", {{"main.txt", "param 2 speed=1=2"}}, {"param motor=2 id=0 value=1 @main.txt:1"},
     nullptr},
    {"parameter without =", {{"main.txt", "param 2 speed"}}, {}, "{dir}/main.txt:1: invalid parameter format"},
    {"parameter without value", {{"main.txt", "param 2 speed="}}, {}, "{dir}/main.txt:1: invalid parameter format"},
    {"unknown parameter", {{"main.txt", "param 2 foo=1"}}, {}, "{dir}/main.txt:1: unknown parameter: foo"},
    // The line failed: its steps stay, without a line of their own.
    {"parameter 11 has no name", {{"main.txt", "param 2 speed=3 x11=1"}}, {"param motor=2 id=0 value=3 @:0"},
     "{dir}/main.txt:1: unknown parameter: x11"},
    {"param without pairs", {{"main.txt", "param 2"}}, {}, "{dir}/main.txt:1: not enough arguments for command"},
    {"variables", {{"main.txt", "set P $Z_DRONE\nmove 8 $P\n"}}, {"command motor=8 action=1 setpoint=94000 @main.txt:2"},
     nullptr},
    // A float parameter's variable is written "2000.000000": whole numbers
    // are taken from it wherever one is asked.
    {"float parameters where whole numbers are asked",
     {{"main.txt", "move 8 $XY_SPEED\ndelay $XY_ACCEL\nwait switch 3 $L_KI $L_POWER\nassert less 3 $Z_SPEED\n"
                   "set_charger_management $L_POWER true\nhome $L_POWER\n"}},
     {"command motor=8 action=1 setpoint=2000 @main.txt:1", "delay 2000000 @main.txt:2", "wait motor=3 @main.txt:3",
      "assert motor=3 @main.txt:4", "charger 1 on @main.txt:5", "command motor=1 action=2 setpoint=0 @main.txt:6"},
     nullptr},
    {"a decimal that is not whole", {{"main.txt", "move 8 2000.5"}}, {},
     "{dir}/main.txt:1: bad number \"2000.5\": not a whole number from -2147483648 to 2147483647"},
    {"a float parameter that is not whole", {{"main.txt", "move 8 $XY_POWER"}}, {},
     "{dir}/main.txt:1: bad number \"0.800000\": not a whole number from -2147483648 to 2147483647"},
    {"set reaches later and loaded lines",
     {{"main.txt", "set V 7\nload sub.txt\nmove 2 $W\n"}, {"sub.txt", "move 1 $V\nset W 9\n"}},
     {"command motor=1 action=1 setpoint=7 @sub.txt:1", "command motor=2 action=1 setpoint=9 @main.txt:3"}, nullptr},
    {"set only affects later lines", {{"main.txt", "move 1 $V\nset V 7\n"}}, {}, "{dir}/main.txt:1: undefined variable $V"},
    {"set without value", {{"main.txt", "set V"}}, {}, "{dir}/main.txt:1: not enough arguments for command"},
    {"delay", {{"main.txt", "delay 1500"}}, {"delay 1500000 @main.txt:1"}, nullptr},
    {"delay without time", {{"main.txt", "delay"}}, {}, "{dir}/main.txt:1: not enough arguments for delay command"},
    {"charger management", {{"main.txt", "set_charger_management 2 TRUE\nset_charger_management $X_DIR_REVERSE False\n"}},
     {"charger 2 on @main.txt:1", "charger 1 off @main.txt:2"}, nullptr},
    {"charger management yes", {{"main.txt", "set_charger_management 2 yes"}}, {},
     "{dir}/main.txt:1: Unexpected charger management value: yes. Expected true or false"},
    {"charger id not a number", {{"main.txt", "set_charger_management x true"}}, {},
     "{dir}/main.txt:1: Could not parse charger id argument: \"x\" is not a whole number from 0 to 255"},
    // Read as far as it goes, 2x would name charger 2; so would the low byte
    // of 258.
    {"charger id with trailing text", {{"main.txt", "set_charger_management 2x true"}}, {},
     "{dir}/main.txt:1: Could not parse charger id argument: \"2x\" is not a whole number from 0 to 255"},
    {"charger id above 255", {{"main.txt", "set_charger_management 258 true"}}, {},
     "{dir}/main.txt:1: Could not parse charger id argument: \"258\" is not a whole number from 0 to 255"},
    {"charger management without flag", {{"main.txt", "set_charger_management 2"}}, {},
     "{dir}/main.txt:1: not enough arguments for command set_charger_target. Required charger id and management flag"},
    // The low byte of 258 would drive motor 2.
    {"motor id above 255", {{"main.txt", "move 258 100"}}, {}, "{dir}/main.txt:1: invalid motor id: 258"},
    {"negative motor id", {{"main.txt", "home -1"}}, {}, "{dir}/main.txt:1: invalid motor id: -1"},
    {"keywords are case-sensitive", {{"main.txt", "move 1 2\nMove 1 2\n"}}, {"command motor=1 action=1 setpoint=2 @main.txt:1"},
     "{dir}/main.txt:2: unknown command: Move"},
    {"a tab does not split", {{"main.txt", "move\t1 2"}}, {}, "{dir}/main.txt:1: unknown command: move\t1"},
    {"move without position", {{"main.txt", "move 1"}}, {}, "{dir}/main.txt:1: not enough arguments for command"},
    {"home without motor", {{"main.txt", "home"}}, {}, "{dir}/main.txt:1: not enough arguments for command"},
    {"a line of nofail alone", {{"main.txt", "nofail\nmove 1 2\n"}}, {"command motor=1 action=1 setpoint=2 @main.txt:2"},
     nullptr},
    {"waits", {{"main.txt", "wait home 3\nwait end 3 extra\nwait pos_less 3 $L_DETACH\nwait range 3 1 9\nwait switch 3 2 1\n"}},
     {"wait motor=3 @main.txt:1", "wait motor=3 @main.txt:2", "wait motor=3 @main.txt:3", "wait motor=3 @main.txt:4",
      "wait motor=3 @main.txt:5"},
     nullptr},
    {"wait without motor", {{"main.txt", "wait home"}}, {}, "{dir}/main.txt:1: not enough arguments for wait command"},
    {"wait of unknown kind", {{"main.txt", "wait foo 3"}}, {}, "{dir}/main.txt:1: unknown condition type: foo"},
    {"the motor word comes first", {{"main.txt", "wait foo $NOPE"}}, {}, "{dir}/main.txt:1: undefined variable $NOPE"},
    {"position wait without value", {{"main.txt", "wait pos_eq 3"}}, {},
     "{dir}/main.txt:1: not enough arguments for wait command"},
    // Every refused line names its file, line and reason.
    {"range of four words", {{"main.txt", "wait range 10 0"}}, {},
     "{dir}/main.txt:1: wrong number of arguments for wait range command"},
    {"range of six words", {{"main.txt", "wait range 10 0 1 2"}}, {},
     "{dir}/main.txt:1: wrong number of arguments for wait range command"},
    {"switch of six words", {{"main.txt", "wait switch 3 1 1 1"}}, {},
     "{dir}/main.txt:1: wrong number of arguments for wait switch command"},
    {"switch number 3", {{"main.txt", "wait switch 10 3 1"}}, {},
     "{dir}/main.txt:1: Wrong switch number! Must be in range [0..2]"},
    {"switch value 2", {{"main.txt", "wait switch 10 1 2"}}, {},
     "{dir}/main.txt:1: Wrong switch value! Must be either 0 or 1"},
    {"asserts", {{"main.txt", "assert less 5 -20\nassert switch 5 2 1\n"}},
     {"assert motor=5 @main.txt:1", "assert motor=5 @main.txt:2"}, nullptr},
    {"assert alone", {{"main.txt", "assert"}}, {}, "{dir}/main.txt:1: Wrong number of arguments for assert command"},
    {"assert of unknown kind", {{"main.txt", "assert more 1 2"}}, {}, "{dir}/main.txt:1: Unknown assert type"},
    {"assert less of three words", {{"main.txt", "assert less 5"}}, {},
     "{dir}/main.txt:1: wrong number of arguments for assert_less command"},
    {"assert switch of four words", {{"main.txt", "assert switch 5 1"}}, {},
     "{dir}/main.txt:1: Wrong number of arguments for assert switch command"},
    {"assert switch on an undefined motor", {{"main.txt", "assert switch $M 1 1"}}, {},
     "{dir}/main.txt:1: Failed to parse motor id!"},
    {"assert switch motor not a number", {{"main.txt", "assert switch x 1 1"}}, {},
     "{dir}/main.txt:1: Failed to parse motor id!"},
    {"assert switch number not a number", {{"main.txt", "assert switch 5 x 1"}}, {},
     "{dir}/main.txt:1: Failed to parse switch number!"},
    {"assert switch number with trailing text", {{"main.txt", "assert switch 5 1x 1"}}, {},
     "{dir}/main.txt:1: Failed to parse switch number!"},
    {"assert switch number 3", {{"main.txt", "assert switch 5 3 1"}}, {},
     "{dir}/main.txt:1: Wrong switch number! Must be in range [0..2]"},
    {"assert switch value not a number", {{"main.txt", "assert switch 5 1 $V"}}, {},
     "{dir}/main.txt:1: Failed to parse switch value!"},
    {"assert switch value 2", {{"main.txt", "assert switch 5 1 2"}}, {},
     "{dir}/main.txt:1: Wrong switch value! Must be either 0 or 1"},
    {"load", {{"main.txt", "move 9 1\nload common.txt nofail\n"}, {"common.txt", "\nmove 1 2\nhome 2 nofail\n"}},
     {"command motor=9 action=1 setpoint=1 @main.txt:1", "command motor=1 action=1 setpoint=2 @common.txt:2",
      "command motor=2 action=2 setpoint=0 @common.txt:3 nofail"},
     nullptr},
    {"load from a subdirectory", {{"main.txt", "load test/part.txt"}, {"test/part.txt", "move 1 2"}},
     {"command motor=1 action=1 setpoint=2 @part.txt:1"}, nullptr},
    {"load without file", {{"main.txt", "load"}}, {}, "{dir}/main.txt:1: not enough arguments for command"},
    {"load of a missing file", {{"main.txt", "\nload missing.txt"}}, {},
     "{dir}/main.txt:2: error loading file: {dir}/missing.txt\n"
     "{dir}/missing.txt: cannot be opened: No such file or directory"},
    {"nested load failures",
     {{"main.txt", "load a.txt"}, {"a.txt", "move 1 1\nload b.txt\n"}, {"b.txt", "move 2 2\nbogus\n"}},
     {"command motor=1 action=1 setpoint=1 @a.txt:1", "command motor=2 action=1 setpoint=2 @b.txt:1"},
     "{dir}/main.txt:1: error loading file: {dir}/a.txt\n{dir}/a.txt:2: error loading file: {dir}/b.txt\n"
     "{dir}/b.txt:2: unknown command: bogus"},
};

// Runs each row of LOAD_CASES through the same executor and directory. The order of rows does some
// work too: the row that sets V to 7 comes right before the one that expects $V to be undefined,
// which holds only if variables from a run are dropped when the next begins.
TEST_F(SequenceTest, LoadingTable) {
    for (const auto& c : LOAD_CASES) {
        SCOPED_TRACE(c.name);
        // Empty init and epilogue files have to exist, or execute("main") would fail on them
        // before or after the row's own lines. Being empty, they add no steps to the expected
        // list.
        frame();
        for (const auto& [name, content] : c.files) {
            file(name, content);
        }
        int result = 0;
        (void)test::capture_stdout([&] { result = executor->execute("main"); });
        // A load that succeeds returns 0 and leaves state 1; a refused one returns -1 and leaves
        // state 3. The next row starts from either state, so execute() must accept a new request
        // in both.
        EXPECT_EQ(result, c.error == nullptr ? 0 : -1);
        EXPECT_EQ(executor->get_state(), c.error == nullptr ? 1u : 3u);
        std::vector<std::string> steps;
        for (const Item& item : executor->steps()) {
            steps.push_back(describe(item));
        }
        EXPECT_EQ(steps, c.steps);
        // The error text is compared only for failing rows. For a row that loads, the result and
        // state above are the whole check.
        if (c.error != nullptr) {
            EXPECT_EQ(executor->last_error(), with_dir(c.error, dir));
        }
        // Files a row wrote are removed, or a later row could load them by accident. A leftover
        // sub.txt or common.txt would not be overwritten the way main.txt is.
        for (const auto& [name, content] : c.files) {
            std::filesystem::remove(at(name));
        }
    }
}

// The text of a step is the raw line: indent, comment and carriage return stay, and only the
// newline is gone. Parsing works on a trimmed form of it, so the two must not share one string
// that gets cut.
TEST_F(SequenceTest, StepKeepsItsLineAsRead) {
    frame();
    file("main.txt", "  move 1 5 # go\r\nmove 2 6\r\n");
    ASSERT_EQ(executor->execute("main"), 0);
    ASSERT_EQ(executor->steps().size(), 2u);
    EXPECT_EQ(executor->steps()[0].text, "  move 1 5 # go\r");
    EXPECT_EQ(executor->steps()[1].text, "move 2 6\r");
    // A number must be the whole word, so "6\r" would be refused if the carriage return were still
    // there at conversion. Getting 6 shows that it is dropped before that point, although the kept
    // text has it.
    EXPECT_EQ(executor->steps()[1].command.setpoint, 6);
}

// A one-line sequence, the motor state shown to its condition, and whether the condition should
// hold. The four state fields are in the order used by the rows below: setpoint, position, flags,
// switches.
struct ConditionCase {
    const char* line;
    int32_t setpoint;
    int32_t position;
    uint16_t flags;
    uint8_t switches;
    bool holds;
};

// Pins the edge of each comparison. Home looks at flag bit 1 and end at bit 2. Limits are
// inclusive: 250 passes pos_less 250 and 251 does not. The setpoint counts as well as the
// position: pos_more -10 fails at setpoint -11 though position 3 is above the limit. Assert less
// fits a strict comparison of magnitudes: against -20, position -19 passes since 19 is below 20,
// and position 20 fails. Switches are bits: 4 is binary 100, so switch 2 reads 1; 6 is 110, so
// switch 0 reads 0 and switch 1 reads 1.
TEST_F(SequenceTest, WaitAndAssertConditions) {
    const ConditionCase cases[] = {
        {"wait home 3", 0, 0, 1, 0, true},
        {"wait home 3", 0, 0, 2, 0, false},
        {"wait end 3", 1000, 1000, 2, 0, true},
        {"wait pos_eq 3 5000", 5000, 5000, 0, 0, true},
        {"wait pos_eq 3 5000", 5000, 4999, 0, 0, false},
        {"wait pos_less 3 $L_DETACH", 250, 250, 0, 0, true},
        {"wait pos_less 3 $L_DETACH", 250, 251, 0, 0, false},
        {"wait pos_more 3 -10", -10, 3, 0, 0, true},
        {"wait pos_more 3 -10", -11, 3, 0, 0, false},
        {"wait range 3 10 20", 10, 20, 0, 0, true},
        {"wait range 3 10 20", 10, 21, 0, 0, false},
        {"wait switch 3 2 1", 0, 0, 0, 4, true},
        {"wait switch 3 2 0", 0, 0, 0, 4, false},
        {"assert less 3 -20", 0, -19, 0, 0, true},
        {"assert less 3 -20", 0, 20, 0, 0, false},
        {"assert switch 3 0 0", 0, 0, 0, 6, true},
        {"assert switch 3 1 0", 0, 0, 0, 6, false},
    };
    // Once is enough here: the rows change nothing but main.txt, and file() replaces that for each
    // of them.
    frame();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The row's line has no newline at its end, so this also relies on a last line without one
        // being read like any other.
        file("main.txt", c.line);
        ASSERT_EQ(executor->execute("main"), 0);
        // The condition is taken from steps()[0] below, so a row that gave no step has to stop the
        // test here.
        ASSERT_EQ(executor->steps().size(), 1u);
        // The state is zeroed and filled by hand, without going through ScriptedMotors. Its
        // motor_id stays 0 while the rows name motor 3, so the condition may look only at the
        // fields of the state it is handed; picking the right motor is up to its caller.
        msgs::motoctl::state s{};
        s.setpoint = c.setpoint;
        s.position = c.position;
        s.flags = c.flags;
        s.switches = c.switches;
        EXPECT_EQ(executor->steps()[0].condition(s), c.holds);
    }
}

// A number that does not convert, read whole, is a parse error of its line:
// the run request fails, and the log names the file, the line, the word and
// what it had to be.
TEST_F(SequenceTest, ANumberThatDoesNotConvertIsAParseErrorOfItsLine) {
    // These tails are the accepted ranges as the error spells them, shared by the rows below.
    // Whole numbers for motors and positions have the limits of a signed 32-bit integer.
    const std::string int32 = "a whole number from -2147483648 to 2147483647";
    const std::string real = "a number from -3.40282e+38 to 3.40282e+38";
    // The delay limit is the largest signed 64-bit value divided by 1000, since milliseconds are
    // stored as microseconds. 9223372036854775 still fits after the multiplication;
    // 9223372036854776 would give 9223372036854776000, above 9223372036854775807.
    const std::string delay = "a whole number from -9223372036854775 to 9223372036854775";
    // The first row has two spaces after the 3: words are split at every single space, so an empty
    // word lands where the position should be and is reported as "". Switch numbers are first
    // converted as unsigned 64-bit values, which is why their range in the message is so wide; the
    // check for 0 to 2 comes after that and has its own message, seen in LOAD_CASES.
    const struct {
        const char* line;
        std::string error;  // after "bad number "
    } cases[] = {
        {"move 3  1000", "\"\": not " + int32},
        {"move x 1", "\"x\": not " + int32},
        {"move 1 99999999999", "\"99999999999\": not " + int32},
        // Read as far as they go these would drive motor 10 to 12, or 1 to 1.
        {"move 10 12x", "\"12x\": not " + int32},
        {"move 1 1.5", "\"1.5\": not " + int32},
        {"move 1x 5", "\"1x\": not " + int32},
        {"assert less 1 y", "\"y\": not " + int32},
        {"assert less 1 5x", "\"5x\": not " + int32},
        {"delay soon", "\"soon\": not " + delay},
        {"delay 10ms", "\"10ms\": not " + delay},
        // Its microseconds do not fit in 64 bits.
        {"delay 9223372036854776", "\"9223372036854776\": not " + delay},
        {"wait switch 3 x 1", "\"x\": not a whole number from 0 to 18446744073709551615"},
        {"wait switch 3 1x 1", "\"1x\": not a whole number from 0 to 18446744073709551615"},
        {"param 2 speed=fast", "\"fast\": not " + real},
        {"param 2 speed=1.5x", "\"1.5x\": not " + real},
        {"param 2 speed=nan", "\"nan\": not " + real},
        {"wait pos_eq 3 1e99", "\"1e99\": not " + real},
        {"wait pos_eq 3 5x", "\"5x\": not " + real},
        {"wait range 3 1 9x", "\"9x\": not " + real},
    };
    frame();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        file("main.txt", std::string("move 1 1\n") + c.line + "\n");
        int result = 0;
        const std::string out = test::capture_stdout([&] { result = executor->execute("main"); });
        EXPECT_EQ(result, -1);
        EXPECT_EQ(executor->get_state(), 3u);
        EXPECT_EQ(executor->last_error(), dir + "/main.txt:2: bad number " + c.error);
        // The log is the error text with a prefix and a newline, and nothing else. Comparing the
        // whole output also catches a message that is printed twice.
        EXPECT_EQ(out, "SequenceExecutor: " + dir + "/main.txt:2: bad number " + c.error + "\n");
        // Steps loaded before the failure stay, and none of the bad line.
        EXPECT_EQ(executor->steps().size(), 1u);
        // The file stack is left empty for the next run.
        EXPECT_TRUE(executor->file_contexts().empty());
    }

    // In a loaded file the innermost file and line are named, under the
    // line that loaded it.
    file("inner.txt", "\n\nmove 1 far\n");
    // Each level of loading puts its own line in front of the error below it, joined by a newline.
    // So the outermost file comes first and the real cause last, and the log prefix appears once
    // for the whole text.
    file("main.txt", "load inner.txt\n");
    const std::string out = test::capture_stdout([&] { EXPECT_EQ(executor->execute("main"), -1); });
    EXPECT_EQ(out, "SequenceExecutor: " + dir + "/main.txt:1: error loading file: " + dir + "/inner.txt\n" + dir +
                       "/inner.txt:3: bad number \"far\": not " + int32 + "\n");
    EXPECT_TRUE(executor->file_contexts().empty());

    // The init and epilogue files fail under their own lines.
    file("init.txt", "move x 1\n");
    // main.txt is valid again, so the failure can only come from init.txt, which was just broken
    // above.
    file("main.txt", "move 1 1\n");
    const std::string init_out = test::capture_stdout([&] { EXPECT_EQ(executor->execute("main"), -1); });
    // The log gets an extra line naming the framing file that failed, but last_error() holds only
    // the parse error itself. A caller that reads last_error() has to take the file from the path
    // in it.
    EXPECT_EQ(init_out, "SequenceExecutor: Failed to load \"init\" sequence\nSequenceExecutor: " + dir +
                            "/init.txt:1: bad number \"x\": not " + int32 + "\n");
    EXPECT_EQ(executor->last_error(), dir + "/init.txt:1: bad number \"x\": not " + int32);
}

// Bytes of a sequence file that are not printable reach the log escaped.
TEST_F(SequenceTest, BytesThatAreNotPrintableAreEscapedInTheLog) {
    // Escaping belongs to the log only: last_error() keeps the bytes as they were in the file.
    // Code that prints last_error() somewhere else has to escape it again.
    frame();
    file("main.txt", "mo\x1b[2Jve 1 2\r\n");
    std::string out = test::capture_stdout([&] { EXPECT_EQ(executor->execute("main"), -1); });
    // The escape form is a backslash, an x and two uppercase hex digits, so byte 27 is written as
    // \x1B. The doubled backslash in this literal stands for the one in the output.
    EXPECT_EQ(out, "SequenceExecutor: " + dir + "/main.txt:1: unknown command: mo\\x1B[2Jve\n");
    EXPECT_EQ(executor->last_error(), dir + "/main.txt:1: unknown command: mo\x1b[2Jve") << "the text itself is kept";

    // A carriage return inside a word stays part of the file name, unlike one at the end of a
    // line. Both log messages must escape it, while the newline between the outer and inner error
    // has to stay a real line break.
    file("main.txt", "load in\rner.txt\n");
    out = test::capture_stdout([&] { EXPECT_EQ(executor->execute("main"), -1); });
    EXPECT_EQ(out, "Failed to open sequence file: " + dir + "/in\\x0Dner.txt\nSequenceExecutor: " + dir +
                       "/main.txt:1: error loading file: " + dir + "/in\\x0Dner.txt\n" + dir +
                       "/in\\x0Dner.txt: cannot be opened: No such file or directory\n");

    // Here the odd byte comes from the requested name and not from a file, so the path built from
    // the request needs the same escaping.
    out = test::capture_stdout([&] { EXPECT_EQ(executor->execute("ma\x07in"), -1); });
    EXPECT_EQ(out, "Failed to open sequence file: " + dir + "/ma\\x07in.txt\nSequenceExecutor: " + dir +
                       "/ma\\x07in.txt: cannot be opened: No such file or directory\n");
}

// Runs init, the sequence and the epilogue together and checks what is left when one of them is
// missing or broken. The step counts show the loading order: a missing init leaves 0 steps since
// main is not reached, and a broken epilogue leaves 1, the step of main.
TEST_F(SequenceTest, FramingFilesAndTheirFailures) {
    // A null init or epilogue means the file does not exist, while an empty string means an empty
    // file. The two differ: the first fails the load, the second adds no steps.
    struct Case {
        const char* name;
        const char* init;
        const char* epilogue;
        const char* sequence;
        int result;
        const char* out;
        size_t steps;
    };
    // The row that runs "init" by name has no epilogue on disk and still succeeds with one step.
    // If framing were applied to it, the missing epilogue would fail the run, and init would be
    // loaded twice.
    const Case cases[] = {
        {"init, sequence and epilogue in order", "move 1 1", "move 3 3", "main", 0, "", 3},
        {"missing init", nullptr, "", "main", -1,
         "Failed to open sequence file: {dir}/init.txt\nSequenceExecutor: Failed to load \"init\" sequence\n"
         "SequenceExecutor: {dir}/init.txt: cannot be opened: No such file or directory\n",
         0},
        {"broken epilogue", "", "bogus", "main", -1,
         "SequenceExecutor: Failed to load \"epilogue\" sequence\n"
         "SequenceExecutor: {dir}/epilogue.txt:1: unknown command: bogus\n",
         1},
        {"missing sequence", "", "", "none", -1,
         "Failed to open sequence file: {dir}/none.txt\n"
         "SequenceExecutor: {dir}/none.txt: cannot be opened: No such file or directory\n",
         0},
        {"init runs without framing", "move 1 1", nullptr, "init", 0, "", 1},
        {"broken sequence", "", "", "bad", -1, "SequenceExecutor: {dir}/bad.txt:1: unknown command: x\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files are removed first so that a null in the row really means a missing file and
        // not the one written for the previous row. Removing a file that is not there only returns
        // false, so the first row is fine too. No stop.txt is written in this test, so these loads
        // must work without one.
        std::filesystem::remove(at("init.txt"));
        std::filesystem::remove(at("epilogue.txt"));
        if (c.init != nullptr) {
            file("init.txt", c.init);
        }
        if (c.epilogue != nullptr) {
            file("epilogue.txt", c.epilogue);
        }
        file("main.txt", "move 2 2");
        file("bad.txt", "x");
        int result = 0;
        const std::string out = test::capture_stdout([&] { result = executor->execute(c.sequence); });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(out, with_dir(c.out, dir));
        EXPECT_EQ(executor->steps().size(), c.steps);
    }
    // The rows above only count steps, which would not notice a wrong order. With one step per
    // file, the file names at indexes 0 to 2 settle it.
    file("init.txt", "move 1 1");
    file("epilogue.txt", "move 3 3");
    ASSERT_EQ(executor->execute("main"), 0);
    ASSERT_EQ(executor->steps().size(), 3u);
    EXPECT_EQ(executor->steps()[0].file, "init.txt");
    EXPECT_EQ(executor->steps()[1].file, "main.txt");
    EXPECT_EQ(executor->steps()[2].file, "epilogue.txt");
}

// loop.txt loads itself, so only a nesting limit ends the recursion. The test looks for the
// message and not for a depth, so the limit can be changed without touching it.
TEST_F(SequenceTest, FileThatLoadsItselfEndsInAParseError) {
    frame();
    file("main.txt", "load loop.txt");
    file("loop.txt", "load loop.txt");
    int result = 0;
    (void)test::capture_stdout([&] { result = executor->execute("main"); });
    EXPECT_EQ(result, -1);
    const std::string& error = executor->last_error();
    EXPECT_NE(error.find("load nesting too deep"), std::string::npos) << error;
    // Searching backwards from position 0 can match only at the very start, so this is a check for
    // a prefix. The middle of the error repeats once per level and is left unchecked.
    EXPECT_EQ(error.rfind(with_dir("{dir}/main.txt:1: error loading file: {dir}/loop.txt\n", dir), 0), 0u);
}

// An unopenable file is a refusal of its own, named with the reason.
TEST_F(SequenceTest, UnopenableFileIsAnErrorOfItsOwn) {
    // A failed run comes first so that last_error() already holds another text. Otherwise the
    // check at the end could not show that the failed open replaces an older error.
    frame();
    file("main.txt", "bogus");
    (void)test::capture_stdout([&] { executor->execute("main"); });
    const std::string before = executor->last_error();
    ASSERT_FALSE(before.empty());
    // load() is called directly here and not through execute(), so the test itself puts the entry
    // for the file on the stack and takes it off again afterwards.
    executor->file_contexts().push_back({at("gone.txt"), 0});
    // Only the line about opening the file is expected. The line starting with "SequenceExecutor:"
    // is missing because it is printed by the run request and not by load().
    std::string out = test::capture_stdout([&] { EXPECT_EQ(executor->load(at("gone.txt")), -1); });
    executor->file_contexts().pop_back();
    EXPECT_EQ(out, "Failed to open sequence file: " + at("gone.txt") + "\n");
    EXPECT_EQ(executor->last_error(), at("gone.txt") + ": cannot be opened: No such file or directory");
}

// Every SEQ_ parameter in registration order, with its type and default.
TEST_F(SequenceTest, StationParameters) {
    // Names and defaults as format_value() writes them: floats with six decimals, integers without
    // a point. The order counts as well, so adding, moving or retuning a parameter has to be
    // repeated here.
    const std::vector<std::pair<const char*, const char*>> want = {
        {"SEQ_X_DIR_REVERSE", "1"},       {"SEQ_Y_DIR_REVERSE", "1"},        {"SEQ_H_DIR_REVERSE", "0"},
        {"SEQ_Z_DIR_REVERSE", "1"},       {"SEQ_L_DIR_REVERSE", "0"},        {"SEQ_D_DIR_REVERSE", "0"},
        {"SEQ_R_DIR_REVERSE", "0"},       {"SEQ_R_PAIR_REVERSE", "0"},       {"SEQ_L_POWER_IDLE", "0.500000"},
        {"SEQ_L_POWER", "1.000000"},      {"SEQ_L_ACCEL", "20.000000"},      {"SEQ_L_KP", "0.040000"},
        {"SEQ_L_KD", "-1.000000"},        {"SEQ_L_KI", "0.000000"},          {"SEQ_R_POWER", "1.000000"},
        {"SEQ_R_ACCEL", "5.000000"},      {"SEQ_R_KP", "0.003000"},          {"SEQ_R_KD", "-0.001000"},
        {"SEQ_R_KI", "0.000000"},         {"SEQ_R_CURRENT_LIMIT_AMPS", "20.000000"},
        {"SEQ_R_HOME_CONTROL", "-0.750000"}, {"SEQ_R_JAM_DI_MOT", "3.500000"}, {"SEQ_R_JAM_DW_MOT", "-0.035000"},
        {"SEQ_R_STEP_BACK_EN", "1"},      {"SEQ_XY_POWER_IDLE", "0.300000"}, {"SEQ_XY_POWER", "0.800000"},
        {"SEQ_XY_SPEED", "2000.000000"},  {"SEQ_XY_ACCEL", "2000.000000"},   {"SEQ_H_POWER_IDLE", "0.100000"},
        {"SEQ_H_POWER", "0.400000"},      {"SEQ_H_SPEED", "10000.000000"},   {"SEQ_H_ACCEL", "10000.000000"},
        {"SEQ_Z_POWER_IDLE", "0.200000"}, {"SEQ_Z_POWER", "0.500000"},       {"SEQ_Z_SPEED", "10000.000000"},
        {"SEQ_Z_ACCEL", "5000.000000"},   {"SEQ_D_POWER", "0.800000"},       {"SEQ_D_ACCEL", "10.000000"},
        {"SEQ_L_BATTERY_SWITCH", "1"},    {"SEQ_X_CAPTURE_PUSH", "11770"},   {"SEQ_X_CAPTURE", "11720"},
        {"SEQ_Y_CAPTURE_PUSH", "8970"},   {"SEQ_Y_CAPTURE", "8920"},         {"SEQ_Z_CHARGER", "26841"},
        {"SEQ_H_CHARGER_0", "140"},       {"SEQ_H_CHARGER_1", "5970"},       {"SEQ_H_CHARGER_2", "11780"},
        {"SEQ_H_CHARGER_3", "17580"},     {"SEQ_Z_DRONE", "94000"},          {"SEQ_H_DRONE", "24800"},
        {"SEQ_L_DETACH", "250"},          {"SEQ_L_DETACH_LB", "230"},        {"SEQ_L_DETACH_UB", "270"},
        {"SEQ_L_ATTACH_PUSH", "2300"},    {"SEQ_L_ATTACH_PUSH_LB", "2280"},  {"SEQ_L_ATTACH_PUSH_UB", "2320"},
        {"SEQ_L_ATTACH", "2190"},         {"SEQ_L_ATTACH_LB", "2170"},       {"SEQ_L_ATTACH_UB", "2210"},
        {"SEQ_L_CHECK_POS", "600"},       {"SEQ_L_CHECK_POS_LB", "590"},     {"SEQ_R_CLOSED", "13575"},
        {"SEQ_R_CLOSED_LB", "13460"},     {"SEQ_R_CLOSED_UB", "13650"},      {"SEQ_R_OPEN_UB", "100"},
        {"SEQ_CHECK_THRESHOLD", "5"},
    };
    std::vector<std::pair<std::string, std::string>> got;
    // The parameter list may also hold entries that do not belong to the station, so those without
    // the SEQ_ prefix are skipped. The text is also used to tell the type: a point in it means
    // float, as in "20.000000", and none means int32, as in "1".
    for (ParameterBase* parameter : *parameter_list()) {
        if (std::string(parameter->name).rfind("SEQ_", 0) != 0) {
            continue;
        }
        char text[64];
        parameter->format_value(text, sizeof(text));
        got.emplace_back(parameter->name, text);
        // Positions and flags are int32, settings float.
        EXPECT_EQ(parameter->type, std::string(text).find('.') == std::string::npos ? PARAM_TYPE_INT32
                                                                                    : PARAM_TYPE_FLOAT)
            << parameter->name;
    }
    // The sizes must match before the loop, which indexes got by the length of want and would read
    // past its end if an entry were missing.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].first, want[i].first) << i;
        EXPECT_EQ(got[i].second, want[i].second) << want[i].first;
    }

    // The variables are filled when a run is requested, so an empty main.txt is enough to get
    // them. It sets none of its own, which is why their number must equal the number of
    // parameters.
    frame();
    file("main.txt", "");
    ASSERT_EQ(executor->execute("main"), 0);
    const auto& variables = executor->variables();
    EXPECT_EQ(variables.size(), want.size());
    EXPECT_EQ(variables.at("Z_DRONE"), "94000");
    EXPECT_EQ(variables.at("L_KP"), "0.040000");
    EXPECT_EQ(variables.at("R_JAM_DW_MOT"), "-0.035000");
    EXPECT_EQ(variables.at("XY_SPEED"), "2000.000000");
    // A variable goes by the parameter name without SEQ_, and the full name must not exist beside
    // it: sequences write $Z_DRONE and not $SEQ_Z_DRONE.
    EXPECT_EQ(variables.count("SEQ_Z_DRONE"), 0u);
    // 0.04 has no exact float form; the nearest is about 0.0399999991. EXPECT_FLOAT_EQ allows a
    // few units in the last place, whereas the variable text above is rounded to six decimals and
    // must match exactly.
    EXPECT_FLOAT_EQ(parameters.l_kp.get(), 0.0399999991f);

    // A changed parameter shows in the next run.
    parameters.z_drone.set(1234);
    // The second run has to read the parameters again. If the variables were kept from the first
    // run, $Z_DRONE would still be "94000" and motors would be sent to the old position.
    ASSERT_EQ(executor->execute("main"), 0);
    EXPECT_EQ(executor->variables().at("Z_DRONE"), "1234");
}

}  // namespace
}  // namespace orvanta::nestbay
