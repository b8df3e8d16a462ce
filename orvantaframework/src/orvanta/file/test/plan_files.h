#pragma once

// Fixture files made by an independent writer script in one run of it: the
// script takes the output directory and "-", and reads a JSON object
// {"files": {NAME: PLAN, ...}} on its standard input.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_process.h"

namespace orvanta::test {

// One file per plan in `dir`, named "<i><suffix>"; their paths in the order
// of the plans.
inline std::vector<std::string> write_plan_files(const std::string& python, const std::string& writer,
                                                 const std::string& dir, const std::vector<nlohmann::json>& plans,
                                                 const std::string& suffix) {
    nlohmann::json files = nlohmann::json::object();
    std::vector<std::string> paths;
    for (size_t i = 0; i < plans.size(); ++i) {
        const std::string name = std::to_string(i) + suffix;
        files[name] = plans[i];
        paths.push_back(dir + "/" + name);
    }
    EXPECT_EQ(run_with_input({python, writer, dir, "-"}, nlohmann::json{{"files", files}}.dump()), 0) << writer;
    return paths;
}

}  // namespace orvanta::test
