/*
 * Reads the step language of the ground peer and plays it against a program. parse_script splits
 * the text into words and has check_step go through the steps, so wrong text fails with its line
 * number while nothing has been sent yet. run_all then takes the steps in order, hands them to run
 * and stops at the first that fails. Names in braces are filled in while a step runs, because a
 * mission's hash and path exist only after its mission-make step. Besides those variables, the
 * steps share the parameter types that a listing has shown.
 */
#include "orvanta/ornet/test/ground_peer/script.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "orvanta/ornet/test/ground_peer/mission_make.h"

namespace orvanta::ground_peer {
namespace {

// Some of these begin or end with another one ("<=" with "<", "!&" with "&"). parse_condition
// settles that by position and length, so their order here does not matter.
const char* const kOperators[] = {"==", "!=", "<=", ">=", "!&", "<", ">", "&"};

// Takes the whole word or nothing: "12ms" fails because strtol stops before the end, and the empty
// word fails by its own test, since strtol would make it 0. A number too large for a long comes
// back as LONG_MAX and fails the range. `out` is written even when the result is false.
bool integer_word(const std::string& text, long lo, long hi, long& out) {
    char* end = nullptr;
    out = strtol(text.c_str(), &end, 10);
    return !text.empty() && *end == '\0' && out >= lo && out <= hi;
}

// The part before the first '='; "a=b=c" gives "a". An empty result means the word is no
// assignment, either for want of an '=' or because it begins with one.
std::string option_name(const std::string& word) {
    const size_t eq = word.find('=');
    return eq == std::string::npos ? "" : word.substr(0, eq);
}

// The part after the first '=', so "a=b=c" gives "b=c". Without an '=' find returns npos, npos + 1
// wraps to 0, and the whole word comes back.
std::string option_value(const std::string& word) { return word.substr(word.find('=') + 1); }

// The message a step names, which must have an id.
const Layout* message_of(const std::string& name, std::string& error) {
    return Layouts::get().find_name(name, error);
}

bool has_field(const Layout& layout, const std::string& path) {
    // Only the top name is compared: "a.b.c" passes if the layout has a field "a". What lies below
    // it is not looked at here.
    const std::string top = path.substr(0, path.find_first_of(".["));
    for (const Field& field : layout.fields) {
        if (field.name == top) {
            return true;
        }
    }
    return false;
}

// Checks "FIELD=VALUE" words and the options a step allows.
bool check_assignments(const Layout* layout, const std::vector<std::string>& words, size_t from,
                       const std::set<std::string>& options, std::string& error) {
    // Words before `from` are the step's fixed part, such as the verb and the message name, which
    // the caller has checked. The values of options are left to the caller too; this checks names.
    for (size_t i = from; i < words.size(); ++i) {
        const std::string name = option_name(words[i]);
        if (name.empty()) {
            error = "\"" + words[i] + "\" is not NAME=VALUE";
            return false;
        }
        if (options.count(name) != 0) {
            continue;
        }
        // A step without a message passes null for the layout, and then any name outside `options`
        // is an error.
        if (layout == nullptr || !has_field(*layout, name)) {
            error = (layout != nullptr ? layout->qualified() + " has no field " : "no option ") + name;
            return false;
        }
    }
    return true;
}

// Writes a value at a dotted path and makes the objects on the way. For "a.b" and 5 the loop steps
// into fields["a"], turns it into an object if it is not one, and the last line sets its "b",
// giving {"a": {"b": 5}}. A later "a.c" adds to the same object, while a plain value that stood at
// "a" is replaced.
void set_path(Json& fields, const std::string& path, Json value) {
    Json* at = &fields;
    size_t start = 0;
    for (size_t dot = path.find('.'); dot != std::string::npos; dot = path.find('.', start)) {
        at = &(*at)[path.substr(start, dot - start)];
        if (!at->is_object()) {
            *at = Json::object();
        }
        start = dot + 1;
    }
    (*at)[path.substr(start)] = std::move(value);
}

// Checks a step's form without running it and fills `error` with the form wanted. The words are
// never empty here, as parse_script skips blank lines. The step methods dereference the message
// lookup without a test because it has succeeded here, so a new verb that names a message must be
// checked here as well as added to run.
bool check_step(Step& step, std::string& error) {
    const std::vector<std::string>& w = step.words;
    const std::string& verb = w[0];
    long number = 0;
    if (verb == "sleep") {
        // Times in a script are milliseconds and the peer's are microseconds. The limit of
        // 86400000 ms is one day; times 1000 that is 86400000000, which needs more than 32 bits
        // but fits a 64-bit long.
        if (w.size() != 2 || !integer_word(w[1], 0, 86400000, number)) {
            error = "sleep MS";
            return false;
        }
        return true;
    }
    if (verb == "output") {
        if (w.size() < 3 || !integer_word(w[1], 0, 86400000, number)) {
            error = "output MS TEXT";
            return false;
        }
        return true;
    }
    if (verb == "wait") {
        if (w.size() < 3 || !integer_word(w[1], 0, 86400000, number)) {
            error = "wait MS MESSAGE [PATH OP VALUE]...";
            return false;
        }
        if (message_of(w[2], error) == nullptr) {
            return false;
        }
        // A wait without conditions is complete: the first message of that type then satisfies it.
        for (size_t i = 3; i < w.size(); ++i) {
            if (!parse_condition(w[i])) {
                error = "\"" + w[i] + "\" is not PATH OP VALUE";
                return false;
            }
        }
        return true;
    }
    if (verb == "send" || verb == "request") {
        if (w.size() < 2) {
            error = verb + " MESSAGE [FIELD=VALUE]...";
            return false;
        }
        const Layout* layout = message_of(w[1], error);
        if (layout == nullptr) {
            return false;
        }
        // send and request go out as the ground itself, so the message must be of the ORNet group;
        // messages of other groups are sent by the node steps.
        if (layout->group != GROUP_ORNET) {
            error = layout->qualified() + " is not an ORNet message; a node sends it (node ADDR send ...)";
            return false;
        }
        // send takes no options, so an expect= there is reported as a field the message lacks and
        // is not silently dropped.
        const std::set<std::string> options =
            verb == "request" ? std::set<std::string>{"expect", "reply"} : std::set<std::string>{};
        if (!check_assignments(layout, w, 2, options, error)) {
            return false;
        }
        for (size_t i = 2; i < w.size(); ++i) {
            if (option_name(w[i]) == "reply" && message_of(option_value(w[i]), error) == nullptr) {
                return false;
            }
            if (option_name(w[i]) == "expect" && !integer_word(option_value(w[i]), 0, 255, number)) {
                error = "expect=N with N from 0 to 255";
                return false;
            }
        }
        return true;
    }
    if (verb == "flood") {
        if (w.size() < 3 || !integer_word(w[1], 1, 86400000, number)) {
            error = "flood MS MESSAGE [FIELD=VALUE]... [every=MS]";
            return false;
        }
        const Layout* layout = message_of(w[2], error);
        if (layout == nullptr) {
            return false;
        }
        if (layout->group != GROUP_ORNET) {
            error = layout->qualified() + " is not an ORNet message";
            return false;
        }
        if (!check_assignments(layout, w, 3, {"every"}, error)) {
            return false;
        }
        for (size_t i = 3; i < w.size(); ++i) {
            if (option_name(w[i]) == "every" && !integer_word(option_value(w[i]), 1, 60000, number)) {
                error = "every=MS with MS from 1 to 60000";
                return false;
            }
        }
        return true;
    }
    if (verb == "mission-make") {
        if (w.size() < 3) {
            error = "mission-make FILE ITEM... [ref=LAT,LON,ALT] [timeout=MS]";
            return false;
        }
        // A word holding '{' may contain a variable whose value is not known yet, so it is passed
        // over here. mission_make_step parses it after filling it in, and a mistake in it then
        // fails the step and not the script.
        for (size_t i = 2; i < w.size(); ++i) {
            const std::string name = option_name(w[i]);
            if (name == "ref") {
                if (w[i].find('{') == std::string::npos && !parse_reference(option_value(w[i]), error)) {
                    return false;
                }
            } else if (name == "timeout") {
                if (!integer_word(option_value(w[i]), 0, 86400000, number)) {
                    error = "timeout=MS";
                    return false;
                }
            } else if (w[i].find('{') == std::string::npos && !parse_mission_item(w[i], error)) {
                return false;
            }
        }
        return true;
    }
    if (verb == "mission-upload") {
        if (w.size() < 2 || !check_assignments(nullptr, w, 2, {"chunk"}, error)) {
            // With no FILE the check of the options is not reached and `error` is still empty, so
            // the general form is shown; otherwise the more exact message is kept. param-set below
            // does the same.
            error = error.empty() ? "mission-upload FILE [chunk=N]" : error;
            return false;
        }
        for (size_t i = 2; i < w.size(); ++i) {
            if (!integer_word(option_value(w[i]), 1, MISSION_CHUNK_MAX, number)) {
                error = "chunk=N with N from 1 to " + std::to_string(MISSION_CHUNK_MAX);
                return false;
            }
        }
        return true;
    }
    if (verb == "params") {
        // params without conditions is valid: it fetches the listing, logs it and notes the types.
        for (size_t i = 1; i < w.size(); ++i) {
            if (!parse_condition(w[i])) {
                error = "\"" + w[i] + "\" is not NAME OP VALUE";
                return false;
            }
        }
        return true;
    }
    if (verb == "param-set") {
        // The first word must be NAME=VALUE. Whether the program has a parameter of that name
        // cannot be known here, so it shows when the step runs.
        if (w.size() < 2 || option_name(w[1]).empty() || !check_assignments(nullptr, w, 2, {"type", "expect"}, error)) {
            error = error.empty() ? "param-set NAME=VALUE [type=int32|float|double] [expect=N]" : error;
            return false;
        }
        for (size_t i = 2; i < w.size(); ++i) {
            const std::string value = option_value(w[i]);
            if (option_name(w[i]) == "type" && value != "int32" && value != "float" && value != "double") {
                error = "type=int32, type=float or type=double";
                return false;
            }
            if (option_name(w[i]) == "expect" && !integer_word(value, 0, 255, number)) {
                error = "expect=N with N from 0 to 255";
                return false;
            }
        }
        return true;
    }
    if (verb == "node") {
        if (w.size() < 3 || !integer_word(w[1], 0, 255, number)) {
            error = "node ADDR send|stop|answer=...";
            return false;
        }
        // stop and answer= take no message and are settled first, so the checks after them can
        // count on a message name in the fourth word.
        if (w[2] == "stop" && w.size() == 3) {
            return true;
        }
        if (option_name(w[2]) == "answer" && w.size() == 3) {
            const std::string value = option_value(w[2]);
            if (value != "ack" && value != "none") {
                error = "answer=ack or answer=none";
                return false;
            }
            return true;
        }
        if ((w[2] != "send" && w[2] != "request" && w[2] != "plain") || w.size() < 4) {
            error = "node ADDR send|request|plain MESSAGE [FIELD=VALUE]...";
            return false;
        }
        const Layout* layout = message_of(w[3], error);
        if (layout == nullptr) {
            return false;
        }
        // A negative protocol means the group has no place on the local bus, so a node could not
        // send the message.
        if (protocol_of_group(layout->group) < 0) {
            error = layout->qualified() + " does not travel on the local bus";
            return false;
        }
        // The three ways of sending differ in their options: send may repeat with every=, request
        // looks at the reply with expect= and reply=, and plain sends a number of copies spaced by
        // every=.
        const std::set<std::string> allowed = w[2] == "send"      ? std::set<std::string>{"every"}
                                              : w[2] == "request" ? std::set<std::string>{"expect", "reply"}
                                                                  : std::set<std::string>{"copies", "every"};
        if (!check_assignments(layout, w, 4, allowed, error)) {
            return false;
        }
        for (size_t i = 4; i < w.size(); ++i) {
            if (option_name(w[i]) == "every" && !integer_word(option_value(w[i]), 1, 86400000, number)) {
                error = "every=MS with MS above 0";
                return false;
            }
            if (option_name(w[i]) == "copies" && !integer_word(option_value(w[i]), 1, 64, number)) {
                error = "copies=N with N from 1 to 64";
                return false;
            }
        }
        return true;
    }
    error = "no step \"" + verb + "\"";
    return false;
}

}  // namespace

// Splits at blanks, except inside quotes, brackets and braces, so that a JSON value stays one
// word: `send m a=[1, 2] b="x y"` gives four words. Quotes and brackets are kept in the word,
// since parse_value needs them to read it as JSON. A quote or bracket left open takes in the rest
// of the line.
std::vector<std::string> split_words(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    int depth = 0;
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            word.push_back(c);
            // The character after a backslash is taken along unread, so an escaped quote does not
            // end the string.
            if (c == '\\' && i + 1 < line.size()) {
                word.push_back(line[++i]);
            } else if (c == '"') {
                quoted = false;
            }
            continue;
        }
        if (c == '"') {
            quoted = true;
        } else if (c == '[' || c == '{') {
            // One depth counts brackets and braces alike, and a closing one at depth 0 is an
            // ordinary character, so the count cannot go below 0. Whether they pair up rightly is
            // left to the JSON parser.
            ++depth;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        } else if (std::isspace(static_cast<unsigned char>(c)) && depth == 0) {
            if (!word.empty()) {
                words.push_back(word);
                word.clear();
            }
            continue;
        }
        word.push_back(c);
    }
    if (!word.empty()) {
        words.push_back(word);
    }
    return words;
}

