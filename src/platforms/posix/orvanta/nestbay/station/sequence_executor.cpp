/*
 * Loads text sequence files into a list of steps and runs the steps one after another against the
 * station's motors and chargers. execute() clears the previous run, takes variables from the SEQ_
 * parameters and parses the files to the end, so variables are replaced and bad lines refused
 * before the first step runs. process() then has to be called repeatedly: it advances until a step
 * has to wait, and the step index, the pending request id and the delay start carry over between
 * calls. A failed step not marked nofail replaces the run with the "stop" sequence, after which
 * the run ends as failed.
 */
#include "orvanta/nestbay/station/sequence_executor.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include "orvanta/console/console.h"
#include "orvanta/containers/text.h"
#include "orvanta/msgs/station_bus.h"
#include "orvanta/nestbay/station/charger_handler.h"
#include "orvanta/parameters/parameters.h"

namespace orvanta::nestbay {

namespace {

using msgs::motoctl::Action;
using msgs::motoctl::state;

constexpr const char* kExecute = "SequenceExecutor";
constexpr const char* kProcess = "Sequence executor";
// Includes '\r', so a line from a file with CRLF endings is trimmed to the same text as one with
// plain LF.
constexpr const char* kWhiteSpace = " \t\n\r\v\f";
// A step that sent a request only to find its run cleared meanwhile.
constexpr int STEP_ABORTED = 4;

// A number that did not convert: the word and what it had to be. The line it
// is on fails with "bad number" unless its command has a message of its own
// for it.
struct ConversionError {
    std::string word;
    std::string expected;
};

// The whole word as a number of T within [lowest, highest] (read_number):
// "12x" is no 12 and "1.5" no 1; anything else throws ConversionError. A
// whole number may be written as a real with only zeros after the point:
// the executor itself writes a float parameter's variable so ("2000.000000").
template <typename T>
T to_number(const std::string& word, T lowest = std::numeric_limits<T>::lowest(),
            T highest = std::numeric_limits<T>::max()) {
    const Number<T> number = read_number<T>(word, lowest, highest, NumberBase::DECIMAL_WHOLE_VALUED);
    if (!number) {
        if constexpr (std::is_floating_point_v<T>) {
            char range[64];
            snprintf(range, sizeof(range), "a number from %g to %g", static_cast<double>(lowest),
                     static_cast<double>(highest));
            throw ConversionError{word, range};
        } else {
            throw ConversionError{word,
                                  "a whole number from " + std::to_string(lowest) + " to " + std::to_string(highest)};
        }
    }
    return number.value;
}

int32_t to_int(const std::string& word) { return to_number<int32_t>(word); }
uint64_t to_ulong(const std::string& word) { return to_number<uint64_t>(word); }
float to_float(const std::string& word) { return to_number<float>(word); }

// The text without white space at both ends. A text of nothing but white space has to return
// early, as substr() throws for a start of npos.
std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(kWhiteSpace);
    if (first == std::string::npos) {
        return {};
    }
    const size_t last = text.find_last_not_of(kWhiteSpace);
    return text.substr(first, last - first + 1);
}

// Words between single spaces: two spaces make an empty word.
std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> words;
    size_t start = 0;
    for (;;) {
        const size_t space = text.find(' ', start);
        words.push_back(text.substr(start, space == std::string::npos ? std::string::npos : space - start));
        if (space == std::string::npos) {
            return words;
        }
        start = space + 1;
    }
}

// The high byte of the flags holds the faults; a set bit in the low byte, such as the home or end
// flag, is no fault.
bool has_fault(uint16_t flags) { return (flags & 0xFF00) != 0; }

}  // namespace

// Names the faults from bit 8 upwards: flags 0x1200 have bits 9 and 12 set, which gives
// "OVERCURRENT, JAM". Bit 15 counts as a fault in has_fault() but has no name here, so alone it
// gives an empty text.
std::string MotorsInterface::format_parse_motoctl_fault(uint16_t flags) {
    static constexpr const char* NAMES[] = {"DRIVER", "OVERCURRENT", "OVERHEAT", "LOAD_OPEN", "JAM", "STALL", "PAIR"};
    std::string text;
    for (int bit = 0; bit < 7; ++bit) {
        if ((flags >> (8 + bit)) & 1u) {
            if (!text.empty()) {
                text += ", ";
            }
            text += NAMES[bit];
        }
    }
    return text;
}

