#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "orvanta/camera_manager/bitrate_controller/bitrate_controller.h"
#include "orvanta/camera_manager/video_manager/video_manager.h"
#include "orvanta/guarantor/guarantor.h"
#include "orvanta/sensorbay_app/descriptions/camera_descriptions.h"

// The payload manager's video wiring, run once at start-up: the video manager
// from the configuration, then (in this order) the source factories and
// instances of the description files, an analyzer factory and a streamer
// factory per description and camera type, and the cameras started at once.
// Every error ends the program with status 1 after one critical line.
namespace orvanta::sensorbay_app {

std::unique_ptr<camera_manager::VideoManager> create_video_manager(const nlohmann::json& config,
                                                                   guarantor::Guarantor& guarantor,
                                                                   const std::string& data_directory);

camera_manager::BitrateController::Config parse_bitrate_controller_config(const nlohmann::json& node);

// Where the marker analyzers find their calibration and marker files.
struct MarkerDirectories {
    std::string calibration;
    std::string markers;
};

// An analyzer factory per description and camera type (0, 1, 2); only a
// land camera's analyzer runs the marker detector.
void add_analyzer_services(camera_manager::VideoManager& video_manager, const CameraDescriptions& descriptions,
                           bool debug_mode, const MarkerDirectories& directories);
// The analyzer factory of one camera type: none, after "Exception: {}", when
// its construction threw.
std::unique_ptr<camera_manager::VideoConsumerFactory> create_analyzer_factory(const CameraDescription& description,
                                                                              uint8_t camera_type, bool debug_mode,
                                                                              const MarkerDirectories& directories);

// A streamer factory per description and camera type (0, 1, 2), after the
// analyzer factories, so that each launched camera's frames reach its
// analyzer first.
void add_streamer_services(camera_manager::VideoManager& video_manager, const CameraDescriptions& descriptions,
                           const nlohmann::json& config, const std::string& data_directory, bool debug_mode);
// The streamer factory of one camera type: none, after "Exception: {}", when
// its construction threw.
std::unique_ptr<camera_manager::VideoConsumerFactory> create_streamer_factory(
    camera_manager::BitrateController::Config config, const CameraDescription& description,
    const std::string& data_directory, const std::string& encoder, uint8_t camera_type, bool debug_mode);

// Marks the configuration's "cameras" for launch by the main loop.
void enable_cameras(camera_manager::VideoManager& video_manager, const nlohmann::json& config,
                    const std::string& config_file);

}  // namespace orvanta::sensorbay_app
