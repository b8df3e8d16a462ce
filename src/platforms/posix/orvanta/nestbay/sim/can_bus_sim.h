#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "orvanta/nestbay/sim/simulator.h"
#include "orvanta/net_device/net_device_local.h"

namespace orvanta::nestbay {

// The station's bus in process: one in-process link per node address. The
// node's end has the node's address; the bus end accepts every frame and
// routes it by destination to the other nodes' handlers.
class CanBusSim : public Entity, public net_device::NetDeviceMessageHandlerI {
public:
    using Link = net_device::LocalP2PLink<50>;

    explicit CanBusSim(Simulator& simulator) : Entity(simulator) {}
    ~CanBusSim() override = default;

    bool init() override { return true; }

    // The node end for a new address, in the simulator's event processor; null
    // when the address has a device already, the link has no eventfds or the
    // event processor cannot take both ends. The caller sets its handler.
    net_device::NetDevice* create_device(uint8_t address);
    // The node end of an address, or null.
    net_device::NetDevice* get_device(uint8_t address);

    // A frame a node sent: a broadcast goes to every other node, anything else
    // to its destination only; nodes without a handler are skipped.
    void on_frame(net_device::NetDevice& device, const net_device::Frame& frame) override;

private:
    std::map<uint8_t, std::unique_ptr<Link>> _links;
};

}  // namespace orvanta::nestbay
