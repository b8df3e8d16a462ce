#include "orvanta/json/json.h"

#include <cstdlib>

#include <spdlog/spdlog.h>

#include "orvanta/file/file.h"

namespace orvanta::json {

bool read_json_file(const std::string& path, nlohmann::json& out, std::string& error) {
    // A FIFO named as a configuration would hold the program at its open for
    // good: it and every other path that is no regular file are refused.
    std::string text;
    std::string why;
    if (!filesystem::read_regular_file(path.c_str(), text, &why)) {
        error = "Failed to open json file " + path + ": " + why;
        return false;
    }
    try {
        // The whole file is one document: anything but white space after
        // it (a second document, a stray brace) is refused, and so are
        // comments, which are not part of JSON.
        out = nlohmann::json::parse(text);
    } catch (const std::exception& e) {
        error = "Failed to parse json file " + path + ".\nError " + library_reason(e);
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