// The table maps the names that "param" lines use to the controllers' parameter ids. The ids are
// sent as they stand here, so they must agree with the controllers. Id 11 has no name, so a
// sequence cannot set it.
SequenceExecutor::SequenceExecutor(ChargerHandler& chargers, std::string&& directory, Clock clock)
    : _chargers(chargers),
      _directory(std::move(directory)),
      _parameter_names{{"speed", 0},        {"accel", 1},        {"power", 2},
                       {"dir_reverse", 3},  {"kp", 4},           {"kd", 5},
                       {"ki", 6},           {"pair_reverse", 7}, {"no_endswitch", 8},
                       {"encoder_reverse", 9}, {"roof_current_limit", 10}, {"home_control", 12},
                       {"jam_di_mot", 13},  {"jam_dw_mot", 14},  {"step_back_en", 15}},
      _clock(std::move(clock)) {}

// Forgets the previous run together with its variables and movement times, but leaves _state to
// the caller. _announced only has to differ from _current, so that process() logs step 0. The
// raised generation tells execute_request() that the run was replaced while it was sending.
void SequenceExecutor::reset() {
    _variables.clear();
    _steps.clear();
    _moving_since.clear();
    _files.clear();
    _last_error.clear();
    _current = 0;
    _announced = 1;
    _stop = false;
    reset_request_state();
    _delay_active = false;
    ++_run_generation;
}

// Request ids are 16-bit values held in wider fields, so -1 can stand for "none" without matching
// a real id.
void SequenceExecutor::reset_request_state() {
    _pending = -1;
    _executed = -1;
    _failed = -1;
}

// A parameter SEQ_HEIGHT becomes the variable HEIGHT, written $HEIGHT in a file; the bare name
// "SEQ_" is left out. The values are read once per execute(), so a parameter changed during a run
// counts from the next one. A value that cannot be formatted leaves its variable undefined, and a
// line that uses it is then refused.
void SequenceExecutor::set_variables_from_parameters() {
    ParameterList& list = *parameter_list();
    for (ParameterBase* parameter : list) {
        const std::string name = parameter->name;
        if (name.size() <= 4 || name.compare(0, 4, "SEQ_") != 0) {
            continue;
        }
        char text[64];
        if (parameter->format_value(text, sizeof(text)) >= 0) {
            _variables[name.substr(4)] = text;
        }
    }
}

// ---------------------------------------------------------------------------
// Loading

int SequenceExecutor::format_parse_error(const std::string& message) {
    const FileContext& file = _files.back();
    _last_error = file.path + ":" + std::to_string(file.line) + ": " + message;
    return -1;
}

// For errors while running, when _files is empty: the place comes from the step itself, which
// parse_line() stamped with its file and line.
int SequenceExecutor::format_exec_error(const Item& item, const std::string& message) {
    _last_error = item.file + ": " + std::to_string(item.line) + ": " + message;
    return -1;
}

// Keeps the file's path and line count on the _files stack while it loads. The entry is removed on
// failure too, so that an error reported afterwards by the caller names the line of the outer file
// that asked for the load.
int SequenceExecutor::load_named(const std::string& path) {
    _files.push_back({path, 0});
    const int result = load(path);
    _files.pop_back();
    return result;
}

// Parses line by line and stops at the first bad one; steps from the lines before it stay in
// _steps until the next reset(). An empty file is valid and adds no steps.
int SequenceExecutor::load(const std::string& path) {
    errno = 0;
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) {
        // Copied before the logging call, which may itself change errno.
        const int error = errno;
        debug("Failed to open sequence file: %s", printable_text(path).c_str());
        // The refusal names the file, as a bad line names its line.
        _last_error = path + ": cannot be opened: " + (error != 0 ? strerror(error) : "unknown error");
        return -1;
    }
    std::string line;
    while (std::getline(file, line)) {
        // Counted before parsing, so error messages and steps number the lines from 1.
        _files.back().line += 1;
        if (parse_line(line) < 0) {
            return -1;
        }
    }
    return 0;
}

