#pragma once

// chargectl: the service shell of one charger. Live charger and battery
// status in keypress mode; commands to read the battery and to set the
// charge mode, the current and one battery parameter in command mode.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "orvanta/input/input_manager.h"
#include "orvanta/input/shell.h"
#include "orvanta/msgs/batmon.h"
#include "orvanta/nestbay/charger_batmon/charger_driver.h"
#include "orvanta/net_device/net_device.h"
#include "orvanta/net_device_can/net_device_can_base.h"

namespace orvanta {

class Chargectl : public ShellHandler, public drivers::ChargerHandler {
public:
    // Wires the device to the driver, the driver to this object, the input
    // manager to the shell and the shell to this object; prints the help and
    // starts in keypress mode.
    Chargectl(std::unique_ptr<drivers::ChargerDriver> driver, InputManager& input_manager,
              net_device::NetDevice& device);

    void on_switch_input_mode(InputMode mode) override;
    void on_charger_disconnected(uint8_t id) override;
    void on_battery_all_info(const msgs::charger::battery_all_info& info, uint8_t id) override;
    void on_charger_status(const msgs::charger::charger_status& status, uint8_t id) override;

    void on_get_battery_info(std::deque<std::string>&& args);
    void on_get_battery_params(std::deque<std::string>&& args);
    void on_set_battery_param(std::deque<std::string>&& args);
    void on_set_charge_mode(std::deque<std::string>&& args);

    drivers::ChargerDriver& driver() { return *_driver; }

private:
    ShellMap make_commands();
    // Whether the charger's status shows a battery whose information has
    // not come yet.
    bool battery_not_read_yet() const;
    // Why there is no battery to read, after "ERROR: ".
    const char* no_battery_text() const;

    ShellMap _commands;
    std::unique_ptr<drivers::ChargerDriver> _driver;
    net_device::NetDevice& _device;
    Shell _shell;
    bool _status_output_enabled = true;
    char _text_buffer[1024] = {};
    // The battery's parameters as far as this tool knows them. A charger
    // reads them from its battery once, when the battery comes, and goes on
    // reporting that copy; a report therefore replaces this one only when
    // a battery has just come or the report differs from the one before, and
    // the values written since stay otherwise.
    msgs::batmon::battery_parameters _parameters{};
    msgs::batmon::battery_parameters _reported_parameters{};
    bool _parameters_known = false;
};

// On a CAN bus the tool takes frames to the station's address 5 and to 255,
// whatever its own address: 0, or -1 (errno set) after a line with the
// system's reason.
int apply_charger_filters(net_device::NetDeviceCanBase& device);

}  // namespace orvanta
