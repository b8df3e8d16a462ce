#pragma once

// Description files in a fresh directory, and a logger that writes
// "<level>: <text>" lines to standard error, where death tests look for the
// critical line a child process leaves before its exit.

#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "support/temp_dir.h"

namespace orvanta::sensorbay_app::test {

// A text as a regular expression that matches exactly it.
inline std::string literal(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

class DescriptionsTest : public orvanta::test::TempDir {
public:
    void SetUp() override {
        TempDir::SetUp();
        // A fork per case: the process has no threads yet at these points.
        GTEST_FLAG_SET(death_test_style, "fast");
        auto logger = spdlog::get("descriptions_test");
        if (!logger) {
            logger = spdlog::stderr_logger_mt("descriptions_test");
        }
        logger->set_pattern("%l: %v");
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }

    // Writes `content` (a JSON value, or a text as it is) at `name`, making
    // its directories.
    std::string put(const std::string& name, const nlohmann::json& content) {
        return put_text(name, content.dump(2));
    }
    std::string put_text(const std::string& name, const std::string& text) {
        const std::string path = at(name);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        write(name, text);
        return path;
    }
};

}  // namespace orvanta::sensorbay_app::test