// Turns one line into no, one or several steps. It also catches the ConversionError that the
// parsers let through, so a bad number ends the load as an ordinary error and load_named() still
// removes its _files entry.
int SequenceExecutor::parse_line(const std::string& raw) {
    // Without a '#', find() gives npos and the whole line is kept. A '#' starts a comment wherever
    // it stands, even inside a word.
    const std::string text = trimmed(raw.substr(0, raw.find('#')));
    if (text.empty()) {
        return 0;
    }
    std::vector<std::string> words = split_words(text);
    bool nofail = false;
    // Taken off before the command is parsed, so that commands which check their exact number of
    // words do not count it.
    if (words.back() == "nofail") {
        words.pop_back();
        nofail = true;
        // Nothing left to do on this line.
        if (words.empty()) {
            return 0;
        }
    }
    // Marks where this line's steps begin: a "param" line adds one step for each name=value pair,
    // and all of them need the same file, line and nofail.
    const size_t first_step = _steps.size();
    const std::string& keyword = words[0];
    int result;
    try {
        result = parse_command_line(words);
    } catch (const ConversionError& e) {
        result = format_parse_error("bad number \"" + e.word + "\": not " + e.expected);
    }
    if (keyword == "load" || result < 0) {
        // The loaded file's steps keep their own file, lines and nofail.
        return result;
    }
    const FileContext& file = _files.back();
    const std::string file_name(last_component(file.path));
    for (size_t i = first_step; i < _steps.size(); ++i) {
        _steps[i].line = file.line;
        _steps[i].file = file_name;
        _steps[i].text = raw;
        _steps[i].nofail = nofail;
    }
    return 0;
}

// Most commands only append steps for later. "set" and "load" act during loading instead: the one
// changes the variables seen by the lines after it, the other inserts the steps of another file at
// this point.
int SequenceExecutor::parse_command_line(const std::vector<std::string>& words) {
    const std::string& keyword = words[0];
    int result;
    if (keyword == "wait") {
        result = parse_wait(words);
    } else if (keyword == "delay") {
        result = parse_delay(words);
    } else if (keyword == "param") {
        result = parse_param(words);
    } else if (keyword == "move") {
        result = parse_move(words);
    } else if (keyword == "disable") {
        result = parse_command(words, static_cast<uint8_t>(Action::DISABLE));
    } else if (keyword == "home") {
        result = parse_command(words, static_cast<uint8_t>(Action::GOTO_HOME));
    } else if (keyword == "end") {
        result = parse_command(words, static_cast<uint8_t>(Action::GOTO_END));
    } else if (keyword == "home_no_reset") {
        result = parse_command(words, static_cast<uint8_t>(Action::GOTO_HOME_NO_RESET));
    } else if (keyword == "reset") {
        result = parse_command(words, static_cast<uint8_t>(Action::RESET));
    } else if (keyword == "set") {
        result = parse_set(words);
    } else if (keyword == "load") {
        result = parse_load(words);
    } else if (keyword == "set_charger_management") {
        result = parse_set_charger_management(words);
    } else if (keyword == "assert") {
        result = parse_assert(words);
    } else {
        result = format_parse_error("unknown command: " + keyword);
    }
    return result < 0 ? -1 : 0;
}

// A variable must be the whole word: "$H" is replaced, "1$H" is taken literally. The replacement
// happens once, while loading, and the result is not looked up again. An undefined variable is an
// error, not an empty value.
int SequenceExecutor::parse_value(const std::string& word, std::string& out) {
    if (!word.empty() && word[0] == '$') {
        const auto it = _variables.find(word.substr(1));
        if (it == _variables.end()) {
            return format_parse_error("undefined variable " + word);
        }
        out = it->second;
        return 0;
    }
    out = word;
    return 0;
}

// Range errors are reported here, while a word that is no number leaves as ConversionError for the
// caller or parse_line() to handle. `out` is written only on success.
int SequenceExecutor::parse_motor_id(const std::string& word, uint8_t& out) {
    std::string value;
    if (parse_value(word, value) < 0) {
        return -1;
    }
    const int32_t id = to_int(value);
    // The low byte alone would name another motor.
    if (id < 0 || id > 255) {
        return format_parse_error("invalid motor id: " + word);
    }
    out = static_cast<uint8_t>(id);
    return 0;
}

// "move 3 $H" with H set to 200 gives a MOVE command for motor 3 with setpoint 200. The item is
// appended only after both words were read, so a bad line leaves no half-filled step.
int SequenceExecutor::parse_move(const std::vector<std::string>& words) {
    if (words.size() < 3) {
        return format_parse_error("not enough arguments for command");
    }
    Item item;
    if (parse_motor_id(words[1], item.command.motor_id) < 0) {
        return -1;
    }
    std::string value;
    if (parse_value(words[2], value) < 0) {
        return -1;
    }
    item.type = ITEM_COMMAND;
    item.command.setpoint = to_int(value);
    item.command.action = static_cast<uint8_t>(Action::MOVE);
    _steps.push_back(std::move(item));
    return 0;
}