// Turns a script value into JSON, trying the forms in turn: "0x1F" becomes the number 31, "1.5",
// "true" and "[1, 2]" become what JSON makes of them, and whatever is neither, such as a bare word
// or "0xZZ", stays a string. So this does not fail.
Json parse_value(const std::string& text) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        char* end = nullptr;
        const unsigned long long v = strtoull(text.c_str() + 2, &end, 16);
        if (*end == '\0') {
            return static_cast<uint64_t>(v);
        }
    }
    // The false turns exceptions off: text that is not JSON gives a discarded value, which is the
    // sign to keep it as a string.
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded()) {
        return text;
    }
    return value;
}

std::optional<Condition> parse_condition(const std::string& word) {
    // The operator that starts first, the longest of those starting there.
    size_t first = std::string::npos;
    std::string chosen;
    for (const char* op : kOperators) {
        // The search starts at 1, so that the path has at least one character and a word beginning
        // with an operator is not split there.
        const size_t at = word.find(op, 1);
        // In "alt>=5" both ">=" and ">" are found at 3 and the longer wins, leaving 5 as the value
        // and not "=5". In "x!&4" the "!&" at 1 comes before the "&" at 2. The earliest one
        // counts, so a value may itself contain operators.
        if (at != std::string::npos && (at < first || (at == first && std::string(op).size() > chosen.size()))) {
            first = at;
            chosen = op;
        }
    }
    if (first == std::string::npos) {
        return std::nullopt;
    }
    Condition condition;
    condition.path = word.substr(0, first);
    condition.op = chosen;
    condition.value = parse_value(word.substr(first + chosen.size()));
    return condition;
}

