#pragma once

// Runs the independent Python reader of lidar point files (read_olidar.py
// beside this header) and hands back what it decoded.

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace orvanta::lidar::test {

struct Decoded {
    bool ok = false;  // the reader accepted the file
    nlohmann::json file;
};

// `flags`: any of "--points", "--timestamps", "--samples", space-separated.
inline Decoded read_olidar(const std::string& path, const std::string& flags = "") {
    const std::string command =
        std::string(ORVANTA_PYTHON3) + " " + ORVANTA_OLIDAR_READER + " '" + path + "' " + flags;
    Decoded out;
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
    if (status != 0) {
        return out;
    }
    out.file = nlohmann::json::parse(text, nullptr, false);
    out.ok = !out.file.is_discarded();
    return out;
}

}  // namespace orvanta::lidar::test
