#pragma once

// What the vehicle is made of and what of it is alive, for the ground: the
// device description on the ground's request (system command 14), the
// device status every second, and the on-board Linux monitor's network
// reports as they come. Both handlers do all their work in the bridge's
// update on the runner thread.

#include <array>
#include <cstdint>

#include "orvanta/companions/companions_manager.h"
#include "orvanta/containers/array_list.h"
#include "orvanta/drivers/devices_register.h"
#include "orvanta/drivers/sensors_register.h"
#include "orvanta/framework_topics/framework_topics.h"
#include "orvanta/msgs/ornet.h"
#include "orvanta/msgs/vorlan.h"
#include "orvanta/ornet/ornet_bridge.h"
#include "orvanta/ornet/ornet_handler.h"
#include "orvanta/topics/subscription.h"
#include "orvanta/vehicle_topics/command_verdicts.h"
#include "orvanta/vehicle_topics/vehicle_topics.h"

namespace orvanta::ornet {

using SystemCommandTopic = Topic<msgs::autopilot::system_command, 4, 0>;
using JetsonAliveTopic = Topic<msgs::vorlan::jetson_alive, 1, 0>;
using NetworkStatusTopic = Topic<msgs::vorlan::network_status, 1, 512>;

// Where a decoded network status (interfaces, their addresses and bytes)
// lives; a report whose decoded form needs more is dropped.
constexpr size_t NETWORK_STATUS_ARENA_SIZE = 512;

// The device description on command 14 and the device status every second:
// sensors of the sensors register heard within their group's freshness,
// devices of the devices register within their own time-out, the
// companions' activity and whether the on-board Linux computer is alive.
// Command 14 is done when the description went out, declined when it could
// not be sent.
class DevicesStatusOrnetHandler : public ORNetHandler {
public:
    static constexpr int64_t STATUS_PERIOD_US = 1000000;
    static constexpr uint8_t COMMAND_DESCRIBE = 14;

    // The companions are the host's manager's, in registration order. The
    // registers default to the process's own.
    DevicesStatusOrnetHandler(ORNetBridge& bridge, const CompanionsManager& companions,
                              ArrayList<drivers::SensorsRegister::Entry>& sensors = drivers::SensorsRegister::sensors(),
                              ArrayList<drivers::DevicesRegister::Entry>& devices = drivers::DevicesRegister::devices(),
                              ServiceActivityTopic* service_activity = topics::service_activity(),
                              SystemCommandTopic* system_command = topics::system_command(),
                              JetsonAliveTopic* jetson_alive = topics::jetson_alive(),
                              CommandVerdicts* verdicts = command_verdicts());

    void update(const long& now) override;

private:
    // Whether the description went out.
    bool send_description();
    void send_status(const long& now);

    ArrayListAlloc<msgs::ornet::vehicle_device_description, drivers::DevicesRegister::CAPACITY> _device_names;
    ArrayListAlloc<msgs::ornet::vehicle_device_description, MAX_COMPANIONS> _service_names;
    ArrayListAlloc<msgs::ornet::vehicle_sensor_description, drivers::SensorsRegister::CAPACITY> _sensor_names;
    ArrayListAlloc<msgs::ornet::vehicle_sensor_status, drivers::SensorsRegister::CAPACITY> _sensor_status;
    const CompanionsManager& _companions;
    ArrayList<drivers::SensorsRegister::Entry>& _sensors;
    ArrayList<drivers::DevicesRegister::Entry>& _devices;
    long _last_status = 0;
    Subscription<ServiceActivityTopic> _service_activity;
    // Queued: a command 14 published beside other commands in one period is
    // not lost.
    Subscription<SystemCommandTopic> _system_command;
    Subscription<JetsonAliveTopic> _jetson_alive;
    uint8_t _services = 0;
    uint8_t _alive = 0;
    CommandReader _command_reader;
    // The commands 14 read in one update: one description answers them all.
    ArrayListAlloc<msgs::autopilot::system_command, 4> _describe;
};

// Every new network report of the Linux monitor (NETWORK_STATUS) to the
// ground, once.
class LinuxMonitorOrnetHandler : public ORNetHandler {
public:
    explicit LinuxMonitorOrnetHandler(ORNetBridge& bridge, NetworkStatusTopic* network_status = topics::network_status());

    void update(const long& now) override;

private:
    RawSubscription _network_status;
    std::array<uint8_t, NetworkStatusTopic::MSG_SIZE> _report{};
    alignas(8) uint8_t _arena[NETWORK_STATUS_ARENA_SIZE] = {};
};

}  // namespace orvanta::ornet
