#pragma once

// The station's bus for the fuzz targets of its devices' drivers and service
// tools: what they send is only checked and counted, and the devices' frames
// are read from the input.

#include <sys/select.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "orvanta/fuzz/fuzz_input.h"
#include "orvanta/msgs/station_bus.h"
#include "orvanta/net_device/net_device.h"

namespace orvanta::fuzz {

class StationBus : public net_device::NetDevice {
public:
    StationBus() : NetDevice(msgs::ADDRESS_STATION) {}
    bool is_fd_set(fd_set*) override { return false; }
    void register_fd(fd_set*, fd_set*, fd_set*) override {}
    void on_event(uint8_t) override {}
    int send_raw(const net_device::Frame& frame) override {
        if (frame.data.len > 255) {
            fprintf(stderr, "station bus: a frame longer than the bus carries\n");
            abort();
        }
        ++sent;
        return 0;
    }
    size_t sent = 0;
};

// A device's frame to the station: of `protocol` from `src` when `exact`,
// else with both read from the input first; then its bytes, at most 255,
// which `bytes` keeps.
inline net_device::Frame take_station_frame(FuzzInput& in, bool exact, uint8_t protocol, uint8_t src,
                                            std::vector<uint8_t>& bytes) {
    if (!exact) {
        protocol = in.take<uint8_t>();
        src = in.take<uint8_t>();
    }
    const std::span<const uint8_t> run = in.take_sized_bytes(255);
    bytes.assign(run.begin(), run.end());
    return net_device::Frame{protocol, src, msgs::ADDRESS_STATION, ConstSlice<uint8_t>{bytes.data(), bytes.size()}};
}

}  // namespace orvanta::fuzz
