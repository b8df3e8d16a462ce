#pragma once

// The vehicle's local bus: node addresses and frame protocols of the vehicle
// and its on-board partners, and the camera types of the vorlan group, which
// the catalogues carry only as plain integers.

#include <cstdint>

namespace orvanta::msgs {

// Node addresses on the vehicle's gate device and gimbal link.
constexpr uint8_t ADDRESS_VEHICLE = 1;
constexpr uint8_t ADDRESS_GIMBAL = 4;
constexpr uint8_t ADDRESS_NODE_CONFIGURATOR = 6;
constexpr uint8_t ADDRESS_MARKER_TRACKER = 49;
constexpr uint8_t ADDRESS_PAYLOAD_MANAGER = 50;
constexpr uint8_t ADDRESS_FILE_SYNC = 52;
constexpr uint8_t ADDRESS_LINUX_MONITOR = 53;

// Frame protocols: vorlan-group records (guarantor records), and autopilot
// records (guarantor records from a marker tracker; plain records on the
// gimbal link).
constexpr uint8_t PROTOCOL_VORLAN = 6;
constexpr uint8_t PROTOCOL_AUTOPILOT = 9;

// The data stream of a vorlan message on the local bus: 0x600 | id.
constexpr int vorlan_stream(uint8_t id) { return PROTOCOL_VORLAN << 8 | id; }

namespace vorlan {

// Which camera of the payload a camera message names.
enum CameraType : uint8_t {
    CAMERA_GIMBAL = 0,
    CAMERA_FPV = 1,
    CAMERA_LANDING = 2,
    CAMERA_ALL = 3,
};

}  // namespace vorlan

}  // namespace orvanta::msgs
