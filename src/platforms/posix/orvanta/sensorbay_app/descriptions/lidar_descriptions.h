#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "orvanta/sensorbay_app/descriptions/product_id.h"

// The lidar models the payload manager supports, one description file each.
// They are loaded while the program runs (when the vehicle first names its
// lidar, possibly in flight), so nothing here ends the program: a bad file
// makes the whole load give no value, after a critical line naming it.
namespace orvanta::sensorbay_app {

struct LidarDescription {
    std::string name;
    ProductID product_id = 0;
    uint16_t h_res = 0;
    uint16_t v_res = 0;
    uint16_t scan_rate = 0;
    uint16_t h_fov = 0;
};

using LidarDescriptions = std::map<ProductID, LidarDescription>;

// Where the critical lines of a load go: the default logger when empty.
using DescriptionReport = std::function<void(const std::string& line)>;

// Every entry under the directory, at any depth, in file-system order; no
// value when the directory is missing or unusable, an entry is not a
// description, or two descriptions share a product id.
std::optional<LidarDescriptions> load_lidar_descriptions(const std::string& directory,
                                                         const DescriptionReport& report = {});
// `file` names the description in messages.
std::optional<LidarDescription> parse_lidar_description(const nlohmann::json& description, const std::string& file,
                                                        const DescriptionReport& report = {});

}  // namespace orvanta::sensorbay_app
