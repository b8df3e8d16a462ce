#pragma once

// The vehicle's local bus for companion tests: the companion manager of the
// companion host on one end of an in-process link, the on-board nodes played
// by the test behind the other end, each with a guarantor of its own. The
// manager runs in turns of 10 ms on a fake clock, as the runner would drive
// it; resends and time-outs never wait in real time.

#include <cstdint>
#include <functional>
#include <vector>

#include "orvanta/companions/companions_manager.h"
#include "orvanta/companions/test/companion_bus_peer.h"
#include "orvanta/net_device/net_device_local.h"

namespace orvanta::vorlan_test {

using test::NodeCall;
using test::PeerNode;

class VehicleBusRig {
public:
    static constexpr uint8_t VEHICLE_BUS_ADDRESS = 1;
    static constexpr int64_t STEP_US = 10000;

    VehicleBusRig()
        : service_activity("SERVICE_ACTIVITY", -1, 0, false),
          link(VEHICLE_BUS_ADDRESS, net_device::MESSAGE_ADDR_BROADCAST),
          manager(link.end_a(), &service_activity),
          nodes(link.end_b(), now) {
        link.end_a().set_handler(&manager);
        manager.set_clock([this] { return now; });
    }

    void pump() {
        link.end_a().on_event(net_device::EVENT_READABLE);
        link.end_b().on_event(net_device::EVENT_READABLE);
    }

    // One runner turn: the clock moves on, the manager and its companions
    // update, the nodes read what was sent.
    void turn() {
        now += STEP_US;
        pump();
        manager.update(now);
        if (each_turn) {
            each_turn();
        }
        pump();
    }

    void run_for(int64_t duration) {
        for (int64_t t = 0; t < duration; t += STEP_US) {
            turn();
        }
    }

    // The records node `address` received of one kind and id.
    std::vector<NodeCall> received(uint8_t address, char kind, uint8_t id) {
        std::vector<NodeCall> out;
        for (const NodeCall& call : nodes.node(address).calls) {
            if (call.kind == kind && call.id == id) {
                out.push_back(call);
            }
        }
        return out;
    }

    int64_t now = 100'000'000;
    ServiceActivityTopic service_activity;
    net_device::LocalP2PLink<64> link;
    CompanionsManagerAlloc<8, 24, 128> manager;
    test::PeerBus nodes;
    // Runs after the manager's update in every turn.
    std::function<void()> each_turn;
};

}  // namespace orvanta::vorlan_test
