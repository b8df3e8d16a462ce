#include "orvanta/json/json.h"

#include <cstdlib>
#include <fstream>

#include <spdlog/spdlog.h>

namespace orvanta::json {

nlohmann::json load_json(const std::string& path) {
    std::ifstream stream(path);
    if (!stream.is_open()) {
        fatal("Failed to open json file {}", path);
    }
    nlohmann::json value;
    try {
        // The whole file is one document: anything but white space after
        // it (a second document, a stray brace) is refused, and so are
        // comments, which are not part of JSON.
        value = nlohmann::json::parse(stream);
    } catch (const std::exception& e) {
        fatal("Failed to parse json file {}.\nError {}", path, e.what());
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

void fail_missing_field(const std::string& key) { fatal("missing \"{}\" field", key); }

void fail_required_value(const std::string& key, const std::string& error) {
    fatal("Failed to parse node with key \"{}\". Error: {}", key, error);
}

void fail_optional_value(const std::string& key, const std::string& error) {
    fatal("Failed to parse node {}. Error: {}", key, error);
}

}  // namespace detail

}  // namespace orvanta::json
