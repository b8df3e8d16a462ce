#pragma once

// The vehicle's partners on its local bus that stand for on-board nodes
// outside the payload: the Linux monitor of the on-board computer (node 53)
// and a marker tracker (node 49). Both run on the runner thread through the
// companion manager of the companion host.

#include <array>
#include <cstdint>

#include "orvanta/companions/companion.h"
#include "orvanta/framework_topics/framework_topics.h"
#include "orvanta/guarantor/guarantor.h"
#include "orvanta/msgs/autopilot.h"
#include "orvanta/msgs/vehicle_bus.h"
#include "orvanta/msgs/vorlan.h"
#include "orvanta/topics/subscription.h"
#include "orvanta/vehicle_topics/command_verdicts.h"
#include "orvanta/vehicle_topics/vehicle_topics.h"

namespace orvanta {

using NetworkStatusTopic = Topic<msgs::vorlan::network_status, 1, 512>;
using SystemCommandTopic = Topic<msgs::autopilot::system_command, 4, 0>;
using JetsonAliveTopic = Topic<msgs::vorlan::jetson_alive, 1, 0>;
using MarkerTopic = Topic<msgs::autopilot::marker, 1, 0>;

// The on-board Linux monitor: its clock kept in UTC every second, shutdown or
// reboot on the ground's command 12, whether it is alive (its heartbeats
// within 2 s) on JETSON_ALIVE, and its network reports on NETWORK_STATUS.
// Command 12 is done once the monitor has answered the shutdown request, and
// declined when the request cannot be sent or gets no answer.
class LinuxMonitorCompanion : public Companion {
public:
    static constexpr int64_t TIME_SYNC_PERIOD_US = 1000000;
    static constexpr int64_t HEARTBEAT_TIMEOUT_US = 2000000;
    static constexpr uint8_t COMMAND_SHUTDOWN = 12;
    static constexpr size_t ARENA_SIZE = 512;

    LinuxMonitorCompanion(NetworkStatusTopic& network_status, SystemCommandTopic& system_command,
                          JetsonAliveTopic& jetson_alive = *topics::jetson_alive(),
                          CommandVerdicts* verdicts = command_verdicts());

    uint32_t get_address() const override { return msgs::ADDRESS_LINUX_MONITOR; }
    const char* get_name() const override { return "LinuxMonitor"; }
    uint8_t get_protocol() const override { return msgs::PROTOCOL_VORLAN; }
    void set_guarantor(guarantor::Guarantor& guarantor) override { _guarantor = &guarantor; }
    void update(const long& now) override;
    void handle_data_message(guarantor::NodeAddressType peer, uint8_t protocol,
                             const ::msgcodec::MessageInfo& message) override;
    // The monitor's answers to its shutdown requests, and their failures.
    void handle_response(guarantor::NodeAddressType peer, uint16_t request, uint8_t protocol,
                         const ::msgcodec::MessageInfo& message) override;
    void handle_request_failure(uint16_t request) override;

private:
    void handle_commands();
    void end_shutdown(uint16_t request, uint8_t result);
    void track_heartbeat(const long& now);
    void sync_time(const long& now);

    long _last_time_sync = 0;
    long _last_heartbeat = 0;
    uint8_t _alive = 0;
    bool _heartbeat_seen = false;
    guarantor::Guarantor* _guarantor = nullptr;
    alignas(8) uint8_t _arena[ARENA_SIZE] = {};
    NetworkStatusTopic& _network_status;
    // Queued: a command 12 published beside other commands in one period is
    // not lost.
    Subscription<SystemCommandTopic> _system_command;
    JetsonAliveTopic& _jetson_alive;
    CommandReader _command_reader;
    // Shutdown requests awaiting the monitor's answer, with their commands.
    struct PendingShutdown {
        bool active = false;
        uint16_t request = 0;
        msgs::autopilot::system_command command{};
    };
    std::array<PendingShutdown, 8> _shutdowns{};
};

// A marker tracker: each landing-marker record it sends goes to MARKER for
// the estimator.
class MarkerTrackerCompanion : public Companion {
public:
    explicit MarkerTrackerCompanion(MarkerTopic& marker = *topics::marker());

    uint32_t get_address() const override { return msgs::ADDRESS_MARKER_TRACKER; }
    const char* get_name() const override { return "MarkerTracker"; }
    uint8_t get_protocol() const override { return msgs::PROTOCOL_AUTOPILOT; }
    void set_guarantor(guarantor::Guarantor& guarantor) override { _guarantor = &guarantor; }
    void handle_data_message(guarantor::NodeAddressType peer, uint8_t protocol,
                             const ::msgcodec::MessageInfo& message) override;

private:
    guarantor::Guarantor* _guarantor = nullptr;
    MarkerTopic& _marker;
    msgs::autopilot::marker _last{};
};

}  // namespace orvanta