// For the commands that need only a motor id and an action; the setpoint keeps the default of
// Item, and further words are ignored.
int SequenceExecutor::parse_command(const std::vector<std::string>& words, uint8_t action) {
    if (words.size() < 2) {
        return format_parse_error("not enough arguments for command");
    }
    Item item;
    if (parse_motor_id(words[1], item.command.motor_id) < 0) {
        return -1;
    }
    item.type = ITEM_COMMAND;
    item.command.action = action;
    _steps.push_back(std::move(item));
    return 0;
}

// "param 3 speed=100 accel=5" becomes two steps for motor 3, with parameter ids 0 and 1. They are
// sent one after the other, the second only after the first was answered. No spaces may stand
// around '=', because each word is read as a pair of its own.
int SequenceExecutor::parse_param(const std::vector<std::string>& words) {
    if (words.size() < 3) {
        return format_parse_error("not enough arguments for command");
    }
    uint8_t motor = 0;
    if (parse_motor_id(words[1], motor) < 0) {
        return -1;
    }
    for (size_t i = 2; i < words.size(); ++i) {
        const std::string& pair = words[i];
        const size_t equals = pair.find('=');
        if (equals == std::string::npos) {
            return format_parse_error("invalid parameter format");
        }
        const std::string name = pair.substr(0, equals);
        const std::string rest = pair.substr(equals + 1);
        // "speed=1=2" takes 1.
        const std::string value_word = rest.substr(0, rest.find('='));
        if (value_word.empty()) {
            return format_parse_error("invalid parameter format");
        }
        const auto id = _parameter_names.find(name);
        if (id == _parameter_names.end()) {
            return format_parse_error("unknown parameter: " + name);
        }
        std::string value;
        if (parse_value(value_word, value) < 0) {
            return -1;
        }
        Item item;
        item.type = ITEM_PARAMETER;
        item.parameter.value = to_float(value);
        item.parameter.motor_id = motor;
        item.parameter.param_id = id->second;
        _steps.push_back(std::move(item));
    }
    return 0;
}

int SequenceExecutor::parse_delay(const std::vector<std::string>& words) {
    if (words.size() < 2) {
        return format_parse_error("not enough arguments for delay command");
    }
    std::string value;
    if (parse_value(words[1], value) < 0) {
        return -1;
    }
    // The delay in microseconds must fit in 64 bits as well.
    constexpr int64_t LIMIT = std::numeric_limits<int64_t>::max() / 1000;
    // The limit is 9223372036854775 ms, so the multiplication by 1000 below cannot overflow. A
    // negative delay is accepted and is over the first time its step runs.
    const int64_t ms = to_number<int64_t>(value, -LIMIT, LIMIT);
    Item item;
    item.type = ITEM_DELAY;
    item.delay = ms * 1000;
    _steps.push_back(std::move(item));
    return 0;
}

