#pragma once

// A frame handler for the device tests that keeps a copy of every frame it
// is given: the payload itself is gone once on_frame returns.

#include <cstdint>
#include <vector>

#include "orvanta/net_device/net_device.h"

namespace orvanta::net_device::test {

struct Received {
    uint8_t protocol;
    uint8_t src;
    uint8_t dst;
    std::vector<uint8_t> bytes;
    bool operator==(const Received&) const = default;
};

class Recorder : public NetDeviceMessageHandlerI {
public:
    void on_frame(NetDevice& device, const Frame& frame) override {
        frames.push_back(
            {frame.protocol, frame.src, frame.dst, std::vector<uint8_t>(frame.data.begin(), frame.data.end())});
        devices.push_back(&device);
    }
    std::vector<Received> frames;
    // The device each frame came from, in the same order.
    std::vector<NetDevice*> devices;
};

inline Frame frame_of(uint8_t protocol, uint8_t src, uint8_t dst, const std::vector<uint8_t>& bytes) {
    return Frame{protocol, src, dst, ConstSlice<uint8_t>{bytes.data(), bytes.size()}};
}

}  // namespace orvanta::net_device::test
