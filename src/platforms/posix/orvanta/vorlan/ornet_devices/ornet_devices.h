#pragma once

#include <memory>
#include <vector>

#include <cxxopts.hpp>

#include "orvanta/net_device/net_device.h"
#include "orvanta/net_device_factory/net_device_factory.h"
#include "orvanta/ornet/ornet_bridge.h"
#include "orvanta/vorlan/runner/runner.h"

namespace orvanta {

// The devices over which the vehicle talks ORNet: the gate (which also
// carries the companions' traffic) and any number of additional devices,
// described on the command line. Every device has the vehicle's node
// address 1.
class ORNetDevices {
public:
    static constexpr uint8_t ADDRESS_VEHICLE = 1;
    static constexpr const char* DEFAULT_GATE = "udp://127.0.0.1:7001:127.0.0.1:7100";

    // Registers the options "g,ornet-gate-interface" and "m,ornet-interface".
    explicit ORNetDevices(cxxopts::Options& options);

    // Makes the gate and the additional devices. A gate that cannot be made
    // ends the process (status 1); an additional one is left out.
    void start(const cxxopts::ParseResult& result);
    // The same without exiting: false when the gate could not be made.
    bool make_devices(const cxxopts::ParseResult& result);

    // Declared first so that it outlives the devices it made.
    net_device::NetDeviceFactory factory;
    // The gate first, then the additional devices in the order given.
    std::vector<std::shared_ptr<net_device::NetDevice>> devices;
};

// Offers every device, in order, to the bridge: UDP devices (UDP-serial
// too) with decimation 1, the others with 2. A device the bridge takes is
// added to the runner task, which becomes its frame handler; one it refuses
// is never polled. Returns how many the bridge took.
size_t bridge_ornet_devices(const std::vector<std::shared_ptr<net_device::NetDevice>>& devices, ORNetBridge& bridge,
                            RunnerTask& runner);

}  // namespace orvanta
