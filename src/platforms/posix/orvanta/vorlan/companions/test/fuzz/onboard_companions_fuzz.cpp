// Hands records from the vehicle's local bus to the on-board Linux monitor's
// and the marker tracker's companions, as the companions manager delivers
// them, between clock steps: heartbeats, network reports with their nested
// lists, and landing markers, mostly from the node each companion serves.
// Every network report that gets through is read back off its topic, lists
// and all.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "orvanta/fuzz/fuzz_input.h"
#include "orvanta/msgs/autopilot.h"
#include "orvanta/msgs/vehicle_bus.h"
#include "orvanta/msgs/vorlan.h"
#include "orvanta/topics/subscription.h"
#include "orvanta/vorlan/companions/onboard_companions.h"

namespace {

using namespace orvanta;

constexpr uint8_t kIds[] = {msgs::vorlan::heartbeat::ID, msgs::vorlan::network_status::ID,
                            msgs::vorlan::network_status::ID, msgs::autopilot::marker::ID};

// Touches every byte the report's lists point at.
size_t walk(const msgs::vorlan::network_status& status) {
    size_t sum = 0;
    for (uint32_t i = 0; i < status.interfaces.len; ++i) {
        const auto& interface = status.interfaces[i];
        for (uint32_t a = 0; a < interface.addresses.len; ++a) {
            for (uint32_t b = 0; b < interface.addresses[a].addr.len; ++b) {
                sum += interface.addresses[a].addr[b];
            }
        }
        for (uint32_t b = 0; b < interface.specific_data.len; ++b) {
            sum += interface.specific_data[b];
        }
    }
    return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput in(data, size);
    NetworkStatusTopic network{"FUZZ_NETWORK_STATUS", -1, 0, false};
    SystemCommandTopic commands{"FUZZ_SYSTEM_COMMAND", -1, 0, false};
    JetsonAliveTopic alive{"FUZZ_JETSON_ALIVE", -1, 0, false};
    MarkerTopic markers{"FUZZ_MARKER", -1, 0, false};
    const auto monitor = std::make_unique<LinuxMonitorCompanion>(network, commands, alive);
    const auto tracker = std::make_unique<MarkerTrackerCompanion>(markers);
    Subscription<NetworkStatusTopic> reports(&network);
    long now = 1'000'000'000;
    volatile size_t sink = 0;
    while (!in.empty()) {
        const uint8_t op = in.take<uint8_t>();
        if (op % 4 == 3) {
            now += static_cast<long>(in.take<uint32_t>() % 5'000'000);
            monitor->update(now);
            tracker->update(now);
            continue;
        }
        const bool to_monitor = op % 4 != 2;
        const uint8_t pick = in.take<uint8_t>();
        const uint8_t id = pick < 0xF0 ? kIds[pick % std::size(kIds)] : in.take<uint8_t>();
        const uint32_t peer = (op & 0x80) == 0 ? (to_monitor ? msgs::ADDRESS_LINUX_MONITOR : msgs::ADDRESS_MARKER_TRACKER)
                                                : in.take<uint8_t>();
        const std::span<const uint8_t> bytes = in.take_sized_bytes(600);
        const std::vector<uint8_t> payload(bytes.begin(), bytes.end());
        const ::msgcodec::MessageInfo message{static_cast<uint32_t>(payload.size()), id, payload.data()};
        if (to_monitor) {
            monitor->handle_data_message(peer, msgs::PROTOCOL_VORLAN, message);
        } else {
            tracker->handle_data_message(peer, msgs::PROTOCOL_AUTOPILOT, message);
        }
        msgs::vorlan::network_status status;
        if (reports.update(status)) {
            sink = sink + walk(status);
        }
    }
    (void)sink;
    return 0;
}