// Stops at the first wrong line and returns no steps at all, so a script is run whole or not at
// all. A text with nothing but blanks and comments gives an empty list, not an error.
std::optional<std::vector<Step>> parse_script(const std::string& text, std::string& error) {
    std::vector<Step> steps;
    std::stringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Counted before lines are skipped, so that blank and comment lines count too and the
        // number matches what an editor shows.
        ++number;
        Step step;
        step.line = number;
        step.words = split_words(line);
        // The '#' has to be the first character of the first word; further along a line it is part
        // of the step.
        if (step.words.empty() || step.words[0][0] == '#') {
            continue;
        }
        // The words are not empty here, so the line has a character that is no blank and the
        // search finds one.
        step.text = line.substr(line.find_first_not_of(" \t"));
        std::string why;
        if (!check_step(step, why)) {
            error = "line " + std::to_string(number) + ": " + why;
            return std::nullopt;
        }
        steps.push_back(std::move(step));
    }
    return steps;
}

// Sets the variables known from the start. mission_hash and mission_file join them after a
// mission-make step; used earlier, "{mission_hash}" stays in the text as it is.
ScriptRunner::ScriptRunner(GroundPeer& peer) : _peer(peer) {
    _variables["port"] = std::to_string(peer.port());
    _variables["self"] = std::to_string(peer.settings().self);
    _variables["node"] = std::to_string(peer.settings().node);
}

