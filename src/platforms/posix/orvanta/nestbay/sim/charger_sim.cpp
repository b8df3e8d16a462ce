/*
 * Joins the charger's parts through four shared topics and two connections: the station's bus
 * device and a private link to the battery monitor. Setup registers both link ends and the power
 * monitor with the event loop, then starts the charger. After that, each update runs the battery
 * side, the bus endpoint and the charging decisions in turn. Attaching or detaching a monitor
 * changes the link handler, power monitor and power stage together.
 */
#include "orvanta/nestbay/sim/charger_sim.h"

#include <utility>

namespace orvanta::nestbay {

ChargerSim::ChargerSim(Simulator& simulator, net_device::NetDevice& bus_device)
    : Entity(simulator),
      _bus_device(bus_device),
      _battery_link(bus_device.get_address(), 0),
      _battery_handler(_battery_link.end_a(), _battery_topic, _command_topic, simulator.clock()),
      _charger(_power_monitor, _buck_boost, _pwm, _status_topic, _target_topic, _battery_topic, _command_topic,
               simulator.clock()),
      _io_control(_target_topic, _status_topic, _battery_topic, simulator.clock()) {}

ChargerSim::~ChargerSim() {
    if (_bus_device.get_handler() == &_io_control) {
        _bus_device.set_handler(nullptr);
    }
    if (_batmon != nullptr) {
        _batmon->set_power_monitor(std::nullopt);
    }
}

bool ChargerSim::init() {
    bool ok = _battery_link.is_valid();
    // Each call stands left of `&& ok`, so a failed registration doesn't skip the later ones.
    ok = _io_control.add_control_device(_bus_device) && ok;
    ok = add_event_loop_entry(&_battery_link.end_a()) && ok;
    ok = add_event_loop_entry(&_power_monitor) && ok;
    ok = add_event_loop_entry(&_battery_link.end_b()) && ok;
    _charger.init();
    return ok;
}

void ChargerSim::update(long now) {
    (void)now;
    _battery_handler.update();
    _io_control.update();
    _charger.update();
}

void ChargerSim::attach_batmon(std::shared_ptr<BatmonSim> batmon) {
    _batmon = std::move(batmon);
    _battery_link.end_b().set_handler(_batmon.get());
    // An empty pointer is accepted and leaves the slot vacant.
    if (_batmon != nullptr) {
        _batmon->set_power_monitor(&_power_monitor);
    }
    _buck_boost.battery = _batmon;
}

std::shared_ptr<BatmonSim> ChargerSim::detach_batmon() {
    _battery_link.end_b().set_handler(nullptr);
    // The power stage drives no battery that has left the slot.
    _buck_boost.battery.reset();
    if (_batmon != nullptr) {
        _batmon->set_power_monitor(std::nullopt);
    }
    // Moving out of the member empties it, so is_batmon_attached() is false afterwards.
    return std::move(_batmon);
}

}  // namespace orvanta::nestbay
