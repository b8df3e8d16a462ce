#include "orvanta/json/json.h"

#include <cstdlib>
#include <fstream>

#include <spdlog/spdlog.h>

namespace orvanta::json {

bool read_json_file(const std::string& path, nlohmann::json& out, std::string& error) {
    std::ifstream stream(path);
    if (!stream.is_open()) {
        error = "Failed to open json file " + path;
        return false;
    }
    try {
        // The whole file is one document: anything but white space after
        // it (a second document, a stray brace) is refused, and so are
        // comments, which are not part of JSON.
        out = nlohmann::json::parse(stream);
    } catch (const std::exception& e) {
        error = "Failed to parse json file " + path + ".\nError " + e.what();
        return false;
    }
    return true;
}

nlohmann::json load_json(const std::string& path) {
    nlohmann::json value;
    std::string error;
    if (!read_json_file(path, value, error)) {
        fatal("{}", error);
    }
    return value;
}

const nlohmann::json& find_key(const nlohmann::json& j, std::string_view key) {
    if (j.is_object()) {
        const auto it = j.find(key);
        if (it != j.end()) {
            return *it;
        }
    }
    fatal("Failed to find JSON key {}", key);
}

namespace detail {

void fail_optional_value(const std::string& key, const std::string& error) {
    fatal("Failed to parse node {}. Error: {}", key, error);
}

}  // namespace detail

}  // namespace orvanta::json
