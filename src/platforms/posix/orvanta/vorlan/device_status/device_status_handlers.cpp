/*
 * Gathers what the registers, companions and subscribed topics say about the vehicle and sends it
 * to the ground from within the handlers' update calls. Services and the jetson flag are
 * remembered from their last message and repeated in later status records, while online bits are
 * worked out afresh from topic time stamps. Requests for a description are answered before the
 * status period is looked at, so one update may send both. Outgoing records hold only pointers
 * into member lists or the arena, which must therefore stay unchanged until the send call returns.
 */
#include "orvanta/vorlan/device_status/device_status_handlers.h"

#include <cstring>
#include <mutex>
#include <string_view>

#include "orvanta/ornet/ornet_send.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta::ornet {

namespace {

// Whether `topic` published within `timeout` before `now`; a topic never
// published has time stamp 0.
// `now` is the machine's clock, which paces the handler; the topic's
// messages are stamped on the task clock, which a simulated world may hold
// behind it: the freshness is judged on the messages' own clock, `now` less
// the task clock's lag.
bool heard_within(TopicBase* topic, int64_t timeout, long now) {
    // A register entry without a topic counts as not heard.
    if (topic == nullptr) {
        return false;
    }
    int64_t last = 0;
    {
        std::lock_guard<Mutex> lock(topic->mutex);
        last = topic->get_last_timestamp();
    }
    // The limit is inclusive. With a time-out of 50000, `now` at 10000000 and a lag of 5000000, a
    // stamp of 4950000 still passes and 4949999 does not.
    return last + timeout >= now - task_clock_lag_us();
}

// Building a string_view from a null pointer is undefined, so a missing name becomes an empty one.
std::string_view name_of(const char* name) { return name != nullptr ? std::string_view(name) : std::string_view(); }

}  // namespace

DevicesStatusOrnetHandler::DevicesStatusOrnetHandler(ORNetBridge& bridge, const CompanionsManager& companions,
                                                     ArrayList<drivers::SensorsRegister::Entry>& sensors,
                                                     ArrayList<drivers::DevicesRegister::Entry>& devices,
                                                     ServiceActivityTopic* service_activity,
                                                     SystemCommandTopic* system_command, JetsonAliveTopic* jetson_alive,
                                                     CommandVerdicts* verdicts)
    : ORNetHandler(bridge, 0),
      _companions(companions),
      _sensors(sensors),
      _devices(devices),
      _service_activity(service_activity),
      _system_command(system_command, true),
      _jetson_alive(jetson_alive),
      _command_reader({COMMAND_DESCRIBE}, verdicts) {}

void DevicesStatusOrnetHandler::update(const long& now) {
    msgs::vorlan::service_activity activity;
    if (_service_activity.update(activity)) {
        _services = activity.services;
    }
    _describe.reset();
    msgs::autopilot::system_command command;
    // Drains the queue, so commands meant for others do not linger and hide a later 14. The list
    // holds four, as many as the topic queues.
    while (_system_command.update(command)) {
        if (command.command == COMMAND_DESCRIBE && !_describe.full()) {
            _describe.push_back(command);
        }
    }
    // One send decides the result for the whole batch, and each command read still gets its own
    // verdict.
    if (_describe.size != 0) {
        const uint8_t result = send_description() ? CommandVerdict::DONE : CommandVerdict::DECLINED;
        for (const msgs::autopilot::system_command& described : _describe) {
            _command_reader.give(described, result);
        }
    }
    msgs::vorlan::jetson_alive alive;
    if (_jetson_alive.update(alive)) {
        _alive = alive.alive;
    }
    // Zero means no status has been sent yet, so the first update sends one at once. An age of
    // exactly one period still waits for the next update.
    if (_last_status != 0 && now - _last_status <= STATUS_PERIOD_US) {
        return;
    }
    // Stamped before sending, and the send's result is ignored, so a status that fails is not
    // retried before the next period.
    _last_status = now;
    send_status(now);
}