// Replaces {NAME} by the variable's value and copies the rest. A value put in is not searched for
// braces again.
std::string ScriptRunner::substitute(const std::string& text) const {
    std::string out;
    size_t at = 0;
    for (size_t open = text.find('{'); open != std::string::npos; open = text.find('{', at)) {
        const size_t close = text.find('}', open);
        const std::string name = close == std::string::npos ? "" : text.substr(open + 1, close - open - 1);
        const auto it = _variables.find(name);
        // An unknown name moves on by the brace alone, so a variable inside JSON is still found.
        // In `{"p":{port}}` the first brace reaches to the first '}' and names nothing; the search
        // goes on behind it and finds {port}. A brace without an end gives an empty name, which is
        // no variable, and is kept as well.
        if (it == _variables.end()) {
            // Braces that name no variable belong to JSON.
            out += text.substr(at, open + 1 - at);
            at = open + 1;
            continue;
        }
        out += text.substr(at, open - at) + it->second;
        at = close + 1;
    }
    return out + text.substr(at);
}

// Sorts NAME=VALUE words into message fields, parsed as JSON, and options, kept as text. Where a
// message has a field named like an option, the word counts as the field. An option given twice
// keeps its last value.
void ScriptRunner::fields_of(const Layout& layout, const std::vector<std::string>& words, size_t from, Json& fields,
                             std::map<std::string, std::string>& options) const {
    fields = Json::object();
    for (size_t i = from; i < words.size(); ++i) {
        const std::string name = option_name(words[i]);
        const std::string value = substitute(option_value(words[i]));
        if (has_field(layout, name)) {
            // The value was filled in before it is parsed, so a variable holding digits becomes a
            // number in the message.
            set_path(fields, name, parse_value(value));
        } else {
            options[name] = value;
        }
    }
}

