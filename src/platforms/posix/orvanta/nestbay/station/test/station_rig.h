#pragma once

// A station for the handler tests: a simulated bus with the station's device
// at address 5, an ORNet bridge configured for the ground on an in-process
// link, and the ground played by the test on the far end. Everything runs in
// turns (10 ms unless a test sets another step) on a fake clock.

#include <cstdint>
#include <functional>
#include <memory>

#include "orvanta/nestbay/sim/can_bus_sim.h"
#include "orvanta/nestbay/sim/simulator.h"
#include "orvanta/nestbay/station/test/ground_link.h"
#include "orvanta/net_device/net_device_local.h"
#include "orvanta/ornet/ornet_bridge.h"

namespace orvanta::station_test {

class StationRig {
public:
    static constexpr uint8_t GROUND_FRAME_ADDRESS = 200;

    StationRig()
        : sim([this] { return now; }),
          bus(std::make_shared<nestbay::CanBusSim>(sim)),
          parameters("PARAMETERS_UPDATE", -1, 0, false),
          bridge(&parameters),
          ornet_link(5, GROUND_FRAME_ADDRESS),
          ground(ornet_link.end_b(), now) {
        sim.register_entity(bus);
        station_device = bus->create_device(5);
        bridge.get_guarantor().clock = [this] { return now; };
        ornet_link.end_a().set_handler(&bridge);
        sim.get_event_processor()->add_entry(&ornet_link.end_a());
        sim.get_event_processor()->add_entry(&ornet_link.end_b());
        bridge.add_device({&ornet_link.end_a(), 1});
        ornet::OrnetConfig config;
        config.utm_address = GROUND_ADDRESS;
        config.address = STATION_ORNET_ADDRESS;
        std::copy(GROUND_KEY.begin(), GROUND_KEY.end(), config.key);
        bridge.set_config(config);
    }
    virtual ~StationRig() = default;

    // One turn: the simulation (bus and devices), then the bridge and its
    // handlers.
    void turn() {
        now += step;
        sim.update(0);
        bridge.update(now);
        bridge.get_guarantor().update();
        if (each_turn) {
            each_turn();
        }
    }

    void run_for(int64_t duration) {
        for (int64_t t = 0; t < duration; t += step) {
            turn();
        }
    }

    // Sends a request and runs turns until its ack comes (at most a second).
    std::optional<uint8_t> request(uint8_t id, const Bytes& payload) {
        const uint32_t seq = ground.request(id, payload);
        for (int i = 0; i < 100; ++i) {
            turn();
            if (auto ack = ground.ack_of(seq)) {
                return ack;
            }
        }
        return std::nullopt;
    }

    // As `request`, under number `seq` (one the ground's sends of it reached
    // the station late, behind newer ones, say).
    std::optional<uint8_t> request_as(uint32_t seq, uint8_t id, const Bytes& payload) {
        ground.repeat_request(seq, id, payload);
        for (int i = 0; i < 100; ++i) {
            turn();
            if (auto ack = ground.ack_of(seq)) {
                return ack;
            }
        }
        return std::nullopt;
    }

    std::function<int64_t()> clock() { return [this] { return now; }; }

    int64_t now = 100'000'000;
    // The time one turn takes.
    int64_t step = 10'000;
    nestbay::Simulator sim;
    std::shared_ptr<nestbay::CanBusSim> bus;
    net_device::NetDevice* station_device = nullptr;
    ornet::ParametersUpdateTopic parameters;
    ORNetBridge bridge;
    net_device::LocalP2PLink<50> ornet_link;
    GroundLink ground;
    std::function<void()> each_turn;
};

}  // namespace orvanta::station_test
