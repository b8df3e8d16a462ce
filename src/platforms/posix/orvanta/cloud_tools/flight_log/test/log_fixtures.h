#pragma once

// Flight logs for the tests, written by write_ulg2.py (Python standard
// library, from the file layout) into a temporary directory, many in one run.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvanta/file/test/plan_files.h"
#include "support/temp_dir.h"

namespace orvanta::log::test {

class LogFixtures : public orvanta::test::TempDir {
protected:
    // One file per plan, in the order of the plans.
    std::vector<std::string> logs(const std::vector<nlohmann::json>& plans) {
        return orvanta::test::write_plan_files(ORVANTA_PYTHON3, ULG2_FIXTURE_WRITER, dir, plans, ".ulg");
    }
    std::string log(const nlohmann::json& plan) { return logs({plan})[0]; }
};

}  // namespace orvanta::log::test
