/*
 * Reads LiDAR description files into a map keyed by product id, giving no value at the first
 * problem instead of ending the program. load_lidar_descriptions walks the directory, parses each
 * file from memory and hands the document to parse_lidar_description. Both report through say,
 * which picks the caller's report function or the default logger. Whichever function finds a
 * problem reports it, so the caller of a failed load has nothing to add.
 */
#include "orvanta/sensorbay_app/descriptions/lidar_descriptions.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include <spdlog/spdlog.h>

#include "orvanta/containers/text.h"
#include "orvanta/json/json.h"

namespace orvanta::sensorbay_app {

namespace {

// An empty std::function tests false and would throw if called, hence the check before use.
void say(const DescriptionReport& report, const std::string& line) {
    if (report) {
        report(line);
    } else {
        spdlog::critical("{}", line);
    }
}

}  // namespace

// The default-built description is filled key by key and returned after the last check, so a
// caller does not see a partly read one.
std::optional<LidarDescription> parse_lidar_description(const nlohmann::json& j, const std::string& file,
                                                        const DescriptionReport& report) {
    const auto refuse = [&](const std::string& path, const std::string& reason) {
        say(report, "Failed to read LiDAR description " + path + ": " + reason);
    };
    LidarDescription d;
    std::string reason;
    if (!json::read_json_value(j, "name", d.name, reason)) {
        refuse(file, reason);
        return std::nullopt;
    }
    spdlog::debug("Parsing LiDAR \"{}\" description", d.name);
    std::string product_id;
    if (!json::read_json_value(j, "product-id", product_id, reason)) {
        refuse(file, reason);
        return std::nullopt;
    }
    // A product id is 16 bits: read as far as it goes, or cut to them, it
    // would name another lidar.
    const Number<ProductID> number = read_number<ProductID>(product_id, 0, 0xFFFF, NumberBase::HEXADECIMAL);
    // "1FFFF" is refused here, not cut to FFFF.
    if (!number) {
        refuse(file, "product id \"" + product_id + "\" is not a hexadecimal number from 0 to FFFF");
        return std::nullopt;
    }
    d.product_id = number.value;
    // The || chain stops at the first key that fails, so `reason` describes that key and is not
    // overwritten by a later one.
    if (!json::read_json_value(j, "h-res", d.h_res, reason) || !json::read_json_value(j, "v-res", d.v_res, reason) ||
        !json::read_json_value(j, "h-fov", d.h_fov, reason) ||
        !json::read_json_value(j, "scan-rate", d.scan_rate, reason)) {
        refuse(file, reason);
        return std::nullopt;
    }
    return d;
}

// One bad entry discards the descriptions already read: the result is the complete set or no
// value.
std::optional<LidarDescriptions> load_lidar_descriptions(const std::string& directory,
                                                         const DescriptionReport& report) {
    namespace fs = std::filesystem;
    const auto refuse = [&](const std::string& path, const std::string& reason) {
        say(report, "Failed to read LiDAR description " + path + ": " + reason);
    };
    std::error_code error;
    if (!fs::exists(directory, error)) {
        say(report, "LiDAR directory \"" + directory + "\" does not exist");
        return std::nullopt;
    }
    LidarDescriptions descriptions;
    fs::recursive_directory_iterator it(directory, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const std::string path = it->path().string();
        // A subdirectory ends the load before its contents are visited, so the files have to lie
        // directly in the directory.
        if (it->is_directory(error)) {
            refuse(path, "a directory");
            return std::nullopt;
        }
        std::ifstream in(path, std::ios::binary);
        if (!in.is_open()) {
            refuse(path, "cannot be opened");
            return std::nullopt;
        }
        // Parsed from memory: the stream adapter would take the text a
        // character at a time, and the vehicle's every lidar_target_state
        // reads the directory again until a driver exists.
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // With exceptions switched off, a syntax error gives a discarded value, which the next
        // check turns into a report.
        const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
        if (document.is_discarded()) {
            refuse(path, "not JSON");
            return std::nullopt;
        }
        // Reports its own failure, so the null case below returns without a second line.
        auto description = parse_lidar_description(document, path, report);
        if (!description) {
            return std::nullopt;
        }
        // Copied before the move, as the duplicate message still needs it.
        const ProductID product_id = description->product_id;
        if (!descriptions.emplace(product_id, std::move(*description)).second) {
            say(report, fmt::format("Duplicate LiDAR product id {}!", product_id));
            return std::nullopt;
        }
    }
    // Also catches a path that exists but is not a directory: the iterator's construction fails
    // and the loop body does not run.
    if (error) {
        say(report, "Failed to read LiDAR directory \"" + directory + "\": " + error.message());
        return std::nullopt;
    }
    return descriptions;
}

}  // namespace orvanta::sensorbay_app