// Dispatches on the verb and relies on check_step having accepted the step. Short steps are done
// here, longer ones in a method of their own. `error` must come in empty, since the request steps
// read it to see whether sending failed.
bool ScriptRunner::run(const Step& step, std::string& error) {
    const std::string& verb = step.words[0];
    if (verb == "sleep") {
        // The time is spent in the peer's pump and not in a system sleep, so that the peer goes on
        // with its work meanwhile.
        _peer.pump(std::stol(step.words[1]) * 1000);
        return true;
    }
    if (verb == "wait") {
        return wait_step(step, error);
    }
    if (verb == "output") {
        std::string text;
        for (size_t i = 2; i < step.words.size(); ++i) {
            // The words are joined with single blanks, so wider gaps in the script are lost; a
            // text that needs them has to be quoted.
            text += (i > 2 ? " " : "") + step.words[i];
        }
        // A single quoted word is read as a JSON string, which takes off its quotes and resolves
        // its escapes. If it is not valid JSON it is searched for as written, quotes included.
        if (step.words.size() == 3 && text.front() == '"') {
            const Json value = parse_value(text);
            text = value.is_string() ? value.get<std::string>() : text;
        }
        text = substitute(text);
        if (!_peer.wait_output(text, std::stol(step.words[1]) * 1000)) {
            error = "no output line holding \"" + text + "\" within " + step.words[1] + " ms";
            if (_peer.program_gone()) {
                int status = -1;
                _peer.program_running(&status);
                error += "; the program has ended with status " + std::to_string(status);
            }
            return false;
        }
        return true;
    }
    if (verb == "send") {
        std::string ignored;
        const Layout& layout = *Layouts::get().find_name(step.words[1], ignored);
        Json fields;
        std::map<std::string, std::string> options;
        // The peer learns where the program is from its first datagram, so nothing can be sent to
        // it before that.
        if (!_peer.wait_for_program()) {
            error = "the program has sent nothing";
            return false;
        }
        fields_of(layout, step.words, 2, fields, options);
        return _peer.send_data(layout, fields, error);
    }
    if (verb == "request") {
        return request_step(step, error);
    }
    if (verb == "flood") {
        return flood_step(step, error);
    }
    if (verb == "mission-make") {
        return mission_make_step(step, error);
    }
    if (verb == "mission-upload") {
        const std::string path = substitute(step.words[1]);
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            error = "cannot read " + path;
            return false;
        }
        // The extra parentheses keep the compiler from reading this as the declaration of a
        // function. The file is read in binary and whole, since the hash logged below is taken
        // over its exact bytes.
        const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t chunk = MISSION_CHUNK_MAX;
        if (step.words.size() > 2) {
            // The option can only be chunk= with a value from 1 to MISSION_CHUNK_MAX, as
            // check_step has seen to both, so its name is not looked at again.
            chunk = std::stoul(option_value(step.words[2]));
        }
        if (!_peer.wait_for_program()) {
            error = "the program has sent nothing";
            return false;
        }
        if (!_peer.upload_mission(file, error, chunk)) {
            return false;
        }
        _peer.log({{"mission_uploaded", path}, {"hash", hash_text(fnv1a_64(file))}, {"size", file.size()}});
        return true;
    }
    if (verb == "params") {
        return params_step(step, error);
    }
    if (verb == "param-set") {
        return param_set_step(step, error);
    }
    if (verb == "node") {
        return node_step(step, error);
    }
    error = "no step " + verb;
    return false;
}

