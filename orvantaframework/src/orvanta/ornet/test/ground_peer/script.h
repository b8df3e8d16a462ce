#pragma once

// The ground peer's script language, as SCRIPT_LANGUAGE_HELP gives it to
// ornet-peer's --help.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/ornet/test/ground_peer/ground_peer.h"

namespace orvanta::ground_peer {

inline constexpr const char* SCRIPT_LANGUAGE_HELP = R"(The script: one step a line, run in order until one fails. Blank lines and
lines starting with '#' are skipped. Values are JSON ([1,2], "text", 1.5),
"0x" and hexadecimal digits, or bare words (taken as text); "{name}" is
replaced by a variable when the step runs: {port}, {self}, {node}, and
{mission_hash} (16 hexadecimal digits) and {mission_file} after
mission-make. A field name with dots sets a nested field
(ornet_config.utm_ornet_addr=0x10).

  wait MS MESSAGE [PATH OP VALUE]...     a record of MESSAGE meeting every
                                         condition within MS milliseconds;
                                         OP: == != < <= > >= & !&
  send MESSAGE [FIELD=VALUE]...          ORNet data to the program
  request MESSAGE [FIELD=VALUE]... [expect=N] [reply=MESSAGE]
                                         an ORNet request whose reply's
                                         first byte must be N (default 0)
  flood MS MESSAGE [FIELD=VALUE]... [every=MS]
                                         for MS milliseconds, a malformed or
                                         unauthenticated packet carrying
                                         that request every MS (default 10)
  mission-make FILE ITEM... [ref=LAT,LON,ALT] [timeout=MS]
                                         writes a mission file; without
                                         ref, from the first valid
                                         vehicle_position
  mission-upload FILE [chunk=N]          uploads it chunk by chunk
  params [NAME OP VALUE]...              lists every parameter and checks
  param-set NAME=VALUE [type=int32|float|double] [expect=N]
  node ADDR send MESSAGE [FIELD=VALUE]... [every=MS]
  node ADDR request MESSAGE [FIELD=VALUE]... [expect=N] [reply=MESSAGE]
                                         a request of that node, whose
                                         response's first byte must be N
  node ADDR plain MESSAGE [FIELD=VALUE]... [copies=N] [every=MS]
                                         a frame of N plain records
  node ADDR stop                         ends that node's periodic sends
  node ADDR answer=ack|none              answers its requests, or not
  output MS TEXT                         a line of the program's output
                                         holding TEXT (the words as
                                         written, or one quoted JSON
                                         text), after the line the previous
                                         output step found
  sleep MS

MESSAGE is "group.name" (ornet, vorlan, firmware_configurator, autopilot)
or a name that only one group has; list_msgs, built beside the message
catalogue, lists every message with its group and fields.
)";

struct Step {
    int line = 0;
    std::string text;
    std::vector<std::string> words;
};

// The steps of a script, or nothing with `error` naming the first line that
// does not parse ("line N: ...").
std::optional<std::vector<Step>> parse_script(const std::string& text, std::string& error);

// Splits a line at blanks outside quotes and brackets.
std::vector<std::string> split_words(const std::string& line);
// A value as the script writes it.
Json parse_value(const std::string& text);

class ScriptRunner {
public:
    explicit ScriptRunner(GroundPeer& peer);

    // Runs the step; false with `error` set when it fails.
    bool run(const Step& step, std::string& error);
    // Runs the steps in order, printing one line per step to `report`
    // (null: nothing); false after the first failure.
    bool run_all(const std::vector<Step>& steps, FILE* report);

    std::map<std::string, std::string>& variables() { return _variables; }

private:
    std::string substitute(const std::string& text) const;
    // The FIELD=VALUE words from `from` on as fields, the other NAME=VALUE
    // words as options.
    void fields_of(const Layout& layout, const std::vector<std::string>& words, size_t from, Json& fields,
                   std::map<std::string, std::string>& options) const;
    bool wait_step(const Step& step, std::string& error);
    bool request_step(const Step& step, std::string& error);
    // A reply's message (of `group`) and first byte against the step's
    // "reply" and "expect" options.
    bool check_reply(const Reply& reply, const std::string& group, std::map<std::string, std::string>& options,
                     std::string& error);
    bool flood_step(const Step& step, std::string& error);
    bool mission_make_step(const Step& step, std::string& error);
    bool params_step(const Step& step, std::string& error);
    bool param_set_step(const Step& step, std::string& error);
    bool node_step(const Step& step, std::string& error);

    GroundPeer& _peer;
    std::map<std::string, std::string> _variables;
    std::map<std::string, uint8_t> _parameter_types;
};

// A condition "PATH OP VALUE" written as one word; nothing when it has no
// operator.
std::optional<Condition> parse_condition(const std::string& word);

}  // namespace orvanta::ground_peer
