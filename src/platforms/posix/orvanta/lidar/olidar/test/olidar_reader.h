#pragma once

// Runs the independent Python reader of lidar point files (read_olidar.py
// beside this header) and hands back what it decoded.

#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.h"

namespace orvanta::lidar::test {

struct Decoded {
    bool ok = false;  // the reader accepted the file
    // What it read, also of a file it did not accept whose header is whole:
    // then "damage" tells where the damage begins.
    nlohmann::json file;
};

// `flags`: any of "--points", "--timestamps", "--samples", space-separated.
inline Decoded read_olidar(const std::string& path, const std::string& flags = "") {
    std::vector<std::string> args{ORVANTA_PYTHON3, ORVANTA_OLIDAR_READER, path};
    std::istringstream words(flags);
    for (std::string flag; words >> flag;) {
        args.push_back(flag);
    }
    Decoded out;
    int status = -1;
    const std::string text = orvanta::test::run_for_output(args, status);
    out.file = nlohmann::json::parse(text, nullptr, false);
    out.ok = status == 0 && !out.file.is_discarded();
    return out;
}

}  // namespace orvanta::lidar::test
