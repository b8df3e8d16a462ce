#include "support/tty_session.h"

#include "support/child_process.h"

namespace orvanta::test {

TtySession run_on_tty(const nlohmann::json& steps, const std::vector<std::string>& program) {
    std::vector<std::string> args{ORVANTA_PYTHON3, ORVANTA_TTY_DRIVER, steps.dump(), "--"};
    args.insert(args.end(), program.begin(), program.end());
    int status = -1;
    const std::string raw = run_for_output(args, status);
    TtySession session;
    const size_t at = raw.rfind("\nRESULT ");
    std::string text = raw.substr(0, at);
    if (at != std::string::npos) {
        session.result = nlohmann::json::parse(raw.substr(at + 8), nullptr, false);
    }
    // The terminal turns every line feed into a carriage return and a line
    // feed.
    for (char c : text) {
        if (c != '\r') {
            session.output += c;
        }
    }
    return session;
}

}  // namespace orvanta::test