// Builds a condition that execute_item() tests against the motor's last state on each pass. The
// numbers are captured by value, since the words and variables are gone or changed by the time the
// step runs.
int SequenceExecutor::parse_wait(const std::vector<std::string>& words) {
    if (words.size() < 3) {
        return format_parse_error("not enough arguments for wait command");
    }
    Item item;
    item.type = ITEM_WAIT;
    if (parse_motor_id(words[2], item.motor_id) < 0) {
        return -1;
    }
    const std::string& kind = words[1];
    std::string value;
    if (kind == "home") {
        item.condition = [](const state& s) { return (s.flags & msgs::motoctl::FLAG_HOME) != 0; };
    } else if (kind == "end") {
        item.condition = [](const state& s) { return (s.flags & msgs::motoctl::FLAG_END) != 0; };
    } else if (kind == "pos_eq" || kind == "pos_less" || kind == "pos_more") {
        if (words.size() < 4) {
            return format_parse_error("not enough arguments for wait command");
        }
        if (parse_value(words[3], value) < 0) {
            return -1;
        }
        const float x = to_float(value);
        // The position conditions look at the setpoint as well as the position, so a motor that
        // passes x on its way to another setpoint does not end the wait. pos_less and pos_more
        // include x itself.
        if (kind == "pos_eq") {
            item.condition = [x](const state& s) {
                return static_cast<float>(s.setpoint) == x && static_cast<float>(s.position) == x;
            };
        } else if (kind == "pos_less") {
            item.condition = [x](const state& s) {
                return static_cast<float>(s.setpoint) <= x && static_cast<float>(s.position) <= x;
            };
        } else {
            item.condition = [x](const state& s) {
                return static_cast<float>(s.setpoint) >= x && static_cast<float>(s.position) >= x;
            };
        }
    } else if (kind == "range") {
        if (words.size() != 5) {
            return format_parse_error("wrong number of arguments for wait range command");
        }
        std::string high;
        if (parse_value(words[3], value) < 0 || parse_value(words[4], high) < 0) {
            return -1;
        }
        const float low_value = to_float(value);
        const float high_value = to_float(high);
        // Both ends belong to the range, and again setpoint and position must lie in it. With the
        // low value above the high one the condition can never hold, and the wait runs into its
        // time limit.
        item.condition = [low_value, high_value](const state& s) {
            const float setpoint = static_cast<float>(s.setpoint);
            const float position = static_cast<float>(s.position);
            return low_value <= setpoint && setpoint <= high_value && low_value <= position && position <= high_value;
        };
    } else if (kind == "switch") {
        if (words.size() != 5) {
            return format_parse_error("wrong number of arguments for wait switch command");
        }
        std::string bit_value;
        if (parse_value(words[3], value) < 0 || parse_value(words[4], bit_value) < 0) {
            return -1;
        }
        const uint64_t bit = to_ulong(value);
        const uint64_t wanted = to_ulong(bit_value);
        // Keeps the shift in the condition within the three switches and the comparison
        // meaningful: with switches 5 (binary 101), switch 1 reads 0 and switch 2 reads 1.
        if (bit > 2) {
            return format_parse_error("Wrong switch number! Must be in range [0..2]");
        }
        if (wanted > 1) {
            return format_parse_error("Wrong switch value! Must be either 0 or 1");
        }
        item.condition = [bit, wanted](const state& s) { return ((s.switches >> bit) & 1u) == wanted; };
    } else {
        return format_parse_error("unknown condition type: " + kind);
    }
    _steps.push_back(std::move(item));
    return 0;
}

int SequenceExecutor::parse_set(const std::vector<std::string>& words) {
    if (words.size() < 3) {
        return format_parse_error("not enough arguments for command");
    }
    std::string value;
    if (parse_value(words[2], value) < 0) {
        return -1;
    }
    // The name is written without '$' here. The variable replaces a SEQ_ parameter of the same
    // name and is seen by later lines, including those of loaded files and of the epilogue; steps
    // already parsed keep the old value.
    _variables[words[1]] = value;
    return 0;
}

// The name is taken relative to the sequence directory and needs its extension, because only
// execute() adds ".txt". The depth counts the files now open on the _files stack, not the files
// loaded in total.
int SequenceExecutor::parse_load(const std::vector<std::string>& words) {
    if (words.size() < 2) {
        return format_parse_error("not enough arguments for command");
    }
    std::string name;
    if (parse_value(words[1], name) < 0) {
        return -1;
    }
    // A file that loads itself, directly or not, ends here.
    if (_files.size() >= MAX_LOAD_DEPTH) {
        return format_parse_error("load nesting too deep");
    }
    const std::string path = _directory + "/" + name;
    // The inner error is copied into the new message before _last_error is overwritten, so with
    // nested loads the text begins with the outermost line and ends with the line that failed.
    if (load_named(path) < 0) {
        return format_parse_error("error loading file: " + path + "\n" + _last_error);
    }
    return 0;
}

// The id and flag are checked while loading, but the charger is touched only when the step runs.
int SequenceExecutor::parse_set_charger_management(const std::vector<std::string>& words) {
    if (words.size() < 3) {
        return format_parse_error(
            "not enough arguments for command set_charger_target. Required charger id and management flag");
    }
    std::string value;
    if (parse_value(words[1], value) < 0) {
        return -1;
    }
    // Read as far as it goes, or cut to its low byte, it would name another
    // charger.
    uint8_t id = 0;
    try {
        id = to_number<uint8_t>(value);
    } catch (const ConversionError& e) {
        return format_parse_error("Could not parse charger id argument: \"" + e.word + "\" is not " + e.expected);
    }
    std::string flag;
    if (parse_value(words[2], flag) < 0) {
        return -1;
    }
    for (char& c : flag) {
        // "True" and "TRUE" are accepted as well. The cast to unsigned char is needed because
        // tolower() is undefined for negative char values.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (flag != "true" && flag != "false") {
        return format_parse_error("Unexpected charger management value: " + flag + ". Expected true or false");
    }
    Item item;
    item.type = ITEM_CHARGER_MANAGEMENT;
    item.charger_id = id;
    item.charger_management = flag == "true";
    _steps.push_back(std::move(item));
    return 0;
}