// Builds a match from the message type and the conditions and leaves the waiting to the peer. On
// failure the error names the condition that the last message of the type failed, which tells a
// wrong value from a message that did not come.
bool ScriptRunner::wait_step(const Step& step, std::string& error) {
    Match match;
    std::string ignored;
    match.layout = Layouts::get().find_name(step.words[2], ignored);
    for (size_t i = 3; i < step.words.size(); ++i) {
        Condition condition = *parse_condition(step.words[i]);
        if (condition.value.is_string()) {
            // "{mission_hash}" is not valid JSON and so arrives here as a string; it is filled in
            // and parsed again, and a variable holding 0x1f then compares as the number 31. The
            // condition was split before this, so an operator inside a variable's value cannot
            // move the cut.
            condition.value = parse_value(substitute(condition.value.get<std::string>()));
        }
        match.conditions.push_back(std::move(condition));
    }
    std::string reason;
    const int64_t timeout = std::stol(step.words[1]) * 1000;
    if (_peer.wait_for(match, timeout, &reason)) {
        return true;
    }
    error = "no " + match.layout->qualified() + " within " + step.words[1] + " ms" +
            (reason.empty() ? "" : "; the last one failed " + reason);
    // A program that has ended explains the missing message better than the timeout does, so its
    // exit status is added.
    if (_peer.program_gone()) {
        int status = -1;
        _peer.program_running(&status);
        error += "; the program has ended with status " + std::to_string(status);
    }
    return false;
}

bool ScriptRunner::request_step(const Step& step, std::string& error) {
    std::string ignored;
    const Layout& layout = *Layouts::get().find_name(step.words[1], ignored);
    Json fields;
    std::map<std::string, std::string> options;
    fields_of(layout, step.words, 2, fields, options);
    if (!_peer.wait_for_program()) {
        error = "the program has sent nothing";
        return false;
    }
    const Reply reply = _peer.request(layout, fields, error);
    // An error set by the peer means the request could not be made and is kept; otherwise the
    // reply, or its absence, is judged by check_reply.
    return error.empty() && check_reply(reply, GROUP_ORNET, options, error);
}

bool ScriptRunner::flood_step(const Step& step, std::string& error) {
    std::string ignored;
    const Layout& layout = *Layouts::get().find_name(step.words[2], ignored);
    Json fields;
    std::map<std::string, std::string> options;
    fields_of(layout, step.words, 3, fields, options);
    // Without every= the sends are 10 ms apart, so a flood of 1000 ms makes for about 100 of them.
    const int64_t every_ms = options.count("every") != 0 ? std::stol(options["every"]) : 10;
    if (!_peer.wait_for_program()) {
        error = "the program has sent nothing";
        return false;
    }
    return _peer.flood(layout, fields, std::stol(step.words[1]) * 1000, every_ms * 1000, error).has_value();
}

// Judges the reply to a ground's or a node's request, in the order answered, right type, right
// first byte. The reply's id is looked up in `group`, the one the request went out in. `options`
// is not const because operator[] is used on it.
bool ScriptRunner::check_reply(const Reply& reply, const std::string& group,
                               std::map<std::string, std::string>& options, std::string& error) {
    std::string ignored;
    if (!reply.answered) {
        error = "no reply after " + std::to_string(reply.sends) + " sends";
        return false;
    }
    const Layout* reply_layout = Layouts::get().find(group, reply.id);
    // An id without a layout is still shown by number, so the error can name what came.
    const std::string reply_name = reply_layout != nullptr ? reply_layout->name : "id " + std::to_string(reply.id);
    if (options.count("reply") != 0) {
        const Layout* wanted = Layouts::get().find_name(options["reply"], ignored);
        if (wanted != reply_layout) {
            error = "the reply is " + reply_name + ", not " + wanted->name;
            return false;
        }
    }
    // Without expect= the first byte has to be 0, so a request that was answered with an error
    // code fails the step by itself. With expect=3, a reply whose first byte is 0 fails with
    // "carries 0, not 3". An empty reply fails whatever was expected.
    const long expect = options.count("expect") != 0 ? std::stol(options["expect"]) : 0;
    if (reply.payload.empty() || reply.payload[0] != expect) {
        error = "the reply " + reply_name + " carries " +
                (reply.payload.empty() ? std::string("nothing") : std::to_string(reply.payload[0])) + ", not " +
                std::to_string(expect);
        return false;
    }
    return true;
}