// Names are referenced, not copied: the registers' and companions' strings
// live for the process.
bool DevicesStatusOrnetHandler::send_description() {
    _sensor_names.reset();
    _device_names.reset();
    _service_names.reset();
    for (const drivers::SensorsRegister::Entry& sensor : _sensors) {
        if (_sensor_names.full()) {
            break;
        }
        _sensor_names.push_back({sensor.type, static_cast<uint8_t>(sensor.id), static_cast<uint8_t>(sensor.priority),
                                 name_of(sensor.name)});
    }
    for (const drivers::DevicesRegister::Entry& device : _devices) {
        if (_device_names.full()) {
            break;
        }
        _device_names.push_back({name_of(device.name)});
    }
    for (const CompanionEntry& entry : _companions.companions()) {
        if (_service_names.full()) {
            break;
        }
        _service_names.push_back({name_of(entry.companion->get_name())});
    }
    msgs::ornet::vehicle_devices_description description;
    description.sensors = {_sensor_names.begin(), static_cast<uint32_t>(_sensor_names.size)};
    description.devices = {_device_names.begin(), static_cast<uint32_t>(_device_names.size)};
    description.services = {_service_names.begin(), static_cast<uint32_t>(_service_names.size)};
    return send_to_ground(_bridge, description);
}

void DevicesStatusOrnetHandler::send_status(const long& now) {
    _sensor_status.reset();
    uint32_t sensors_online = 0;
    // The index is the bit number, so the register's order must match the order of the
    // description.
    for (size_t i = 0; i < _sensors.size; ++i) {
        const drivers::SensorsRegister::Entry& sensor = _sensors[i];
        // Without a group the allowed age is 0.
        const int64_t freshness = sensor.group != nullptr ? sensor.group->timeout : 0;
        // The bound keeps the shift inside the 32-bit mask. Sensors past it still get an entry in
        // the list below.
        if (i < 32 && heard_within(sensor.topic, freshness, now)) {
            sensors_online |= 1u << i;
        }
        if (!_sensor_status.full()) {
            _sensor_status.push_back({0});
        }
    }
    uint8_t devices_online = 0;
    for (size_t j = 0; j < _devices.size && j < 8; ++j) {
        if (heard_within(_devices[j].topic, _devices[j].timeout_us, now)) {
            // The shift binds before the OR: with bit 0 set, j = 1 gives 1 | 2 = 3. The cast
            // returns the widened result to one byte.
            devices_online = static_cast<uint8_t>(devices_online | 1u << j);
        }
    }
    msgs::ornet::vehicle_devices_status status;
    status.sensors_online = sensors_online;
    status.jetson = _alive;
    status.services_online = _services;
    status.devices_online = devices_online;
    status.sensors_info = {_sensor_status.begin(), static_cast<uint32_t>(_sensor_status.size)};
    (void)send_to_ground(_bridge, status);
}

LinuxMonitorOrnetHandler::LinuxMonitorOrnetHandler(ORNetBridge& bridge, NetworkStatusTopic* network_status)
    : ORNetHandler(bridge, 0), _network_status(network_status) {}

void LinuxMonitorOrnetHandler::update(const long&) {
    Slice<uint8_t> report{_report.data(), 0, _report.size()};
    if (!_network_status.update(report)) {
        return;
    }
    // The report keeps its layout on the way to the ground; only its decoded
    // form must fit the arena.
    Slice<uint8_t> arena{_arena, 0, sizeof(_arena)};
    msgs::ornet::network_status status;
    // The decoded lists live in `_arena`, so it has to outlast the send. A report that fails to
    // decode is dropped without a record.
    if (!::msgcodec::read_payload(status, report.data, report.len, &arena)) {
        return;
    }
    (void)send_to_ground(_bridge, status);
}

}  // namespace orvanta::ornet
