#pragma once

// Runs the independent LAS 1.2 checker (las12_check.py beside this header)
// and hands back its JSON summary.

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace orvanta::las::test {

struct Checked {
    int status = -1;  // 0: the file passes
    nlohmann::json summary;
};

inline Checked las12_check(const std::string& path, bool with_points = false) {
    const std::string command = std::string(ORVANTA_PYTHON3) + " " + LAS12_CHECK + " '" + path + "'" +
                                (with_points ? " --points" : "");
    Checked out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    std::string text;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        text.append(buffer, n);
    }
    const int status = pclose(pipe);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    out.summary = nlohmann::json::parse(text, nullptr, false);
    return out;
}

}  // namespace orvanta::las::test