// Writes a mission file from the step's items, starting at ref= or, without one, at the position
// the vehicle reports. Later steps reach the file as {mission_file} and its hash as
// {mission_hash}; both are set once the file is written, so a failed step leaves the values of an
// earlier one.
bool ScriptRunner::mission_make_step(const Step& step, std::string& error) {
    const std::string path = substitute(step.words[1]);
    std::vector<MissionItem> items;
    std::optional<Reference> reference;
    // 10 s in microseconds. timeout= replaces it, and it matters only when no ref= is given.
    int64_t timeout = 10000000;
    for (size_t i = 2; i < step.words.size(); ++i) {
        // The whole word is filled in before it is taken apart, so a variable may stand anywhere
        // in it, even for a complete item.
        const std::string word = substitute(step.words[i]);
        const std::string name = option_name(word);
        if (name == "ref") {
            reference = parse_reference(option_value(word), error);
            if (!reference) {
                return false;
            }
        } else if (name == "timeout") {
            timeout = std::stol(option_value(word)) * 1000;
        } else {
            const std::optional<MissionItem> item = parse_mission_item(word, error);
            if (!item) {
                return false;
            }
            items.push_back(*item);
        }
    }
    if (!reference) {
        // The first vehicle position that holds a position: INT32_MAX means
        // none.
        const Layout* position = Layouts::get().find_schema(GROUP_ORNET, "vehicle_position");
        const int64_t deadline = _peer.now() + timeout;
        for (;;) {
            for (const Message& message : _peer.received()) {
                // The default for an absent field is the same INT32_MAX, so a message lacking one
                // of the three is passed over just like one that reports no position.
                if (message.layout == position && message.fields.value("lat", 2147483647) != 2147483647 &&
                    message.fields.value("lon", 2147483647) != 2147483647 &&
                    message.fields.value("alt_el", 2147483647) != 2147483647) {
                    // The message holds integers: a lat of 473977420 becomes 47.397742 degrees,
                    // and an alt_el of 488000 becomes 488.0.
                    reference = Reference{message.fields["lat"].get<int32_t>() / 1e7,
                                          message.fields["lon"].get<int32_t>() / 1e7,
                                          message.fields["alt_el"].get<int32_t>() / 1000.0};
                    break;
                }
            }
            // Tested after the search, so the messages are looked through at least once, even with
            // timeout=0, and what the last pump brought in still counts. A program that has gone
            // will send no position, so waiting on would be of no use.
            if (reference || _peer.now() >= deadline || _peer.program_gone()) {
                break;
            }
            // Lets the peer take in datagrams for 20 ms before the next look; without it no new
            // message could arrive in this loop.
            _peer.pump(20000);
        }
        if (!reference) {
            error = "no vehicle_position with a position to start the mission from";
            return false;
        }
    }
    const std::optional<Bytes> file = mission_file(*reference, items, error);
    if (!file) {
        return false;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file->data()), static_cast<std::streamsize>(file->size()));
    out.close();
    if (!out) {
        error = "cannot write " + path;
        return false;
    }
    const std::string hash = hash_text(fnv1a_64(*file));
    _variables["mission_hash"] = hash;
    _variables["mission_file"] = path;
    _peer.log({{"mission", path},
               {"hash", hash},
               {"size", file->size()},
               {"ref", {reference->lat, reference->lon, reference->alt}}});
    return true;
}

// Fetches the listing once, notes the types for later param-set steps, and checks the conditions
// against that one listing, stopping at the first that does not hold.
bool ScriptRunner::params_step(const Step& step, std::string& error) {
    if (!_peer.wait_for_program()) {
        error = "the program has sent nothing";
        return false;
    }
    const auto parameters = _peer.list_parameters(error);
    if (!parameters) {
        return false;
    }
    Json listing = Json::object();
    for (const Parameter& parameter : *parameters) {
        _parameter_types[parameter.name] = parameter.type;
        listing[parameter.name] = parameter.value;
    }
    _peer.log({{"parameters", listing}});
    for (size_t i = 1; i < step.words.size(); ++i) {
        // Filled in before it is split, unlike in wait_step, so a variable may also stand in the
        // parameter's name.
        const Condition condition = *parse_condition(substitute(step.words[i]));
        const auto it = listing.find(condition.path);
        if (it == listing.end()) {
            error = "no parameter " + condition.path;
            return false;
        }
        if (!condition_holds(*it, condition.op, condition.value)) {
            error = condition.text() + " (is " + it->dump() + ")";
            return false;
        }
    }
    return true;
}

