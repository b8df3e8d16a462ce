/*
 * Turns the JSON configuration and the camera descriptions into a working video manager. The
 * manager is created first; analyzer and streamer factories are then registered for each
 * description and camera type through one shared helper, and the configured cameras are enabled
 * last. The two create functions for factories report a failed construction as a null pointer,
 * which the helper turns into the end of the program. Other errors call fatal directly, and the
 * code after such a call relies on it not returning.
 */
#include "orvanta/sensorbay_app/video_wiring/video_wiring.h"

#include <map>

#include <spdlog/spdlog.h>

#include "orvanta/camera_manager/camera_interfaces/camera_info.h"
#include "orvanta/camera_manager/streamer_service/streamer_factory.h"
#include "orvanta/visual_marker/marker_analyzer/marker_analyzer.h"
#include "orvanta/json/json.h"
#include "orvanta/sensorbay_app/descriptions/product_id.h"

namespace orvanta::sensorbay_app {

using json::fatal;
using json::parse_json_value;

namespace {

// Every description gets its services for each of these, in this order.
constexpr uint8_t CAMERA_TYPES[] = {camera_manager::CAMERA_TYPE_GIMBAL, camera_manager::CAMERA_TYPE_FPV,
                                    camera_manager::CAMERA_TYPE_LAND};

// Registers `make(description, camera type)` for every description and
// camera type, in that order. The video manager takes every factory it is
// given: one that could not be made ends the start-up here.
template <typename Make>
void add_per_camera_type(camera_manager::VideoManager& video_manager, const CameraDescriptions& descriptions,
                         const char* service, Make make) {
    // Factories are registered one description at a time, with its three camera types in a row.
    // Two descriptions thus give six calls of `make`.
    for (const auto& [product_id, description] : descriptions) {
        for (uint8_t camera_type : CAMERA_TYPES) {
            auto factory = make(description, camera_type);
            // A null factory means its constructor threw and the exception is already logged; this
            // adds which camera and type it was for.
            if (!factory) {
                fatal("Failed to create the {} for camera {}, camera_type={}({})", service, description.name,
                      camera_type, camera_manager::camera_type2str(camera_type));
            }
            video_manager.add_video_service_factory(std::move(factory));
        }
    }
}

}  // namespace

std::unique_ptr<camera_manager::VideoManager> create_video_manager(const nlohmann::json& config,
                                                                   guarantor::Guarantor& guarantor,
                                                                   const std::string& data_directory) {
    // Only its presence and type count here; the streamers read it later.
    (void)parse_json_value<std::string>(config, "encoder");
    // A missing field, a wrong type or a fraction such as 1500.7 ends the program here, before the
    // manager exists.
    const int64_t photo_time_offset = parse_json_value<int64_t>(config, "photo-time-offset");
    return std::make_unique<camera_manager::VideoManager>(guarantor, data_directory, photo_time_offset);
}

camera_manager::BitrateController::Config parse_bitrate_controller_config(const nlohmann::json& node) {
    // The bitrate bounds keep their defaults here. create_streamer_factory replaces them with
    // those of the camera description.
    camera_manager::BitrateController::Config config;
    config.roundtrip_min_i = parse_json_value<double>(node, "roundtrip-min-i");
    config.roundtrip_max_i = parse_json_value<double>(node, "roundtrip-max-i");
    config.k_inc = parse_json_value<double>(node, "k-inc");
    config.k_dec = parse_json_value<double>(node, "k-dec");
    config.k_missing = parse_json_value<double>(node, "k-missing");
    return config;
}

std::unique_ptr<camera_manager::VideoConsumerFactory> create_analyzer_factory(const CameraDescription& description,
                                                                              uint8_t camera_type, bool debug_mode,
                                                                              const MarkerDirectories& directories) {
    camera_manager::VideoParams frames;
    // Clearing the low three bits rounds down to a multiple of 8: 1920 and 1080 stay as they are,
    // while 1085 would become 1080.
    frames.width = static_cast<uint16_t>(description.video.width & ~7u);
    frames.height = static_cast<uint16_t>(description.video.height & ~7u);
    frames.rate = description.video.rate;
    // The analyzer is given the camera's own size and rate without the stream's downscaling, but
    // the pixel format of the stream.
    frames.format = description.stream_format;
    try {
        return std::make_unique<camera_manager::AnalyzerFactory>(camera_type, description.product_id, false, frames,
                                                                 debug_mode, directories.calibration,
                                                                 directories.markers);
    } catch (const std::exception& e) {
        spdlog::error("Exception: {}", e.what());
        return nullptr;
    }
}

void add_analyzer_services(camera_manager::VideoManager& video_manager, const CameraDescriptions& descriptions,
                           bool debug_mode, const MarkerDirectories& directories) {
    // The lambda may capture by reference, because the helper makes its calls before it returns
    // and keeps no copy.
    add_per_camera_type(video_manager, descriptions, "marker analyzer",
                        [&](const CameraDescription& description, uint8_t camera_type) {
                            return create_analyzer_factory(description, camera_type, debug_mode, directories);
                        });
}

std::unique_ptr<camera_manager::VideoConsumerFactory> create_streamer_factory(
    camera_manager::BitrateController::Config config, const CameraDescription& description,
    const std::string& data_directory, const std::string& encoder, uint8_t camera_type, bool debug_mode) {
    const camera_manager::VideoParams stream = description.stream_params();
    // `config` is a copy, so setting one camera's bounds leaves the coefficients shared by the
    // caller untouched for the next camera.
    config.bitrate_min = description.stream_min_bitrate;
    config.bitrate_max = description.stream_max_bitrate;
    try {
        return std::make_unique<camera_manager::StreamerFactory>(
            camera_type, description.product_id, false, 0.0, config, data_directory, description.driver_type == "gxi",
            description.gpu_memory, stream, description.writer_bitrate, encoder, debug_mode);
    } catch (const std::exception& e) {
        spdlog::error("Exception: {}", e.what());
        return nullptr;
    }
}

void add_streamer_services(camera_manager::VideoManager& video_manager, const CameraDescriptions& descriptions,
                           const nlohmann::json& config, const std::string& data_directory, bool debug_mode) {
    // The check has to come before the lookup below: operator[] on a const json object requires
    // the key to exist. The object test covers a configuration that is, say, an array.
    if (!config.is_object() || !config.contains("bitrate-controller")) {
        fatal("Missing bitrate controller node in sensorbay-config.json");
    }
    // The controller node and the encoder are read once, ahead of the loop, so an error in them
    // ends the program before a streamer factory is registered.
    const camera_manager::BitrateController::Config controller =
        parse_bitrate_controller_config(config["bitrate-controller"]);
    const std::string encoder = parse_json_value<std::string>(config, "encoder");
    add_per_camera_type(video_manager, descriptions, "video streamer",
                        [&](const CameraDescription& description, uint8_t camera_type) {
                            return create_streamer_factory(controller, description, data_directory, encoder,
                                                           camera_type, debug_mode);
                        });
}

void enable_cameras(camera_manager::VideoManager& video_manager, const nlohmann::json& config,
                    const std::string& config_file) {
    if (!config.is_object() || !config.contains("cameras")) {
        fatal("Missing cameras node in sensorbay-config.json");
    }
    const nlohmann::json& cameras = config["cameras"];
    // A null value counts as an empty list, unlike a missing key, which is an error.
    if (cameras.is_null()) {
        return;
    }
    // An object or a text would be walked as entries of their own, or as
    // none at all.
    if (!cameras.is_array()) {
        fatal("Failed to parse node with key \"cameras\". Error: type must be array, but is {}", cameras.type_name());
    }
    size_t index = 0;
    // The entry that enabled each camera type.
    std::map<uint8_t, size_t> enabled;
    for (const nlohmann::json& entry : cameras) {
        // Taken at the top of the loop so that the messages below can name the entry; entries
        // count from 0.
        const size_t at = index++;
        const std::string type = parse_json_value<std::string>(entry, "type");
        // Parsed before the type name is looked up, because the message for an unknown type
        // includes the product id. An entry with both wrong therefore reports the product id.
        const uint32_t product_id = parse_product_id(parse_json_value<std::string>(entry, "product-id"), "product-id",
                                                     "\"cameras\" entry " + std::to_string(at) + " of " + config_file);
        const auto camera_type = camera_type_of(type);
        if (!camera_type) {
            fatal("Unexpected camera_type=\"{}\" in camera manager config for product_id=0x{:04X}", type, product_id);
        }
        // Checked before the manager is asked, so the message can name both entries. The camera
        // type alone decides: two "land" entries clash even when their product ids differ.
        if (const auto first = enabled.find(*camera_type); first != enabled.end()) {
            fatal(
                "Failed to enable camera, camera_type={}({}) product_id=0x{:04X}: \"cameras\" entry {} of {} is the "
                "second {} camera after entry {}, and one camera of each type runs",
                *camera_type, type, product_id, at, config_file, type, first->second);
        }
        // Filled in by the manager with the reason for a refusal, which ends the message below.
        std::string why;
        if (!video_manager.set_camera_active(*camera_type, product_id, &why)) {
            fatal("Failed to enable camera, camera_type={}({}) product_id=0x{:04X}: {}", *camera_type, type, product_id,
                  why);
        }
        // Reached only once the camera was accepted, so the map holds the entry that really took
        // the type.
        enabled.emplace(*camera_type, at);
    }
}

}  // namespace orvanta::sensorbay_app
