#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvanta/camera_manager/camera_interfaces/camera_info.h"
#include "orvanta/camera_manager/camera_interfaces/video_source.h"
#include "orvanta/camera_manager/video_manager/video_manager.h"

// The payload's camera models and fitted cameras, read once at start-up from
// the camera description files, the correction profiles and the instances
// file, and registered with the video manager. Every error ends the program
// with status 1 after one critical line.
namespace orvanta::sensorbay_app {

struct CameraDescription {
    std::string name;
    uint16_t image_width = 0;
    uint16_t image_height = 0;
    camera_manager::VideoParams video;  // width and height multiples of 8
    uint32_t product_id = 0;
    uint8_t stream_image_downscale = 0;
    uint8_t stream_fps_downscale = 0;
    uint32_t stream_max_bitrate = 0;
    uint32_t stream_min_bitrate = 0;
    std::string stream_format;
    uint32_t writer_bitrate = 0;
    bool gpu_memory = false;
    std::string driver_type;  // "gst" or "gxi"
    nlohmann::json driver;

    camera_manager::CameraInfo camera_info() const;
    // What the camera is streamed at: the video size divided by
    // "stream-image-downscale" and rounded down to multiples of 8, "rate"
    // divided by "stream-fps-downscale", "stream-format".
    camera_manager::VideoParams stream_params() const;
};

// One fitted camera of the instances file.
struct CameraInstance {
    uint8_t camera_type = 0;
    uint32_t product_id = 0;
    std::string instance;
};

using CameraDescriptions = std::map<uint32_t, CameraDescription>;

// Every entry under the directory, at any depth, in file-system order.
CameraDescriptions load_camera_descriptions(const std::string& cameras_directory);
// `file` names the description in messages.
CameraDescription parse_camera_description(const nlohmann::json& description, const std::string& file = {});

void add_video_source_factories(camera_manager::VideoManager& video_manager, const CameraDescriptions& descriptions,
                                const std::string& profiles_directory);
// A GStreamer or a machine-vision source factory; none when its correction
// profile cannot be read or its construction threw.
std::unique_ptr<camera_manager::VideoSourceFactory> create_video_source_factory(
    const CameraDescription& description, const nlohmann::json& driver, const std::string& profiles_directory);

std::vector<CameraInstance> load_cameras_instances(const std::string& path);
void add_camera_instances(camera_manager::VideoManager& video_manager, const std::string& path);

}  // namespace orvanta::sensorbay_app
