#pragma once

// Runs the independent LAS 1.2 checker (las12_check.py beside this header)
// and hands back its JSON summary.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.h"

namespace orvanta::las::test {

struct Checked {
    int status = -1;  // 0: the file passes
    nlohmann::json summary;
};

inline Checked las12_check(const std::string& path, bool with_points = false) {
    std::vector<std::string> args{ORVANTA_PYTHON3, LAS12_CHECK, path};
    if (with_points) {
        args.push_back("--points");
    }
    Checked out;
    const std::string text = orvanta::test::run_for_output(args, out.status);
    out.summary = nlohmann::json::parse(text, nullptr, false);
    return out;
}

}  // namespace orvanta::las::test
