#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "orvanta/companions/companions_manager.h"
#include "orvanta/nestbay/meteo/meteo_station.h"
#include "orvanta/nestbay/sim/batmon_sim.h"
#include "orvanta/nestbay/sim/can_bus_sim.h"
#include "orvanta/nestbay/sim/charger_sim.h"
#include "orvanta/nestbay/sim/motoctl_sim.h"
#include "orvanta/nestbay/sim/simulator.h"
#include "orvanta/nestbay/station/nestbay.h"
#include "orvanta/net_device/net_device.h"
#include "orvanta/net_device/net_device_local.h"
#include "orvanta/ornet/ornet_bridge.h"

namespace orvanta::nestbay {

// The simulated station: the real station object with its ORNet bridge and
// companions on a simulated bus, and the simulated chargers, batteries and
// motor controllers. Frames are routed by the device they arrive on: the
// ORNet device's to the bridge only, the station bus device's to the
// companions and the station object.
class NestbaySim : public Entity, public net_device::NetDeviceMessageHandlerI {
public:
    // `ornet_device` is the program's and must outlive the simulation.
    NestbaySim(Simulator& simulator, net_device::NetDevice& ornet_device, std::string ornet_config_path,
               std::string serial_path, std::string sequence_directory, std::unique_ptr<MeteoStation> meteo);
    ~NestbaySim() override;

    // Registers the bus, applies the stored node configuration, then adds
    // the ORNet device to the event processor: a station with a key takes
    // nothing plain and sends nothing in the clear from its first turn.
    bool init() override;
    // The bridge, the companions, then the station object.
    void update(long now) override;
    void on_frame(net_device::NetDevice& device, const net_device::Frame& frame) override;

    bool create_charger(uint8_t id);
    bool create_motoctl(uint8_t id);
    // The caller registers the monitor with the simulator first.
    bool attach_batmon(std::shared_ptr<BatmonSim> batmon, uint8_t id);
    // True when charger `id` exists and holds no battery.
    bool can_attach_batmon(int id) const;
    // Takes the monitor out of the charger and out of the simulation.
    bool detach_batmon(int id);

    // "load0".."load3" and "unload0".."unload3" by charger id.
    const std::map<std::string, uint8_t>& load_map() const { return _load; }
    const std::map<std::string, uint8_t>& unload_map() const { return _unload; }

    ORNetBridge& bridge() { return _bridge; }
    NestBay& station() { return _station; }
    CompanionsManager& companions() { return _companions; }
    CanBusSim& bus() { return *_bus; }
    net_device::NetDevice& station_device() { return *_station_device; }
    const std::map<uint8_t, std::shared_ptr<ChargerSim>>& chargers() const { return _chargers; }
    const std::map<uint8_t, std::shared_ptr<MotoctlSim>>& motoctls() const { return _motoctls; }

private:
    net_device::NetDevice* make_station_device();

    std::map<std::string, uint8_t> _load;
    std::map<std::string, uint8_t> _unload;
    ORNetBridge _bridge;
    std::shared_ptr<CanBusSim> _bus;
    // Stands in for the station's bus device when the bus cannot make one;
    // init() then refuses the simulation.
    net_device::LocalP2PLink<1> _no_bus{msgs::ADDRESS_STATION, msgs::ADDRESS_BROADCAST};
    bool _station_device_made = false;
    net_device::NetDevice* _station_device;
    net_device::NetDevice& _ornet_device;
    CompanionsManagerAlloc<8, 24, 128> _companions;
    NestBay _station;
    std::map<uint8_t, std::shared_ptr<ChargerSim>> _chargers;
    std::map<uint8_t, std::shared_ptr<MotoctlSim>> _motoctls;
};

}  // namespace orvanta::nestbay
