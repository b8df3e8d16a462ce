#include "orvanta/sensorbay_app/video_wiring/video_wiring.h"

#include <spdlog/spdlog.h>

#include "orvanta/camera_manager/camera_interfaces/camera_info.h"
#include "orvanta/json/json.h"
#include "orvanta/sensorbay_app/descriptions/product_id.h"

namespace orvanta::sensorbay_app {

using json::fatal;
using json::parse_json_value;

std::unique_ptr<camera_manager::VideoManager> create_video_manager(const nlohmann::json& config,
                                                                   guarantor::Guarantor& guarantor,
                                                                   const std::string& data_directory) {
    // Only its presence and type count here; the streamers read it later.
    (void)parse_json_value<std::string>(config, "encoder");
    const int64_t photo_time_offset = parse_json_value<int64_t>(config, "photo-time-offset");
    return std::make_unique<camera_manager::VideoManager>(guarantor, data_directory, photo_time_offset);
}

camera_manager::BitrateController::Config parse_bitrate_controller_config(const nlohmann::json& node) {
    camera_manager::BitrateController::Config config;
    config.roundtrip_min_i = parse_json_value<double>(node, "roundtrip-min-i");
    config.roundtrip_max_i = parse_json_value<double>(node, "roundtrip-max-i");
    config.k_inc = parse_json_value<double>(node, "k-inc");
    config.k_dec = parse_json_value<double>(node, "k-dec");
    config.k_missing = parse_json_value<double>(node, "k-missing");
    return config;
}

void enable_cameras(camera_manager::VideoManager& video_manager, const nlohmann::json& config,
                    const std::string& config_file) {
    if (!config.is_object() || !config.contains("cameras")) {
        fatal("Missing cameras node in sensorbay-config.json");
    }
    const nlohmann::json& cameras = config["cameras"];
    if (cameras.is_null()) {
        return;
    }
    size_t index = 0;
    for (const nlohmann::json& entry : cameras) {
        const std::string type = parse_json_value<std::string>(entry, "type");
        const uint32_t product_id = parse_product_id(parse_json_value<std::string>(entry, "product-id"), "product-id",
                                                     "\"cameras\" entry " + std::to_string(index++) + " of " +
                                                         config_file);
        const auto camera_type = camera_type_of(type);
        if (!camera_type) {
            fatal("Unexpected camera_type=\"{}\" in camera manager config for product_id=0x{:04X}", type, product_id);
        }
        if (!video_manager.set_camera_active(*camera_type, product_id)) {
            fatal("Failed to enable camera, camera_type={}({}) product_id=0x{:04X}", *camera_type, type, product_id);
        }
    }
}

}  // namespace orvanta::sensorbay_app
