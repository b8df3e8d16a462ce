/*
 * Builds a station whose chargers, motor controllers and batteries are simulation entities on one
 * simulated bus, and drives it from the simulator. Construction wires the parts together and
 * cannot report failure, so init() does that, and the simulator then calls update() on each turn.
 * Chargers and motor controllers get a bus device, are registered with the simulator and only then
 * kept by id. Batteries are registered by the caller and held by a charger until detach_batmon()
 * removes them from both.
 */
#include "orvanta/nestbay/station_sim/nestbay_sim.h"

#include <utility>

#include "orvanta/console/console.h"
#include "orvanta/msgs/station_bus.h"

namespace orvanta::nestbay {

// Members are built in the order the header declares them, not the order written here. _station
// takes references to _bridge, the bus device and _companions, so these must stay declared before
// it.
NestbaySim::NestbaySim(Simulator& simulator, net_device::NetDevice& ornet_device, std::string ornet_config_path,
                       std::string serial_path, std::string sequence_directory, std::unique_ptr<MeteoStation> meteo)
    : Entity(simulator),
      _load{{"load0", 0}, {"load1", 1}, {"load2", 2}, {"load3", 3}},
      _unload{{"unload0", 0}, {"unload1", 1}, {"unload2", 2}, {"unload3", 3}},
      _bus(std::make_shared<CanBusSim>(simulator)),
      _station_device(make_station_device()),
      _ornet_device(ornet_device),
      _companions(*_station_device),
      _station(_bridge, *_station_device, _companions, std::move(sequence_directory), std::move(meteo),
               std::move(ornet_config_path), std::move(serial_path), simulator.clock()) {
    _bridge.get_guarantor().clock = simulator.clock();
    _companions.set_clock(simulator.clock());
    // The bridge is given a list of one device, the ORNet one; the station's bus device is not
    // added to it.
    _bridge.add_device({&_ornet_device, 1});
    _ornet_device.set_handler(this);
    _station_device->set_handler(this);
}

NestbaySim::~NestbaySim() {
    // Another owner may have installed its own handler since, so the pointer is cleared only while
    // it still names this object. The ORNet device outlives the simulation and would otherwise
    // keep a dangling handler.
    if (_ornet_device.get_handler() == this) {
        _ornet_device.set_handler(nullptr);
    }
    if (_station_device->get_handler() == this) {
        _station_device->set_handler(nullptr);
    }
}

// Runs inside the constructor's initialiser list, so _bus, _no_bus and _station_device_made must
// be declared before _station_device. Were the flag declared later, its default initialiser would
// reset it to false after this call.
net_device::NetDevice* NestbaySim::make_station_device() {
    net_device::NetDevice* device = _bus->create_device(msgs::ADDRESS_STATION);
    _station_device_made = device != nullptr;
    return device != nullptr ? device : &_no_bus.end_a();
}

bool NestbaySim::init() {
    if (!_station_device_made) {
        debug("Failed to create station net device");
        return false;
    }
    if (!simulator().register_entity(_bus)) {
        debug("Failed to register CAN bus simulator entity");
        return false;
    }
    // Before the ORNet device is first polled and the bridge first sends.
    _station.apply_stored_config(simulator().now());
    return add_event_loop_entry(&_ornet_device);
}

void NestbaySim::update(long now) {
    _bridge.update(now);
    _companions.update(now);
    _station.update(now);
}

void NestbaySim::on_frame(net_device::NetDevice& device, const net_device::Frame& frame) {
    // ORNet frames come from outside the station: nothing in them may reach
    // the bus side, where frames are not encrypted.
    if (&device == &_ornet_device) {
        _bridge.on_frame(device, frame);
        return;
    }
    _companions.on_frame(device, frame);
    _station.on_frame(device, frame);
}

bool NestbaySim::create_charger(uint8_t id) {
    if (_chargers.count(id) != 0) {
        debug("Charger with id %u already exists", unsigned{id});
        return false;
    }
    // The id is OR-ed into the base, so distinct ids give distinct addresses only within the bits
    // the base leaves clear.
    net_device::NetDevice* device = _bus->create_device(static_cast<uint8_t>(msgs::ADDRESS_CHARGER_BASE | id));
    if (device == nullptr) {
        debug("Failed to create charger net device");
        return false;
    }
    auto charger = std::make_shared<ChargerSim>(simulator(), *device);
    if (!simulator().register_entity(charger)) {
        debug("Failed to register charger entity");
        return false;
    }
    // Reached only after registration succeeded, so a failed call leaves the id absent from both
    // the map and the station.
    _chargers.emplace(id, std::move(charger));
    _station.add_charger(id);
    return true;
}

bool NestbaySim::create_motoctl(uint8_t id) {
    if (_motoctls.count(id) != 0) {
        debug("Motoctl with id %u already exists", unsigned{id});
        return false;
    }
    net_device::NetDevice* device = _bus->create_device(static_cast<uint8_t>(msgs::ADDRESS_MOTOCTL_BASE | id));
    if (device == nullptr) {
        debug("Failed to create motoctl net device");
        return false;
    }
    auto controller = std::make_shared<MotoctlSim>(simulator(), *device, id);
    if (!simulator().register_entity(controller)) {
        debug("Failed to register motoctl entity");
        return false;
    }
    _motoctls.emplace(id, std::move(controller));
    return true;
}

bool NestbaySim::can_attach_batmon(int id) const {
    // The range is checked before the cast: 256 would become 0 and find charger 0, and -1 would
    // become 255.
    const auto it = id >= 0 && id <= 255 ? _chargers.find(static_cast<uint8_t>(id)) : _chargers.end();
    return it != _chargers.end() && !it->second->is_batmon_attached();
}

bool NestbaySim::attach_batmon(std::shared_ptr<BatmonSim> batmon, uint8_t id) {
    if (!can_attach_batmon(id)) {
        return false;
    }
    _chargers.at(id)->attach_batmon(std::move(batmon));
    return true;
}

bool NestbaySim::detach_batmon(int id) {
    if (id < 0 || id > 255) {
        return false;
    }
    const auto it = _chargers.find(static_cast<uint8_t>(id));
    if (it == _chargers.end() || !it->second->is_batmon_attached()) {
        return false;
    }
    // This local pointer keeps the monitor alive while delete_entity() works with its raw address,
    // even if the charger held the last other reference.
    const std::shared_ptr<BatmonSim> batmon = it->second->detach_batmon();
    simulator().delete_entity(batmon.get());
    return true;
}

}  // namespace orvanta::nestbay