int SequenceExecutor::parse_assert(const std::vector<std::string>& words) {
    if (words.size() < 2) {
        return format_parse_error("Wrong number of arguments for assert command");
    }
    if (words[1] == "less") {
        return parse_assert_less(words);
    }
    if (words[1] == "switch") {
        return parse_assert_switch(words);
    }
    return format_parse_error("Unknown assert type");
}

// Compares distances from zero: with "assert less 3 50" a position of -49 passes, 50 and -50 do
// not. The sign of the limit does not matter, and a limit of 0 never passes.
int SequenceExecutor::parse_assert_less(const std::vector<std::string>& words) {
    if (words.size() != 4) {
        return format_parse_error("wrong number of arguments for assert_less command");
    }
    Item item;
    item.type = ITEM_ASSERT;
    if (parse_motor_id(words[2], item.motor_id) < 0) {
        return -1;
    }
    std::string value;
    if (parse_value(words[3], value) < 0) {
        return -1;
    }
    // Taken in 64 bits, since the absolute value of the lowest 32-bit number does not fit in 32
    // bits.
    const int64_t limit = std::llabs(to_int(value));
    item.condition = [limit](const state& s) { return std::llabs(static_cast<int64_t>(s.position)) < limit; };
    _steps.push_back(std::move(item));
    return 0;
}

// Catches conversion errors at each argument, so that the message says which of the three was
// wrong. These messages also replace the one parse_value() leaves for an undefined variable.
int SequenceExecutor::parse_assert_switch(const std::vector<std::string>& words) {
    if (words.size() != 5) {
        return format_parse_error("Wrong number of arguments for assert switch command");
    }
    Item item;
    item.type = ITEM_ASSERT;
    std::string value;
    int32_t motor = 0;
    try {
        if (parse_value(words[2], value) < 0) {
            return format_parse_error("Failed to parse motor id!");
        }
        motor = to_int(value);
    } catch (const ConversionError&) {
        return format_parse_error("Failed to parse motor id!");
    }
    if (motor < 0 || motor > 255) {
        return format_parse_error("invalid motor id: " + words[2]);
    }
    item.motor_id = static_cast<uint8_t>(motor);
    uint64_t bit = 0;
    try {
        if (parse_value(words[3], value) < 0) {
            return format_parse_error("Failed to parse switch number!");
        }
        bit = to_ulong(value);
    } catch (const ConversionError&) {
        return format_parse_error("Failed to parse switch number!");
    }
    if (bit > 2) {
        return format_parse_error("Wrong switch number! Must be in range [0..2]");
    }
    uint64_t wanted = 0;
    try {
        if (parse_value(words[4], value) < 0) {
            return format_parse_error("Failed to parse switch value!");
        }
        wanted = to_ulong(value);
    } catch (const ConversionError&) {
        return format_parse_error("Failed to parse switch value!");
    }
    if (wanted > 1) {
        return format_parse_error("Wrong switch value! Must be either 0 or 1");
    }
    item.condition = [bit, wanted](const state& s) { return ((s.switches >> bit) & 1u) == wanted; };
    _steps.push_back(std::move(item));
    return 0;
}

// ---------------------------------------------------------------------------
// Running

int SequenceExecutor::execute(const std::string& name) {
    reset();
    set_variables_from_parameters();
    // Without this exception "init" would load its own file twice, and the stop sequence would
    // depend on init.txt and epilogue.txt being readable.
    const bool framed = name != "init" && name != "stop";
    if (framed && load_named(_directory + "/init.txt") < 0) {
        debug_named(kExecute, "Failed to load \"init\" sequence");
        debug_named(kExecute, printable_text(_last_error, true).c_str());
        _state = STATE_FAILED;
        return -1;
    }
    if (load_named(_directory + "/" + name + ".txt") < 0) {
        debug_named(kExecute, printable_text(_last_error, true).c_str());
        _state = STATE_FAILED;
        return -1;
    }
    if (framed && load_named(_directory + "/epilogue.txt") < 0) {
        debug_named(kExecute, "Failed to load \"epilogue\" sequence");
        debug_named(kExecute, printable_text(_last_error, true).c_str());
        _state = STATE_FAILED;
        return -1;
    }
    _state = STATE_RUNNING;
    return 0;
}

