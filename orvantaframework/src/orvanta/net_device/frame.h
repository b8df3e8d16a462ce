#pragma once

#include <cstdint>

#include "orvanta/containers/slice.h"

namespace orvanta::net_device {

// A node address on a frame bus.
using device_address = uint8_t;

// Destination that every node accepts; as a device's own address it makes the
// device accept frames for every destination.
constexpr device_address MESSAGE_ADDR_BROADCAST = 255;

// The unit every device sends and delivers. The payload is not owned: a
// received frame points into the device's receive storage and is valid only
// while the handler that receives it runs.
struct Frame {
    uint8_t protocol = 0;
    device_address src = 0;
    device_address dst = 0;
    ConstSlice<uint8_t> data;
};

}  // namespace orvanta::net_device
