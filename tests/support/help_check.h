#pragma once

// A program's --help checked from outside: it ends with status 0 and says
// what a user needs to run the program by hand.

#include <string>
#include <vector>

#include "support/child_process.h"

namespace orvanta::test {

// What `command --help` lacks (the command: a program and any arguments that
// come first, "bash script.sh"): its exit status when not 0, then each text
// it does not print; "" when nothing is missing.
inline std::string help_lacks(std::vector<std::string> command, const std::vector<std::string>& texts) {
    command.push_back("--help");
    int status = -1;
    const std::string out = run_for_output(command, status);
    std::string lacks = status == 0 ? "" : "exit status " + std::to_string(status) + "; ";
    for (const std::string& text : texts) {
        if (out.find(text) == std::string::npos) {
            lacks += "no \"" + text + "\"; ";
        }
    }
    return lacks.empty() ? "" : lacks + "the help:\n" + out;
}

}  // namespace orvanta::test
