/*
 * Carries frames between simulated nodes by calling their handlers directly. A node sends into its
 * end of a link, the event loop delivers the frame at the bus end, whose handler is this object,
 * and on_frame() passes it on by destination. The map owns the links, so the device pointers
 * handed out last as long as the bus.
 */
#include "orvanta/nestbay/sim/can_bus_sim.h"

namespace orvanta::nestbay {

net_device::NetDevice* CanBusSim::create_device(uint8_t address) {
    if (_links.count(address) != 0) {
        return nullptr;
    }
    auto link = std::make_unique<Link>(address, net_device::MESSAGE_ADDR_BROADCAST);
    event_system::EventProcessor& events = *simulator().get_event_processor();
    // Both ends join or neither: a node whose bus end is not served would
    // send into a link nobody reads.
    if (!link->is_valid() || events.capacity - events.count < 2) {
        return nullptr;
    }
    link->end_b().set_handler(this);
    add_event_loop_entry(&link->end_b());
    add_event_loop_entry(&link->end_a());
    net_device::NetDevice* device = &link->end_a();
    // Moving the unique_ptr does not move the link itself, so device stays valid.
    _links.emplace(address, std::move(link));
    return device;
}

net_device::NetDevice* CanBusSim::get_device(uint8_t address) {
    const auto it = _links.find(address);
    return it == _links.end() ? nullptr : &it->second->end_a();
}

void CanBusSim::on_frame(net_device::NetDevice& device, const net_device::Frame& frame) {
    (void)device;
    if (frame.dst == net_device::MESSAGE_ADDR_BROADCAST) {
        for (auto& [address, link] : _links) {
            if (address == frame.src) {
                continue;
            }
            net_device::NetDeviceMessageHandlerI* handler = link->end_a().get_handler();
            if (handler != nullptr) {
                // The receiver is given its own end as the device, while the frame keeps the
                // sender's address in src.
                handler->on_frame(link->end_a(), frame);
            }
        }
        return;
    }
    const auto it = _links.find(frame.dst);
    if (it == _links.end()) {
        return;
    }
    net_device::NetDeviceMessageHandlerI* handler = it->second->end_a().get_handler();
    if (handler != nullptr) {
        handler->on_frame(it->second->end_a(), frame);
    }
}

}  // namespace orvanta::nestbay
