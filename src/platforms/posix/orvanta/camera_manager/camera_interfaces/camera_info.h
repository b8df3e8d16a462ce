#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvanta::camera_manager {

// Camera types: the key of camera managers and a path component of recorded
// files. At most one camera of each type runs.
constexpr uint8_t CAMERA_TYPE_GIMBAL = 0;
constexpr uint8_t CAMERA_TYPE_FPV = 1;
constexpr uint8_t CAMERA_TYPE_LAND = 2;
// A destination only: every running camera.
constexpr uint8_t CAMERA_TYPE_ALL = 3;

// "gimbal", "fpv", "land", or "Unknown type".
std::string camera_type2str(uint8_t camera_type);

// The geometry of a video stream.
struct VideoParams {
    uint16_t width = 0;
    uint16_t height = 0;
    uint8_t rate = 0;    // frames per second
    std::string format;  // raw format name as GStreamer names it ("I420", "YUY2", "RGB")
};

// A camera model as the factories see it.
struct CameraInfo {
    std::string name;
    uint16_t image_width = 0;
    uint16_t image_height = 0;
    VideoParams video;
    uint32_t product_id = 0;
};

// Source and service names live in 32-byte buffers that the task name points
// into: at most 31 characters and a NUL.
constexpr size_t CAMERA_NAME_CAPACITY = 32;

// Copies `name` cut to 31 characters, always terminated.
void copy_camera_name(char (&buffer)[CAMERA_NAME_CAPACITY], std::string_view name);

}  // namespace orvanta::camera_manager