// Replaces the current run, so references to its steps are invalid afterwards, and variables set
// by its files are gone.
void SequenceExecutor::start_stop_sequence() {
    if (execute("stop") < 0) {
        debug_named(kProcess, "Failed to execute \"stop\" sequence");
    }
    // Must follow execute(), whose reset() clears _stop. The state is set to running even when the
    // file failed to load, so that process() still brings the run to its end as failed.
    _stop = true;
    _state = STATE_RUNNING;
}

// While the stop sequence is already running the reason is only logged and true is returned:
// starting it again would send it back to its first step.
bool SequenceExecutor::fail(const std::string& reason) {
    if (_state != STATE_RUNNING) {
        return false;
    }
    debug_named(kProcess, printable_text(reason).c_str());
    if (!_stop) {
        start_stop_sequence();
    }
    return true;
}

// One pass of the run, to be called until the state is no longer running. Steps that finish at
// once are carried out in the same pass; the first one still in progress ends it and is tried
// again on the next call.
uint32_t SequenceExecutor::process() {
    if (_state != STATE_RUNNING) {
        return _state;
    }
    // Logs a step once, not on every pass that waits for it. Steps that begin and finish within
    // one pass are not logged.
    if (_current < _steps.size() && _current != _announced) {
        _announced = _current;
        const Item& item = _steps[_current];
        debug_named(kProcess, "Executing %s, line %u: %s", printable_text(item.file).c_str(), item.line,
                    printable_text(item.text).c_str());
    }
    while (_current < _steps.size()) {
        const Item& item = _steps[_current];
        const int result = execute_item(item);
        if (result == STEP_ABORTED) {
            // The run was cleared while the step sent its request: nothing of
            // it is left to stop or to report but the failure.
            _state = STATE_FAILED;
            return _state;
        }
        // With nofail a failure counts as done and the run goes on with the next step.
        if (result == STEP_DONE || (result == STEP_FAILED && item.nofail)) {
            ++_current;
            continue;
        }
        if (result == STEP_FAILED) {
            // Has to be logged before start_stop_sequence(), whose reset() clears _last_error.
            debug_named(kProcess, printable_text(_last_error, true).c_str());
            // A failure inside the stop sequence ends the run; starting the sequence again could
            // repeat the same failure without end.
            if (_stop) {
                _state = STATE_FAILED;
                return _state;
            }
            start_stop_sequence();
            return _state;
        }
        _state = STATE_RUNNING;
        return _state;
    }
    // Reached when no steps are left, at once for an empty run. Completing the stop sequence still
    // reports failure, because it runs in place of a sequence that did not succeed.
    _state = _stop ? STATE_FAILED : STATE_FINISHED;
    return _state;
}

// Relies on the order of the Action values: whatever lies from MOVE to GOTO_HOME_NO_RESET counts
// as moving, so a new action placed between them is treated as a movement too.
bool SequenceExecutor::check_motor_moving_command(const msgs::motoctl::command& command) {
    return command.action >= static_cast<uint8_t>(Action::MOVE) &&
           command.action <= static_cast<uint8_t>(Action::GOTO_HOME_NO_RESET);
}

// A motor with a fault is refused movements only; commands outside the moving range still go out
// to it.
bool SequenceExecutor::validate_command(const msgs::motoctl::command& command) {
    return !(has_fault(_motors->get_motor_state(command.motor_id).flags) && check_motor_moving_command(command));
}

// The first pass sends the request and keeps its id in _pending; later passes skip the sending and
// only look for the answer. Without that, the same command would go out again on every pass.
int SequenceExecutor::execute_request(const Item& item, bool parameter) {
    if (_motors == nullptr) {
        format_exec_error(item, "motor interface is nullptr");
        return STEP_FAILED;
    }
    if (!parameter && !validate_command(item.command)) {
        format_exec_error(item, "failed to proceed due to motor error flag. motor_id: " +
                                    std::to_string(item.command.motor_id));
        return STEP_FAILED;
    }
    if (_pending == -1) {
        // Only the answer to this request completes the step: ids noted for
        // earlier requests (which reuse request slots) are forgotten.
        _executed = -1;
        _failed = -1;
        // Copied because the send may lead to the run being cleared, which destroys the step that
        // `item` refers to. The generation, compared after the send, shows whether that happened,
        // and then `item` must not be used any more.
        const msgs::motoctl::command command = item.command;
        const msgs::motoctl::parameter values = item.parameter;
        const uint64_t generation = _run_generation;
        const uint16_t id =
            parameter ? _motors->send_motor_parameter(values) : _motors->send_motor_command(command);
        if (generation != _run_generation) {
            return STEP_ABORTED;
        }
        _pending = id;
        // Only the first movement since the last completed wait sets the time. With moves sent at
        // 0 s and 10 s and one wait after them, the time limit counts from 0 s.
        if (!parameter && check_motor_moving_command(command) && _moving_since.count(command.motor_id) == 0) {
            _moving_since[command.motor_id] = _clock();
        }
        if (id == MotorsInterface::REQUEST_NOT_SENT) {
            reset_request_state();
            format_exec_error(item, "failed during update_item_request");
            return STEP_FAILED;
        }
    }
    return update_item_request(item);
}

