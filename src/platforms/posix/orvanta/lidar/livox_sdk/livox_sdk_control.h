#pragma once

// The other side of our Livox SDK stand-in: what a test (or a demonstration)
// uses to play the devices. Everything here is process-wide, like the SDK.

#include <cstdint>
#include <string>
#include <vector>

#include "orvanta/lidar/livox_sdk/livox_sdk.h"

namespace livox_sdk::control {

// One call into the SDK, as the source made it.
struct Command {
    std::string name;   // the call's name, e.g. "LidarSetPointCloudReturnMode"
    uint8_t handle;     // 0 for calls without a handle
    int argument;       // the mode or frequency; -1 when the call has none
    std::string text;   // the broadcast code of AddLidarToConnect
};

// How the SDK answers one call. For commands with a callback, `status` is
// the callback's status and `value` its response byte; for AddLidarToConnect
// `status` is the result and `value` the handle given out (-1: the next
// free one); for Init and Start a non-zero status means failure.
struct Answer {
    livox_status status = kStatusSuccess;
    int value = -1;
};

// Forgets the callbacks, commands and scripts, and stops the SDK.
void reset();
// Answers the next calls of `call`, one answer each, in order; then success.
void script(const std::string& call, const std::vector<Answer>& answers);
std::vector<Command> commands();
void clear_commands();
bool started();

// A device record as the SDK would hand it over.
DeviceInfo device_info(const std::string& broadcast_code, uint8_t handle, uint8_t type, uint32_t state,
                       uint32_t feature = 0, uint32_t status = 0);

// Device traffic. Each is delivered on a thread of the SDK's own and returns
// once the callback has returned; nothing is delivered while the SDK is not
// started or before the matching callback is registered.
void broadcast(const std::string& broadcast_code, uint8_t type);
void device_event(const DeviceInfo& info, DeviceEvent event);
void error_status(uint8_t handle, livox_status status, uint32_t code);
// `packet` holds the whole packet (header and returns).
void data(uint8_t handle, std::vector<uint8_t> packet, uint32_t slot_count);

}  // namespace livox_sdk::control
