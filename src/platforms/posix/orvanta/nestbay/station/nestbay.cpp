#include "orvanta/nestbay/station/nestbay.h"

#include <utility>

#include "orvanta/console/console.h"
#include "orvanta/framework_topics/framework_topics.h"
#include "orvanta/msgs/station_bus.h"

namespace orvanta::nestbay {

NestBay::NestBay(ORNetBridge& bridge, net_device::NetDevice& station_device, CompanionsManager& companions,
                 std::string sequence_directory, std::unique_ptr<MeteoStation>&& meteo,
                 std::string ornet_config_path, std::string serial_path, Clock clock)
    : _can_sender(&station_device),
      _parameters(bridge),
      _chargers(bridge, station_device, clock),
      _motors(bridge, _can_sender, _chargers, std::move(sequence_directory), clock),
      _sync(bridge),
      _config(bridge, ornet::FirmwareConfigHandler::PERIOD_US),
      _ornet_config_path(std::move(ornet_config_path)),
      _configurator(_ornet_config_path.c_str()),
      _meteo(std::move(meteo)),
      _meteo_handler(bridge),
      _gnss(bridge) {
    // The UTC offset from the ground's heartbeat is taken on the station's
    // clock (the heartbeats themselves are timed on the bridge's).
    _config.set_clock(clock);
    // The station's saver writes params.txt on its own thread, after the
    // answer: a set is saved first, so that the ground is never told 0 for
    // a value that a restart would lose (a full disk).
    _parameters.save_before_answering(true);
    companions.add_companion(_sync_companion, COMPANION_TIMEOUT_US);
    companions.add_companion(_configurator, COMPANION_TIMEOUT_US);
    if (firmware_configurator::load_serial(serial_path, _serial)) {
        debug_named("Nestbay", "Load serial: %s", _serial);
        _configurator.set_serial(_serial);
    } else {
        debug_named("Nestbay", "Failed to load serial from file: %s", serial_path.c_str());
    }
}

void NestBay::on_frame(net_device::NetDevice& device, const net_device::Frame& frame) {
    switch (frame.protocol) {
        case msgs::PROTOCOL_CHARGER:
            _chargers.on_can_frame(device, frame);
            break;
        case msgs::PROTOCOL_MOTOCTL:
            _motors.on_can_frame(device, frame);
            break;
        default:
            break;
    }
}

void NestBay::update(const long& now) {
    if (_meteo != nullptr && _meteo->update()) {
        topics::meteo_data()->publish(_meteo->get_meteo_data(), now);
    }
}

void NestBay::add_charger(uint8_t id) { _chargers.add_charger(id); }

void NestBay::apply_stored_config(long now) {
    _configurator.start();
    _config.update(now);
}

}  // namespace orvanta::nestbay