// Compares the pending id with the last ids noted as failed and as executed. Failure is checked
// first, so it wins if both match. Either outcome clears the ids, so that the next step sends a
// request of its own.
int SequenceExecutor::update_item_request(const Item& item) {
    if (_pending == _failed) {
        reset_request_state();
        format_exec_error(item, "failed during update_item_request");
        return STEP_FAILED;
    }
    if (_pending == _executed) {
        reset_request_state();
        return STEP_DONE;
    }
    return STEP_IN_PROGRESS;
}

// Carries out one pass of a step. It is called again for the same step while it returns
// STEP_IN_PROGRESS, so what a step must remember lives in the executor's fields, not here.
int SequenceExecutor::execute_item(const Item& item) {
    switch (item.type) {
        case ITEM_COMMAND:
            return execute_request(item, false);
        case ITEM_PARAMETER:
            return execute_request(item, true);
        case ITEM_WAIT: {
            if (_motors == nullptr) {
                format_exec_error(item, "motor interface is nullptr");
                return STEP_FAILED;
            }
            const state& s = _motors->get_motor_state(item.motor_id);
            // Checked before the condition, so a motor with a fault fails the wait even if it
            // already stands where it should.
            if (has_fault(s.flags)) {
                format_exec_error(item, "failed to proceed due to motor faults:" +
                                            MotorsInterface::format_parse_motoctl_fault(s.flags) +
                                            ", motor_id: " + std::to_string(s.motor_id));
                return STEP_FAILED;
            }
            if (item.condition && item.condition(s)) {
                // Ends the movement. A second wait for this motor without a new moving command
                // therefore passes only if its condition holds at once; otherwise it fails below,
                // as there is no start time to measure from.
                _moving_since.erase(item.motor_id);
                return STEP_DONE;
            }
            const auto since = _moving_since.find(item.motor_id);
            if (since == _moving_since.end()) {
                format_exec_error(item, "did not find corresponding motor command in process to wait");
                return STEP_FAILED;
            }
            // Measured from the moving command, not from the start of the wait: a delay step
            // placed between the two uses up part of the limit.
            if (_clock() - since->second > WAIT_LIMIT_US) {
                format_exec_error(item, "item execution time exceeded allowed threshold");
                return STEP_FAILED;
            }
            return STEP_IN_PROGRESS;
        }
        case ITEM_CHARGER_MANAGEMENT:
            if (_chargers.set_charger_management(item.charger_id, item.charger_management)) {
                return STEP_DONE;
            }
            format_exec_error(item, "error during set_charger_management");
            return STEP_FAILED;
        // Judged once against the last known state, with no waiting; unlike a wait, it does not
        // look at the fault flags.
        case ITEM_ASSERT:
            if (_motors == nullptr) {
                format_exec_error(item, "motor interface is nullptr");
                return STEP_FAILED;
            }
            if (item.condition && item.condition(_motors->get_motor_state(item.motor_id))) {
                return STEP_DONE;
            }
            format_exec_error(item, "state failed condition_fnc pass");
            return STEP_FAILED;
        case ITEM_DELAY: {
            const int64_t now = _clock();
            // The time starts when the run reaches the step, not when the file was loaded.
            if (!_delay_active) {
                _delay_active = true;
                _delay_start = now;
            }
            // Compared as a difference, so no delay overflows the sum.
            if (now - _delay_start > item.delay) {
                _delay_active = false;
                return STEP_DONE;
            }
            return STEP_IN_PROGRESS;
        }
        default:
            format_exec_error(item, "unknown step type " + std::to_string(item.type));
            return STEP_FAILED;
    }
}

}  // namespace orvanta::nestbay
