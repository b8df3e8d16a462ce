#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "orvanta/companions/companions_manager.h"
#include "orvanta/filesync/sync_companion.h"
#include "orvanta/filesync/sync_ornet_handler.h"
#include "orvanta/guarantor/guarantor_sender.h"
#include "orvanta/nestbay/meteo/meteo_station.h"
#include "orvanta/nestbay/station/charger_handler.h"
#include "orvanta/nestbay/station/gnss_meteo_handlers.h"
#include "orvanta/nestbay/station/motoctl_handler.h"
#include "orvanta/net_device/net_device.h"
#include "orvanta/net_device/runner_handler.h"
#include "orvanta/node_config/firmware_config_handler.h"
#include "orvanta/node_config/firmware_configurator_companion.h"
#include "orvanta/node_config/node_config_file.h"
#include "orvanta/ornet/ornet_bridge.h"
#include "orvanta/remote_parameters/parameters_handler.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta::nestbay {

// The docking station's control logic in one object: every ORNet handler of
// the station (registered with the bridge in this order: parameters,
// chargers, motors, file sync, node configuration, weather, GNSS), the two
// local companions, and the optional weather-station reader. It routes the
// charger and motor frames of the station's bus. Loop thread only.
class NestBay : public RunnerHandler {
public:
    using Clock = std::function<int64_t()>;

    // The bridge, the station's bus device and the companions manager must
    // outlive the station. `meteo` may be null. `clock` is the time of the
    // charger and motor handling and of the ground's heartbeats (time_us
    // unless a simulation gives its own).
    NestBay(ORNetBridge& bridge, net_device::NetDevice& station_device, CompanionsManager& companions,
            std::string sequence_directory, std::unique_ptr<MeteoStation>&& meteo, std::string ornet_config_path,
            std::string serial_path, Clock clock = time_us);
    ~NestBay() override = default;

    // Charger frames to the charger handler, motor frames to the motor
    // handler; everything else is not the station's.
    void on_frame(net_device::NetDevice& device, const net_device::Frame& frame) override;
    // Publishes a new weather reading on METEO_DATA.
    void update(const long& now) override;
    void add_charger(uint8_t id);
    // Loads the stored node configuration and hands it to the bridge at
    // once, so that a station with a key seals its first packet and takes
    // nothing plain: left to the loop, the bridge would send its first
    // reports and take the ground's first packets before the configuration
    // companion had read the file. Nothing is sent here.
    void apply_stored_config(long now);

    ChargerHandler& chargers() { return _chargers; }
    MotoctlHandler& motors() { return _motors; }
    const char (&serial() const)[firmware_configurator::SERIAL_SIZE] { return _serial; }
    firmware_configurator::FirmwareConfiguratorCompanion& configurator() { return _configurator; }

private:
    util::GuarantorSender _can_sender;
    ornet::ParametersHandler _parameters;
    ChargerHandler _chargers;
    MotoctlHandler _motors;
    ornet::SyncOrnetHandler _sync;
    ornet::FirmwareConfigHandler _config;
    std::string _ornet_config_path;
    SyncCompanion _sync_companion;
    firmware_configurator::FirmwareConfiguratorCompanion _configurator;
    std::unique_ptr<MeteoStation> _meteo;
    ornet::MeteoHandler _meteo_handler;
    ornet::GnssHandler _gnss;
    char _serial[firmware_configurator::SERIAL_SIZE] = {};
};

}  // namespace orvanta::nestbay
