#pragma once

// The vehicle's ORNet bridge for handler tests: configured for its ground on
// an in-process link, with the ground played by the test on the far end
// (packets opened with OpenSSL, records read from the wire layout). The
// bridge runs in turns of 10 ms on a fake clock, as the runner would drive
// it; nothing waits in real time.

#include <algorithm>
#include <cstdint>
#include <optional>

#include "orvanta/net_device/net_device_local.h"
#include "orvanta/ornet/ornet_bridge.h"
#include "orvanta/ornet/test/ground_peer/ornet_link.h"
#include "orvanta/ornet/test/ground_peer/wire_bytes.h"
#include "orvanta/tasks/tasks.h"
#include "orvanta/vorlan/test_support/task_clock_behind.h"

namespace orvanta::vorlan_test {

using ground_peer::Bytes;
using ground_peer::get_u16;
using ground_peer::get_u32;
using ground_peer::get_u64;
using ground_peer::GroundRecord;
using ground_peer::put_u16;
using ground_peer::put_u32;
using ground_peer::put_u64;

constexpr ground_peer::Key GROUND_KEY = {0x5B, 0x02, 0xC7, 0x1E, 0x93, 0x6D, 0x48, 0xF0,
                                         0x21, 0xAE, 0x3C, 0x85, 0x7A, 0xD9, 0x14, 0x66};
constexpr uint32_t GROUND_ADDRESS = 0x00010001;
constexpr uint32_t VEHICLE_ORNET_ADDRESS = 0x00030007;

class VehicleOrnetRig {
public:
    static constexpr uint8_t VEHICLE_FRAME_ADDRESS = 1;
    static constexpr uint8_t GROUND_FRAME_ADDRESS = 200;
    static constexpr int64_t STEP_US = 10000;

    VehicleOrnetRig()
        : parameters("PARAMETERS_UPDATE", -1, 0, false),
          bridge(&parameters),
          link(VEHICLE_FRAME_ADDRESS, GROUND_FRAME_ADDRESS),
          ground(link.end_b(), now, GROUND_KEY, GROUND_ADDRESS, VEHICLE_ORNET_ADDRESS) {
        bridge.get_guarantor().clock = [this] { return now; };
        link.end_a().set_handler(&bridge);
        bridge.add_device({&link.end_a(), 1});
        ornet::OrnetConfig config;
        config.utm_address = GROUND_ADDRESS;
        config.address = VEHICLE_ORNET_ADDRESS;
        std::copy(GROUND_KEY.begin(), GROUND_KEY.end(), config.key);
        bridge.set_config(config);
    }

    // Frames in flight reach the other end.
    void pump() {
        link.end_a().on_event(net_device::EVENT_READABLE);
        link.end_b().on_event(net_device::EVENT_READABLE);
    }

    // One runner turn: the clock moves on, the bridge updates its handlers
    // and the ground reads what they sent.
    void turn() {
        now += STEP_US;
        pump();
        bridge.update(now);
        bridge.get_guarantor().update();
        pump();
    }

    void run_for(int64_t duration) {
        for (int64_t t = 0; t < duration; t += STEP_US) {
            turn();
        }
    }

    // Sends a request from the ground and turns until its response comes (at
    // most a second).
    std::optional<GroundRecord> request(uint8_t id, const Bytes& payload) {
        const uint32_t seq = ground.request(id, payload);
        for (int i = 0; i < 100; ++i) {
            turn();
            if (auto response = ground.response_of(seq)) {
                return response;
            }
        }
        return std::nullopt;
    }

    int64_t now = 100'000'000;
    ornet::ParametersUpdateTopic parameters;
    ORNetBridge bridge;
    net_device::LocalP2PLink<64> link;
    ground_peer::OrnetLink ground;
};

}  // namespace orvanta::vorlan_test
