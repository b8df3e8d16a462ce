#pragma once

// An interactive tool run on a pseudo-terminal by tty_driver.py, beside this
// header: its whole output (line ends as "\n") and the driver's result.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>


namespace orvanta::test {

struct TtySession {
    std::string output;
    nlohmann::json result;  // exit, termios_same, flags_same, marks, failed

    // The output from the first `from` on (everything when not found), up to
    // the first `to` after it (the rest when not found).
    std::string between(const std::string& from, const std::string& to) const {
        const size_t a = output.find(from);
        const size_t start = a == std::string::npos ? 0 : a + from.size();
        const size_t b = output.find(to, start);
        return output.substr(start, b == std::string::npos ? std::string::npos : b - start);
    }

    // Every step came true, and the tool ended by itself with status 0,
    // leaving the terminal's settings and standard input's flags as they were.
    bool ended_cleanly() const {
        return result.is_object() && result.contains("failed") && result["failed"].is_null() &&
               result.value("exit", -1) == 0 && result.value("termios_same", false) &&
               result.value("flags_same", false);
    }

    // What the shell command `line` printed: after its echoed line, up to the
    // next prompt, without the line feeds at its end.
    std::string answer_to(const std::string& line, size_t from = 0) const {
        const std::string echo = "> " + line + "\n";
        const size_t at = output.find(echo, from);
        if (at == std::string::npos) {
            return "<no such line>";
        }
        const size_t start = at + echo.size();
        const size_t end = output.find("> ", start);
        std::string text = output.substr(start, end == std::string::npos ? std::string::npos : end - start);
        while (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        return text;
    }
};

// The signals besides SIGINT and SIGTERM that end an interactive tool, each
// as a terminal driver step: Ctrl-\ typed, and a hang-up from outside.
struct SignalStep {
    const char* name;
    int number;
    nlohmann::json step;
};

inline const std::vector<SignalStep>& signals_that_end_a_tool() {
    static const std::vector<SignalStep> steps{
        {"Ctrl-\\", 3, {{"type", "\u001c"}}},
        {"SIGHUP", 1, {{"signal", "SIGHUP"}}},
    };
    return steps;
}

// Ctrl-C typed, then the tool's own stop within 5 s (the terminal's settings
// and standard input's flags put back), then the end of its process within
// 30 s: in a sanitizer build the leak check at exit comes between the two, and
// on a busy machine it alone may take seconds.
inline void add_ctrl_c_steps(nlohmann::json& steps) {
    steps.push_back({{"type", "\u0003"}});
    steps.push_back({{"restored", 5}});
    steps.push_back({{"exit", 30}});
}

// Runs `program` on a pseudo-terminal through the driver's `steps` (see
// tty_driver.py).
TtySession run_on_tty(const nlohmann::json& steps, const std::vector<std::string>& program);

}  // namespace orvanta::test