// Sets one parameter and compares the byte of its acknowledgement with expect=, or with 0 if that
// is not given. With expect= a script can also test that a set is refused.
bool ScriptRunner::param_set_step(const Step& step, std::string& error) {
    Parameter parameter;
    parameter.name = option_name(step.words[1]);
    parameter.value = parse_value(substitute(option_value(step.words[1])));
    long expect = 0;
    std::optional<uint8_t> type;
    for (size_t i = 2; i < step.words.size(); ++i) {
        const std::string value = option_value(step.words[i]);
        if (option_name(step.words[i]) == "expect") {
            expect = std::stol(value);
        } else {
            // The numbers the parameter messages use: int32 is 0, float 1, double 2. check_step
            // let no other word through, so what is left at the end is double.
            type = value == "int32" ? 0 : (value == "float" ? 1 : 2);
        }
    }
    if (!_peer.wait_for_program()) {
        error = "the program has sent nothing";
        return false;
    }
    if (!type) {
        // The node's own type, from a listing.
        if (_parameter_types.count(parameter.name) == 0) {
            // Asked for only when the name is not known yet. The types of the whole listing are
            // kept, so further param-set steps need no listing of their own.
            const auto parameters = _peer.list_parameters(error);
            if (!parameters) {
                return false;
            }
            for (const Parameter& p : *parameters) {
                _parameter_types[p.name] = p.type;
            }
        }
        const auto it = _parameter_types.find(parameter.name);
        if (it == _parameter_types.end()) {
            error = "no parameter " + parameter.name + " (give type=...)";
            return false;
        }
        type = it->second;
    }
    parameter.type = *type;
    const std::optional<uint8_t> ack = _peer.set_parameter(parameter, error);
    if (!ack) {
        return false;
    }
    if (*ack != expect) {
        error = "parameter_ack carries " + std::to_string(*ack) + ", not " + std::to_string(expect);
        return false;
    }
    return true;
}

// Plays a step of an on-board node. stop and answer= change how the peer acts for that node and
// return at once, without waiting for the program; the sending forms need it to have been heard
// from.
bool ScriptRunner::node_step(const Step& step, std::string& error) {
    const uint8_t node = static_cast<uint8_t>(std::stoul(step.words[1]));
    if (step.words[2] == "stop") {
        _peer.node_stop(node);
        return true;
    }
    if (option_name(step.words[2]) == "answer") {
        _peer.node_answers(node, option_value(step.words[2]) == "ack");
        return true;
    }
    std::string ignored;
    const Layout& layout = *Layouts::get().find_name(step.words[3], ignored);
    Json fields;
    std::map<std::string, std::string> options;
    fields_of(layout, step.words, 4, fields, options);
    if (!_peer.wait_for_program()) {
        error = "the program has sent nothing";
        return false;
    }
    // 0 stands for not given; check_step demands at least 1 ms, so the two cannot be confused.
    const int64_t every = options.count("every") != 0 ? std::stol(options["every"]) * 1000 : 0;
    if (step.words[2] == "plain") {
        const int copies = options.count("copies") != 0 ? std::stoi(options["copies"]) : 1;
        return _peer.node_plain(node, layout, fields, copies, every, error);
    }
    if (step.words[2] == "request") {
        const Reply reply = _peer.node_request(node, layout, fields, error);
        return error.empty() && check_reply(reply, layout.group, options, error);
    }
    // With every= the sending is handed to node_every to be repeated; without it the message goes
    // out once.
    if (every != 0) {
        return _peer.node_every(node, layout, fields, every, error);
    }
    return _peer.node_send(node, layout, fields, error);
}

// Runs the steps in order and stops at the first failure, since later steps build on what earlier
// ones did. `report` may be null, and the results then go to the peer's log alone.
bool ScriptRunner::run_all(const std::vector<Step>& steps, FILE* report) {
    for (const Step& step : steps) {
        // New for each step, as run relies on finding it empty.
        std::string error;
        const bool ok = run(step, error);
        _peer.log({{"step", step.line}, {"text", step.text}, {"passed", ok}, {"error", error}});
        if (report != nullptr) {
            if (ok) {
                fprintf(report, "ornet-peer: line %d: %s: ok\n", step.line, step.text.c_str());
            } else {
                fprintf(report, "ornet-peer: line %d: %s: FAILED: %s\n", step.line, step.text.c_str(),
                        error.c_str());
            }
            // Flushed after each step, so that someone reading through a pipe can follow along and
            // the lines are out even if the peer is killed.
            fflush(report);
        }
        if (!ok) {
            return false;
        }
    }
    return true;
}

}  // namespace orvanta::ground_peer
