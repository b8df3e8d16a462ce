#pragma once

// Flight logs for the tests, written by write_ulg2.py (Python standard
// library, from the file layout) into a temporary directory, many in one run.

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvanta/file/test/temp_dir.h"

namespace orvanta::log::test {

class LogFixtures : public orvanta::test::TempDir {
protected:
    // One file per plan, in the order of the plans.
    std::vector<std::string> logs(const std::vector<nlohmann::json>& plans) {
        nlohmann::json files = nlohmann::json::object();
        std::vector<std::string> paths;
        for (size_t i = 0; i < plans.size(); ++i) {
            const std::string name = std::to_string(i) + ".ulg";
            files[name] = plans[i];
            paths.push_back(dir + "/" + name);
        }
        const std::string command = std::string(ORVANTA_PYTHON3) + " " + ULG2_FIXTURE_WRITER + " " + dir + " -";
        FILE* pipe = popen(command.c_str(), "w");
        EXPECT_NE(pipe, nullptr);
        const std::string text = nlohmann::json{{"files", files}}.dump();
        fwrite(text.data(), 1, text.size(), pipe);
        EXPECT_EQ(pclose(pipe), 0);
        return paths;
    }
    std::string log(const nlohmann::json& plan) { return logs({plan})[0]; }
};

}  // namespace orvanta::log::test
